// Decoding the payload into the placed kernel image.
#pragma once

#include "include/efi.h"

// The decoding context of the zstd library built here; checked against the library at build time.
constexpr uint64_t zstd_workspace_bytes = 95960;

extern void* decompression_workspace;
extern uint64_t decompression_workspace_size;

efi_status efi_prepare_decompression(uint64_t* image_size);
efi_status efi_decompress_payload(efi_physical_address destination, uint64_t capacity);
