#include "platform/processor_check.h"

#include "console/console.h"
#include "include/message_levels.h"
#include "include/options.h"
#include "include/system_table.h"
#include "lib/little_endian.h"

namespace {

constexpr uint32_t processor_id_mask = 0xffff000f;
constexpr uint32_t processor_id_bytes = 8;
constexpr uint32_t listed_processor_ids[] = {0x0a160001, 0x0a160002};
const char* const listed_version_prefixes[] = {"Ampere(TM) Altra(TM) Processor", "eMAG"};

const uint8_t* record_bytes(const efi_smbios_table_header* record) {
    return reinterpret_cast<const uint8_t*>(record);
}

// Stops at the first difference, so a shorter text's NUL ends the comparison inside it.
bool starts_with(const char* text, const char* prefix) {
    for (; *prefix != '\0'; text++, prefix++)
        if (*text != *prefix) return false;
    return true;
}

// A formatted area that stops short of a field does not hold it: the record has no such field.
uint8_t formatted_length(const efi_smbios_table_header* record) { return record_bytes(record)[1]; }

bool listed_by_id(const efi_smbios_table_header* record) {
    if (formatted_length(record) < smbios_processor_id_offset + processor_id_bytes) return false;
    uint32_t id = read_le32(record_bytes(record) + smbios_processor_id_offset) & processor_id_mask;
    for (uint32_t listed : listed_processor_ids)
        if (id == listed) return true;
    return false;
}

bool listed_by_version(const char* version) {
    for (const char* prefix : listed_version_prefixes)
        if (starts_with(version, prefix)) return true;
    return false;
}

}  // namespace

const efi_smbios_table_header* efi_fetch_smbios_record(efi_smbios_type type) {
    efi_boot_services* services = firmware_system_table->BootServices;
    void* interface = nullptr;
    if (services->LocateProtocol(&EFI_SMBIOS_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS ||
        interface == nullptr)
        return nullptr;
    efi_smbios_protocol* smbios = static_cast<efi_smbios_protocol*>(interface);
    // This handle value makes GetNext start from the beginning of the table; GetNext writes the
    // found record's handle back, hence a local.
    efi_smbios_handle handle = EFI_SMBIOS_HANDLE_PI_RESERVED;
    efi_smbios_type wanted = type;
    efi_smbios_table_header* record = nullptr;
    if (smbios->GetNext(smbios, &handle, &wanted, &record, nullptr) != EFI_SUCCESS) return nullptr;
    return record;
}

const char* lookup_smbios_string(const efi_smbios_table_header* record, const uint8_t* number) {
    if (record == nullptr) return nullptr;
    uint8_t n = *number;
    if (n == 0) return nullptr;
    const char* string = reinterpret_cast<const char*>(record_bytes(record) + formatted_length(record));
    for (uint8_t step = 1; step < n; step++) {
        if (*string == '\0') return nullptr;
        while (*string != '\0') string++;
        string++;
    }
    return string;
}

efi_status efi_check_vamap_quirk() {
    const efi_smbios_table_header* record = efi_fetch_smbios_record(smbios_type_processor_information);
    if (record == nullptr) {
        virtual_map_disabled = 1;
        return EFI_SUCCESS;
    }
    if (!listed_by_id(record)) {
        const char* version =
            formatted_length(record) > smbios_processor_version_offset
                ? lookup_smbios_string(record, record_bytes(record) + smbios_processor_version_offset)
                : nullptr;
        if (version == nullptr || !listed_by_version(version)) {
            virtual_map_disabled = 1;
            return EFI_SUCCESS;
        }
    }
    efi_log(message_level_warning "WARNING: Working around broken SetVirtualAddressMap()\n");
    return EFI_SUCCESS;
}
