// The kernel's device tree, the exit from boot services and the jump into the kernel.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "include/efi.h"
#include "include/memory_map.h"

// What the handover shares with its exit callback; on the handover's stack, zeroed.
struct exit_context_record {
    // The final map; stored by every callback run, read after a failed SetVirtualAddressMap.
    memory_map_record* final_map;
    // The runtime-map buffer; NULL while no virtual map is wanted.
    efi_memory_descriptor* runtime_descriptors;
    // Descriptors in the runtime map, rewritten by every callback run.
    int32_t runtime_descriptor_count;
    // The new tree, set just before the exit.
    void* fdt_address;
};
static_assert(offsetof(exit_context_record, final_map) == 0, "exit_context_record layout");
static_assert(offsetof(exit_context_record, runtime_descriptors) == 8, "exit_context_record layout");
static_assert(offsetof(exit_context_record, runtime_descriptor_count) == 16, "exit_context_record layout");
static_assert(offsetof(exit_context_record, fdt_address) == 24, "exit_context_record layout");
static_assert(sizeof(exit_context_record) == 32, "exit_context_record layout");

// The new tree's block: opened or created at this size, packed before the exit.
constexpr uint64_t device_tree_block_bytes = 0x200000;

// Builds the kernel's tree, leaves boot services, gives the runtime services their virtual
// map and enters the kernel at image_base. Returns only on failure, after its messages and
// with everything it took released: the status of the runtime-map buffer's reservation, or
// EFI_LOAD_ERROR.
efi_status efi_hand_over_to_kernel(efi_handle image_handle, efi_loaded_image_protocol* loaded_image,
                                   uint64_t image_base, const char* command_line);

// The firmware's device-tree table when its header is valid, its totalsize in *size;
// NULL (and *size untouched) otherwise.
void* efi_get_firmware_fdt(uint64_t* size);

// The exit callback: records the final map in the context (an exit_context_record), builds
// the runtime map from it and overwrites the four memory-map placeholders of /chosen in
// place. Allocates nothing and never moves anything in the tree.
efi_status efi_patch_fdt_memory_map(memory_map_record* map, void* context);

uint32_t read_be32(const void* address);

// Where the kernel starts in its decompressed image.
uint64_t get_image_entry_offset();

// Enters the kernel with the tree's address as its first argument and zero in the next three.
[[noreturn]] void jump_to_kernel(uint64_t image_base, void* fdt_address);
