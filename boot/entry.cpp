/*
 * Takes control from the firmware and carries the boot from the command line to the kernel. The
 * decoded size is read first, then a destination is reserved, the payload is decoded into it and
 * the boot sequence runs on the result. Success never comes back here, so a return hands the
 * firmware a failure status.
 */
#include "boot/boot_sequence.h"
#include "boot/decompress.h"
#include "cmdline/command_line.h"
#include "console/console.h"
#include "include/message_levels.h"
#include "include/options.h"
#include "include/system_table.h"
#include "memory/memory.h"
#include "memory/placement.h"
#include "memory/random.h"

namespace {
constexpr uint64_t kaslr_alignment = 0x10000;
constexpr uint64_t fixed_alignment = 0x200000;
constexpr uint64_t placement_ceiling = 0xffffffffffffull;
}  // namespace

extern "C" efi_status efi_decompressor_entry(efi_handle image_handle, efi_system_table* system_table) {
    // Stored before anything else, since the later stages reach the firmware's services through
    // this global.
    firmware_system_table = system_table;
    // Kept for the releases: a failed exit may take boot services out of the table.
    efi_boot_services* services = system_table->BootServices;

    efi_loaded_image_protocol* loaded_image = nullptr;
    efi_status status = services->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                reinterpret_cast<void**>(&loaded_image));
    if (status != EFI_SUCCESS) {
        efi_log(message_level_error "ERROR: Failed to locate parent's loaded image protocol\n");
        return status;
    }

    char* command_line = nullptr;
    status = efi_obtain_command_line(loaded_image, &command_line);
    if (status != EFI_SUCCESS) return status;

    efi_log(message_level_info "Decompressing Orvek Kernel...\n");

    uint64_t image_size;
    status = efi_prepare_decompression(&image_size);
    if (status != EFI_SUCCESS) {
        services->FreePool(command_line);
        return status;
    }

    // Without a random draw the preset selects the last eligible slot.
    uint32_t random_value = 0xffffffff;
    // The 64 KiB step offers up to 32 times as many start addresses in a region as the 2 MiB one.
    uint64_t alignment = kaslr_disabled ? fixed_alignment : kaslr_alignment;
    if (kaslr_disabled) {
        efi_log(message_level_info "KASLR disabled on kernel command line\n");
    } else {
        status = efi_get_random_bytes(sizeof(random_value), &random_value);
        if (status != EFI_SUCCESS) {
            if (status == EFI_NOT_FOUND)
                efi_log(message_level_info "EFI_RNG_PROTOCOL unavailable\n");
            else
                efi_log(message_level_error "ERROR: efi_get_random_bytes() failed (0x%lx)\n", status);
            // Also keeps the device tree from getting a kaslr-seed later, as that step tests the
            // same flag.
            kaslr_disabled = 1;
        }
    }

    efi_physical_address image_base = 0;
    status = efi_alloc_random_slot(image_size, alignment, &image_base, random_value, EfiLoaderCode, 0,
                                   placement_ceiling);
    if (status != EFI_SUCCESS) {
        efi_log(message_level_error "ERROR: Failed to allocate memory\n");
        // Decoding, which normally releases the workspace, has not run on this path, so it is
        // released here.
        efi_release_pages(decompression_workspace_size, reinterpret_cast<efi_physical_address>(decompression_workspace));
        services->FreePool(command_line);
        return status;
    }

    status = efi_decompress_payload(image_base, image_size);
    if (status == EFI_SUCCESS) status = efi_run_boot_sequence(image_handle, loaded_image, image_base, command_line);

    // Reached only on failure, whether decoding failed or the handover came back; the workspace is
    // already gone by then.
    efi_release_pages_through(services, image_size, image_base);
    services->FreePool(command_line);
    return status;
}
