// The platform decisions and published tables between decompression and the handover.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "include/efi.h"

// The kernel's memory-reservation list, published empty: the kernel adds its own entries.
struct memreserve_table {
    uint32_t slot_count;
    uint32_t used_count;
    uint64_t next_table;
};
static_assert(offsetof(memreserve_table, slot_count) == 0, "memreserve_table layout");
static_assert(offsetof(memreserve_table, used_count) == 4, "memreserve_table layout");
static_assert(offsetof(memreserve_table, next_table) == 8, "memreserve_table layout");
static_assert(sizeof(memreserve_table) == 16, "memreserve_table layout");

constexpr efi_guid memreserve_table_guid = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};

// Runs once the kernel image lies decoded at image_base; ends in the jump to the kernel and
// returns only with the status of a failed handover.
efi_status efi_run_boot_sequence(efi_handle image_handle, efi_loaded_image_protocol* loaded_image,
                                 uint64_t image_base, const char* command_line);
