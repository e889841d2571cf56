#include "boot/exit.h"

#include "include/options.h"
#include "include/system_table.h"
#include "memory/memory.h"
#include "memory/memory_map.h"
#include "platform/pci_dma.h"

namespace {

constexpr uint64_t virtual_base = 0x20000000;
constexpr uint64_t granule_bytes = page_granule_bytes;
constexpr uint64_t section_bytes = 0x200000;

// The runtime-map buffer of this boot and its size. The copies are bounded by it: the map
// may have grown since it was sized.
efi_memory_descriptor* reserved_runtime_map = nullptr;
uint64_t reserved_runtime_map_bytes = 0;

// Descriptors lie a firmware stride apart, not necessarily aligned.
uint8_t* descriptor_at(efi_memory_descriptor* map, uint64_t offset) { return reinterpret_cast<uint8_t*>(map) + offset; }

bool is_runtime(const efi_memory_descriptor& descriptor) { return (descriptor.Attribute & EFI_MEMORY_RUNTIME) != 0; }

bool runtime_regions_fit(efi_memory_descriptor* map, uint64_t map_size, uint64_t descriptor_size,
                         const efi_memory_descriptor* runtime_map) {
    uint64_t room = runtime_map == reserved_runtime_map ? reserved_runtime_map_bytes : 0;
    uint64_t needed = 0;
    for (uint64_t offset = 0; memory_map_has_descriptor_at(map_size, descriptor_size, offset);
         offset += descriptor_size)
        if (is_runtime(load_memory_descriptor(descriptor_at(map, offset)))) needed += descriptor_size;
    return needed <= room;
}

uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

}  // namespace

efi_status efi_alloc_runtime_map_buffer(efi_memory_descriptor** buffer, uint64_t* descriptor_size,
                                        uint32_t* descriptor_version) {
    efi_boot_services* services = firmware_system_table->BootServices;
    uint64_t size = 0;
    uint64_t key = 0;
    efi_status status = services->GetMemoryMap(&size, nullptr, &key, descriptor_size, descriptor_version);
    if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;

    void* block = nullptr;
    status = services->AllocatePool(EfiLoaderData, size, &block);
    if (status != EFI_SUCCESS) return status;
    *buffer = static_cast<efi_memory_descriptor*>(block);
    reserved_runtime_map = *buffer;
    reserved_runtime_map_bytes = size;
    return EFI_SUCCESS;
}

void efi_build_runtime_map(efi_memory_descriptor* map, uint64_t map_size, uint64_t descriptor_size,
                           efi_memory_descriptor* runtime_map, int32_t* count) {
    *count = 0;
    if (map_size == 0) return;

    // Runtime regions that would not fit the buffer get no virtual map at all: the runtime
    // services must not be handed an incomplete one.
    if (!virtual_map_disabled && !runtime_regions_fit(map, map_size, descriptor_size, runtime_map))
        virtual_map_disabled = 1;
    bool assign = !virtual_map_disabled;
    uint64_t cursor = virtual_base;
    for (uint64_t offset = 0; memory_map_has_descriptor_at(map_size, descriptor_size, offset);
         offset += descriptor_size) {
        uint8_t* at = descriptor_at(map, offset);
        efi_memory_descriptor descriptor = load_memory_descriptor(at);
        if (!is_runtime(descriptor)) continue;
        descriptor.VirtualStart = descriptor.PhysicalStart;
        if (assign) {
            uint64_t granule_offset = descriptor.PhysicalStart & (granule_bytes - 1);
            uint64_t extent = descriptor.NumberOfPages * EFI_PAGE_SIZE + granule_offset;
            uint64_t alignment = extent >= section_bytes && descriptor.PhysicalStart % section_bytes == 0
                                     ? section_bytes
                                     : granule_bytes;
            uint64_t base = align_up(cursor, alignment);
            descriptor.VirtualStart = base + granule_offset;
            cursor = base + extent;
        }
        store_memory_descriptor(at, descriptor);
        if (!assign) continue;

        efi_copy_bytes(descriptor_at(runtime_map, uint64_t(*count) * descriptor_size), at, descriptor_size);
        *count += 1;
    }
}

efi_status efi_leave_boot_services(efi_handle image_handle, void* context, efi_exit_callback callback) {
    // Kept from the start: the retry must not depend on what a failed exit left in the table.
    efi_boot_services* services = firmware_system_table->BootServices;

    // Before the final map: disconnecting drivers may change the memory map.
    if (early_pci_dma_disabled) efi_stop_pci_dma();

    memory_map_record* map = nullptr;
    efi_status status = efi_fetch_memory_map(&map, 1);
    if (status != EFI_SUCCESS) return status;

    status = callback(map, context);
    if (status != EFI_SUCCESS) {
        // No table may be left pointing at the released record.
        services->InstallConfigurationTable(&final_memory_map_table_guid, nullptr);
        services->FreePool(map);
        return status;
    }

    status = services->ExitBootServices(image_handle, map->map_key);
    if (status != EFI_INVALID_PARAMETER) return status;

    // The key went stale. Boot services may be partly shut down now: only GetMemoryMap and
    // ExitBootServices are called from here on, and nothing is released.
    status = efi_read_memory_map_into(services, map);
    if (status != EFI_SUCCESS) return status;

    status = callback(map, context);
    if (status != EFI_SUCCESS) return status;

    return services->ExitBootServices(image_handle, map->map_key);
}
