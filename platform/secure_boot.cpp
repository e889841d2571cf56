#include "platform/secure_boot.h"

#include "console/console.h"
#include "include/message_levels.h"
#include "include/system_table.h"

namespace {

// Each variable is read as one byte; a longer one fails the read with EFI_BUFFER_TOO_SMALL.
// The byte stays 0 when the read fails. *size is the size the firmware reports.
efi_status read_variable_byte(const char16_t* name, const efi_guid* vendor, uint32_t* attributes, uint8_t* value,
                              uint64_t* size) {
    *size = 1;
    *value = 0;
    return firmware_system_table->RuntimeServices->GetVariable(name, vendor, attributes, size, value);
}

}  // namespace

secure_boot_state efi_query_secure_boot() {
    uint8_t secure_boot = 0;
    uint64_t size = 0;
    efi_status status = read_variable_byte(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot, &size);
    if (status == EFI_NOT_FOUND) return secure_boot_disabled;
    // A success that reports other than the one byte has not delivered it.
    if (status != EFI_SUCCESS || size != 1) {
        efi_log(message_level_error "ERROR: Could not determine UEFI Secure Boot status.\n");
        return secure_boot_unknown;
    }

    // A failed read counts as not being in setup mode.
    uint8_t setup_mode = 0;
    read_variable_byte(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode, &size);
    if (secure_boot == 0 || setup_mode == 1) return secure_boot_disabled;

    // Shim publishes a volatile "MokSBStateRT" of 1 when the user turned its validation off;
    // a non-volatile one may have been planted before boot and is not trusted.
    uint32_t attributes = 0;
    uint8_t mok_state = 0;
    status = read_variable_byte(u"MokSBStateRT", &mok_vendor_guid, &attributes, &mok_state, &size);
    if (status != EFI_SUCCESS || (attributes & EFI_VARIABLE_NON_VOLATILE) != 0 || mok_state != 1) {
        efi_log(message_level_info "UEFI Secure Boot is enabled.\n");
        return secure_boot_enabled;
    }
    return secure_boot_disabled;
}
