/*
 * Makes code just written to memory visible to instruction fetch, then asks the firmware to map it
 * read-only and executable. The cache step comes first, covers only the code part and then calls
 * the protection step. That step needs an optional firmware protocol and reports no result: a
 * failed call ends it or prints a warning, and the mapping stays as far as it got.
 */
#include "boot/image_protection.h"

#include "console/console.h"
#include "include/cpu.h"
#include "include/image_layout.h"
#include "include/message_levels.h"
#include "include/system_table.h"

namespace {
constexpr uint64_t ctr_idc = 1ull << 28;
constexpr uint64_t clidr_louu_louis = 0x38e00000;
constexpr uint64_t clidr_loc = 0x07000000;

// Whether instruction fetch already sees data writes without cleaning to the point of unification.
bool data_cache_clean_needed(uint64_t ctr) {
    // IDC means fetch needs no data cache clean. Otherwise a zero level of coherence, or both
    // unification levels zero, says the same.
    if (ctr & ctr_idc) return false;
    uint64_t clidr = cpu_read_clidr_el1();
    return (clidr & clidr_louu_louis) != 0 && (clidr & clidr_loc) != 0;
}
}  // namespace

void efi_flush_and_protect_image(efi_physical_address image_base, uint64_t image_size) {
    uint64_t ctr = cpu_read_ctr_el0();
    uint64_t code_size = image_code_size();
    if (data_cache_clean_needed(ctr)) {
        // The field is the power of two of 4-byte words in the smallest line: 4 gives 4 << 4 = 64
        // bytes.
        uint64_t line = 4ull << ((ctr >> 16) & 0xf);
        uint64_t address = image_base;
        uint64_t remaining = code_size;
        do {
            cpu_clean_invalidate_dcache_line(address);
            address += line;
            // Stops at 0 instead of wrapping: with 64-byte lines, 130 goes to 66, 2, 0, so three
            // lines are cleaned.
            remaining = remaining > line ? remaining - line : 0;
        } while (remaining != 0);
    }
    // Must follow the cleaning, or stale bytes could be fetched again; the barriers then wait for
    // the invalidation and discard instructions already fetched.
    cpu_invalidate_icache_all();
    cpu_dsb_ish();
    cpu_isb();
    efi_protect_image(image_base, uint32_t(image_size), code_size);
}

void efi_protect_image(efi_physical_address image_base, uint32_t image_size, uint64_t code_size) {
    efi_memory_attribute_protocol* memory_attributes = nullptr;
    efi_status status = firmware_system_table->BootServices->LocateProtocol(
        &EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&memory_attributes));
    if (status != EFI_SUCCESS || memory_attributes == nullptr) return;

    uint64_t attributes = 0;
    status = memory_attributes->GetMemoryAttributes(memory_attributes, image_base, image_size, &attributes);
    if (status != EFI_SUCCESS) {
        efi_log(message_level_warning "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                status);
        return;
    }
    // Write access goes first, so clearing XP below never leaves the code both writable and
    // executable.
    status = memory_attributes->SetMemoryAttributes(memory_attributes, image_base, code_size, EFI_MEMORY_RO);
    if (status != EFI_SUCCESS) {
        efi_log(message_level_warning "WARNING: Failed to remap code region read-only\n");
        return;
    }
    // With XP already on the image the data part is right and only the code changes; without it
    // the code can run and only the data needs XP.
    if (attributes & EFI_MEMORY_XP) {
        status = memory_attributes->ClearMemoryAttributes(memory_attributes, image_base, code_size, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS) efi_log(message_level_warning "WARNING: Failed to remap code region executable\n");
    } else if (image_size > code_size) {
        // An image that is all code has no data part; a call over 0 bytes would be refused.
        status = memory_attributes->SetMemoryAttributes(memory_attributes, image_base + code_size,
                                                        image_size - code_size, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS)
            efi_log(message_level_warning "WARNING: Failed to remap data region non-executable\n");
    }
}
