#include "boot/device_tree.h"

#include <libfdt.h>

#include "boot/device_tree_check.h"
#include "boot/exit.h"
#include "console/console.h"
#include "include/cpu.h"
#include "include/message_levels.h"
#include "include/options.h"
#include "include/system_table.h"
#include "inputs/load_files.h"
#include "lib/string.h"
#include "memory/memory.h"
#include "memory/memory_map.h"
#include "memory/random.h"
#include "platform/secure_boot.h"

namespace {

constexpr uint64_t all_ones = ~0ull;
constexpr uint32_t placeholder32 = 0xffffffff;
constexpr size_t totalsize_offset = offsetof(fdt_header, totalsize);

constexpr char16_t dtb_option[] = u"dtb=";
constexpr int32_t dtb_option_bytes = sizeof(dtb_option) - sizeof(char16_t);

constexpr char mmap_start_property[] = "orvek,uefi-mmap-start";
constexpr char mmap_size_property[] = "orvek,uefi-mmap-size";
constexpr char mmap_desc_size_property[] = "orvek,uefi-mmap-desc-size";
constexpr char mmap_desc_ver_property[] = "orvek,uefi-mmap-desc-ver";

// The tree the new one is made from.
struct source_tree {
    void* address;  // NULL: the new tree starts empty
    uint64_t size;  // as its provider reported it; 0 when it reported none
    bool from_files;
};

typedef int (*property_writer)(void* fdt, int node, const char* name, const void* value, int length);

// Writes the four memory-map properties of /chosen in order, big-endian. The placeholders
// and the final values go through the same routine, so both always have the same lengths.
bool write_memory_map_properties(void* fdt, int chosen, property_writer write, uint64_t start, uint32_t size,
                                 uint32_t descriptor_size, uint32_t descriptor_version) {
    fdt64_t start_value = cpu_to_fdt64(start);
    fdt32_t size_value = cpu_to_fdt32(size);
    fdt32_t descriptor_size_value = cpu_to_fdt32(descriptor_size);
    fdt32_t descriptor_version_value = cpu_to_fdt32(descriptor_version);
    return write(fdt, chosen, mmap_start_property, &start_value, sizeof start_value) == 0 &&
           write(fdt, chosen, mmap_size_property, &size_value, sizeof size_value) == 0 &&
           write(fdt, chosen, mmap_desc_size_property, &descriptor_size_value, sizeof descriptor_size_value) == 0 &&
           write(fdt, chosen, mmap_desc_ver_property, &descriptor_version_value, sizeof descriptor_version_value) == 0;
}

// "dtb=" files count only while Secure Boot is off. Fails only when named files fail to load.
efi_status efi_find_source_tree(efi_loaded_image_protocol* loaded_image, const char* command_line,
                                source_tree* source) {
    if (efi_query_secure_boot() == secure_boot_disabled) {
        efi_physical_address address = 0;
        uint64_t size = 0;
        efi_status status =
            efi_load_option_files(loaded_image, dtb_option, dtb_option_bytes, all_ones, all_ones, &address, &size);
        if (status == EFI_SUCCESS) {
            source->address = reinterpret_cast<void*>(address);
            source->size = size;
            source->from_files = true;
        } else if (status != EFI_NOT_READY) {
            efi_log(message_level_error "ERROR: Failed to load device tree!\n");
            return status;
        }
    } else if (str_find(command_line, "dtb=") != nullptr) {
        efi_log(message_level_error "ERROR: Ignoring DTB from command line.\n");
    }

    if (source->from_files) {
        efi_log(message_level_info "Using DTB from command line\n");
        return EFI_SUCCESS;
    }
    source->address = efi_get_firmware_fdt(&source->size);
    if (source->address != nullptr)
        efi_log(message_level_info "Using DTB from configuration table\n");
    else
        efi_log(message_level_info "Generating empty DTB\n");
    return EFI_SUCCESS;
}

// The source opened into the block, or a root alone with 64-bit addresses and sizes.
bool efi_open_or_create_tree(void* fdt, const source_tree& source) {
    if (source.address == nullptr) {
        if (fdt_create_empty_tree(fdt, int(device_tree_block_bytes)) != 0) return false;
        int root = fdt_path_offset(fdt, "/");
        return fdt_setprop_u32(fdt, root, "#address-cells", 2) == 0 &&
               fdt_setprop_u32(fdt, root, "#size-cells", 2) == 0;
    }
    // libfdt trusts what lies behind a sound header: the whole tree is checked first.
    switch (check_device_tree(source.address, source.size)) {
    case tree_check::valid:
        return fdt_open_into(source.address, fdt, int(device_tree_block_bytes)) == 0;
    case tree_check::truncated:
        efi_log(message_level_error "ERROR: Truncated device tree! foo!\n");
        return false;
    case tree_check::malformed:
        break;
    }
    efi_log(message_level_error "ERROR: Device Tree header not valid!\n");
    return false;
}

// Fills the block with the kernel's tree and packs it. A failure here is one of construction;
// the block is the caller's to release.
bool efi_build_device_tree(void* fdt, const source_tree& source, const char* command_line) {
    if (!efi_open_or_create_tree(fdt, source)) return false;

    for (int index = fdt_num_mem_rsv(fdt) - 1; index >= 0; index--) fdt_del_mem_rsv(fdt, index);

    int chosen = fdt_subnode_offset(fdt, 0, "chosen");
    if (chosen < 0) chosen = fdt_add_subnode(fdt, 0, "chosen");
    if (chosen < 0) return false;

    if (command_line[0] != '\0' &&
        fdt_setprop(fdt, chosen, "bootargs", command_line, int(str_length(command_line) + 1)) != 0)
        return false;
    uint64_t system_table = reinterpret_cast<uintptr_t>(firmware_system_table);
    if (fdt_setprop_u64(fdt, chosen, "orvek,uefi-system-table", system_table) != 0) return false;
    // Placeholders of the final lengths: the exit callback may only overwrite them in place.
    if (!write_memory_map_properties(fdt, chosen, fdt_setprop, all_ones, placeholder32, placeholder32,
                                     placeholder32))
        return false;

    // Drawn only once the rest of the tree stands, so that a failed construction wastes no
    // entropy.
    if (!kaslr_disabled) {
        // A draw that succeeds without writing hands the kernel zeros, not stack leftovers.
        uint8_t seed[8] = {};
        if (efi_get_random_bytes(sizeof seed, seed) == EFI_SUCCESS &&
            fdt_setprop(fdt, chosen, "kaslr-seed", seed, sizeof seed) != 0)
            return false;
    }

    fdt_pack(fdt);
    return true;
}

// From the new block to the exit; on failure the block is released again.
efi_status efi_build_tree_and_exit(efi_handle image_handle, const source_tree& source, const char* command_line,
                                   exit_context_record* context, efi_boot_services* services) {
    efi_log(message_level_info "Exiting boot services...\n");

    efi_physical_address block = 0;
    if (efi_alloc_pages_below(device_tree_block_bytes, &block, all_ones) != EFI_SUCCESS) {
        efi_log(message_level_error "ERROR: Unable to allocate memory for new device tree.\n");
        return EFI_LOAD_ERROR;
    }
    void* fdt = reinterpret_cast<void*>(block);
    if (!efi_build_device_tree(fdt, source, command_line)) {
        efi_log(message_level_error "ERROR: Unable to construct new device tree.\n");
        efi_release_pages(device_tree_block_bytes, block);
        return EFI_LOAD_ERROR;
    }

    context->fdt_address = fdt;
    if (efi_leave_boot_services(image_handle, context, efi_patch_fdt_memory_map) != EFI_SUCCESS) {
        efi_log(message_level_error "ERROR: Exit boot services failed.\n");
        efi_release_pages_through(services, device_tree_block_bytes, block);
        return EFI_LOAD_ERROR;
    }
    return EFI_SUCCESS;
}

// After the exit. A refusal is no failure: the kernel then finds all ones as every runtime
// region's virtual address in the installed map.
void efi_set_runtime_virtual_map(const exit_context_record& context, uint64_t descriptor_size,
                                 uint32_t descriptor_version) {
    uint64_t map_size = descriptor_size * uint64_t(context.runtime_descriptor_count);
    efi_status status = firmware_system_table->RuntimeServices->SetVirtualAddressMap(
        map_size, descriptor_size, descriptor_version, context.runtime_descriptors);
    if (status == EFI_SUCCESS) return;

    memory_map_record* map = context.final_map;
    for (uint64_t offset = 0; memory_map_has_descriptor_at(map, offset); offset += map->descriptor_size) {
        uint8_t* at = memory_map_descriptor_at(map, offset);
        efi_memory_descriptor descriptor = load_memory_descriptor(at);
        if ((descriptor.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
        descriptor.VirtualStart = all_ones;
        store_memory_descriptor(at, descriptor);
    }
}

void efi_report_handover_failure() {
    efi_log(message_level_error "ERROR: Failed to update FDT and exit boot services\n");
}

}  // namespace

efi_status efi_hand_over_to_kernel(efi_handle image_handle, efi_loaded_image_protocol* loaded_image,
                                   uint64_t image_base, const char* command_line) {
    // A failed exit may take boot services out of the table; the releases still need them.
    efi_boot_services* services = firmware_system_table->BootServices;
    exit_context_record context = {};
    uint64_t descriptor_size = 0;
    uint32_t descriptor_version = 0;
    bool virtual_map_wanted = !virtual_map_disabled;

    if (virtual_map_wanted) {
        efi_status status =
            efi_alloc_runtime_map_buffer(&context.runtime_descriptors, &descriptor_size, &descriptor_version);
        if (status != EFI_SUCCESS) {
            efi_log(message_level_error "ERROR: Unable to retrieve UEFI memory map.\n");
            efi_report_handover_failure();
            return status;
        }
    }

    source_tree source = {};
    if (efi_find_source_tree(loaded_image, command_line, &source) == EFI_SUCCESS &&
        efi_build_tree_and_exit(image_handle, source, command_line, &context, services) == EFI_SUCCESS) {
        // The exit turns the map off when the runtime regions did not fit its buffer.
        if (virtual_map_wanted && !virtual_map_disabled)
            efi_set_runtime_virtual_map(context, descriptor_size, descriptor_version);
        jump_to_kernel(image_base, context.fdt_address);
    }

    if (source.from_files)
        efi_release_pages_through(services, source.size, reinterpret_cast<efi_physical_address>(source.address));
    if (virtual_map_wanted) services->FreePool(context.runtime_descriptors);
    efi_report_handover_failure();
    return EFI_LOAD_ERROR;
}

void* efi_get_firmware_fdt(uint64_t* size) {
    void* fdt = efi_lookup_config_table(&EFI_DTB_TABLE_GUID);
    if (fdt == nullptr) return nullptr;
    if (check_device_tree(fdt, 0) != tree_check::valid) {
        efi_log(message_level_error "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = read_be32(static_cast<const uint8_t*>(fdt) + totalsize_offset);
    return fdt;
}

efi_status efi_patch_fdt_memory_map(memory_map_record* map, void* context_pointer) {
    exit_context_record* context = static_cast<exit_context_record*>(context_pointer);
    context->final_map = map;
    efi_build_runtime_map(memory_map_descriptors(map), map->memory_map_size, map->descriptor_size,
                          context->runtime_descriptors, &context->runtime_descriptor_count);

    void* fdt = context->fdt_address;
    int chosen = fdt_path_offset(fdt, "/chosen");
    if (chosen < 0) return EFI_LOAD_ERROR;
    if (!write_memory_map_properties(fdt, chosen, fdt_setprop_inplace,
                                     reinterpret_cast<uintptr_t>(memory_map_descriptors(map)),
                                     uint32_t(map->memory_map_size), uint32_t(map->descriptor_size),
                                     map->descriptor_version))
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

uint32_t read_be32(const void* address) {
    const uint8_t* bytes = static_cast<const uint8_t*>(address);
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
}

uint64_t get_image_entry_offset() { return 0; }

void jump_to_kernel(uint64_t image_base, void* fdt_address) {
    cpu_enter_kernel(image_base + get_image_entry_offset(), reinterpret_cast<uintptr_t>(fdt_address));
}
