/*
 * Unpacks the zstd frame embedded in the image into memory the caller has reserved. Preparation
 * must run first: it allocates the workspace, kept in two globals, and reads the decoded size the
 * caller needs to reserve the destination.
 */
#include "boot/decompress.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "boot/image_protection.h"
#include "console/console.h"
#include "include/image_layout.h"
#include "include/message_levels.h"
#include "lib/little_endian.h"
#include "memory/memory.h"

void* decompression_workspace;
uint64_t decompression_workspace_size;

static constexpr uint64_t no_address_limit = ~0ull;
static constexpr uint64_t trailer_bytes = 4;

efi_status efi_prepare_decompression(uint64_t* image_size) {
    decompression_workspace_size = zstd_workspace_bytes;
    efi_physical_address workspace;
    efi_status status = efi_alloc_pages_below(decompression_workspace_size, &workspace, no_address_limit);
    if (status != EFI_SUCCESS) return status;
    decompression_workspace = reinterpret_cast<void*>(workspace);

    // The trailer follows the frame directly and so has no alignment of its own.
    const uint8_t* trailer = image_size_trailer_end() - trailer_bytes;
    *image_size = read_le32(trailer);
    return EFI_SUCCESS;
}

efi_status efi_decompress_payload(efi_physical_address destination, uint64_t capacity) {
    ZSTD_DCtx* context = ZSTD_initStaticDCtx(decompression_workspace, decompression_workspace_size);
    const uint8_t* source = image_payload_start();
    // The frame is whatever precedes the trailer: with the trailer's end 1004 bytes past the
    // start, 1000 bytes are decoded.
    size_t source_length = size_t(image_size_trailer_end() - source) - trailer_bytes;
    size_t result = ZSTD_decompressDCtx(context, reinterpret_cast<void*>(destination), capacity, source,
                                        source_length);
    // Released before the result is examined, so success and failure both give the workspace up
    // and the caller must not release it again.
    efi_release_pages(decompression_workspace_size, reinterpret_cast<efi_physical_address>(decompression_workspace));
    if (ZSTD_isError(result)) {
        efi_log(message_level_error "ERROR: ZSTD-decompression failed with status %d\n",
                int(ZSTD_getErrorCode(result)));
        return EFI_LOAD_ERROR;
    }
    // The whole capacity is covered, not just the byte count the decoder returned.
    efi_flush_and_protect_image(destination, capacity);
    return EFI_SUCCESS;
}
