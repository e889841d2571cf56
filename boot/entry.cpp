#include "boot/decompress.h"
#include "console/console.h"
#include "include/message_levels.h"
#include "include/system_table.h"
#include "memory/memory.h"

extern "C" efi_status efi_decompressor_entry(efi_handle image_handle, efi_system_table* system_table) {
    firmware_system_table = system_table;

    efi_loaded_image_protocol* loaded_image = nullptr;
    efi_status status = system_table->BootServices->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                                   reinterpret_cast<void**>(&loaded_image));
    if (efi_is_error(status)) {
        efi_log(message_level_error "ERROR: Failed to locate parent's loaded image protocol\n");
        return status;
    }

    efi_log(message_level_info "Decompressing Orvek Kernel...\n");

    uint64_t image_size;
    status = efi_prepare_decompression(&image_size);
    if (efi_is_error(status)) return status;

    // Stand-in placement until the randomised one is in: any 64 KiB-aligned block.
    efi_physical_address image_base;
    status = efi_alloc_pages_below(image_size, &image_base, ~0ull);
    if (efi_is_error(status)) {
        efi_log(message_level_error "ERROR: Failed to allocate memory\n");
        efi_release_pages(decompression_workspace_size, reinterpret_cast<efi_physical_address>(decompression_workspace));
        return status;
    }

    status = efi_decompress_payload(image_base, image_size);
    // Stand-in until the boot sequence is in: nothing can be started yet.
    if (!efi_is_error(status)) status = EFI_UNSUPPORTED;

    efi_release_pages(image_size, image_base);
    return status;
}
