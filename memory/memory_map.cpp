#include "memory/memory_map.h"

#include "include/system_table.h"

namespace {

// Growth allowed between the probe and the read: the record's own allocation and its
// installation change the map in between.
constexpr uint64_t spare_descriptors = 32;

}  // namespace

efi_status efi_fetch_memory_map(memory_map_record** map, uint32_t install) {
    efi_boot_services* services = firmware_system_table->BootServices;
    bool installed = (install & 1) != 0;

    uint64_t probed_size = 0;
    uint64_t probed_key = 0;
    uint64_t probed_descriptor_size = 0;
    uint32_t probed_version = 0;
    efi_status status =
        services->GetMemoryMap(&probed_size, nullptr, &probed_key, &probed_descriptor_size, &probed_version);
    if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;

    uint64_t capacity = probed_size + spare_descriptors * probed_descriptor_size;
    void* block = nullptr;
    status = services->AllocatePool(installed ? EfiACPIReclaimMemory : EfiLoaderData,
                                    sizeof(memory_map_record) + capacity, &block);
    if (status != EFI_SUCCESS) return status;
    memory_map_record* record = static_cast<memory_map_record*>(block);

    if (installed) {
        status = services->InstallConfigurationTable(&final_memory_map_table_guid, record);
        if (status != EFI_SUCCESS) {
            services->FreePool(record);
            return status;
        }
    }

    record->buffer_capacity = capacity;
    status = efi_read_memory_map_into(services, record);
    if (status != EFI_SUCCESS) {
        // The installation replaced any earlier table under the GUID, so nothing may stay.
        if (installed) services->InstallConfigurationTable(&final_memory_map_table_guid, nullptr);
        services->FreePool(record);
        return status;
    }
    *map = record;
    return EFI_SUCCESS;
}

efi_status efi_read_memory_map_into(efi_boot_services* services, memory_map_record* map) {
    map->memory_map_size = map->buffer_capacity;
    efi_status status = services->GetMemoryMap(&map->memory_map_size, memory_map_descriptors(map), &map->map_key,
                                               &map->descriptor_size, &map->descriptor_version);
    if (status != EFI_SUCCESS) return status;
    // Refused here, so that no walk and no published size ever reaches past the record.
    if (map->memory_map_size > map->buffer_capacity || map->descriptor_size < sizeof(efi_memory_descriptor)) {
        map->memory_map_size = 0;
        return EFI_LOAD_ERROR;
    }
    return EFI_SUCCESS;
}

void* efi_lookup_config_table(const efi_guid* guid) {
    efi_system_table* system_table = firmware_system_table;
    // The count is the low 32 bits taken as signed, so 0x80000000 turns negative and finds
    // nothing.
    int32_t count = int32_t(uint32_t(system_table->NumberOfTableEntries));
    if (count < 1) return nullptr;
    const efi_configuration_table* entries = system_table->ConfigurationTable;
    for (int32_t i = 0; i < count; i++)
        if (efi_guid_equal(entries[i].VendorGuid, *guid)) return entries[i].VendorTable;
    return nullptr;
}
