// Memory move and fill, and page blocks with the 64 KiB granule below 2^48.
#pragma once

#include <stdint.h>

#include "include/efi.h"

// Every page block is a whole number of these, and aligned to at least one.
constexpr uint64_t page_granule_bytes = 0x10000;

// ((size - 1) OR 0xFFFF) + 1: 0 stays 0, and a size within 64 KiB of 2^64 wraps to 0.
constexpr uint64_t round_up_to_granule(uint64_t size) { return ((size - 1) | (page_granule_bytes - 1)) + 1; }

// Overlap-safe move; the firmware's CopyMem while boot services exist, else a byte loop.
void* efi_copy_bytes(void* destination, const void* source, uint64_t length);
// Stores the low 8 bits of value; the firmware's SetMem while boot services exist.
void* efi_fill_bytes(void* destination, int value, uint64_t length);

// EfiLoaderData pages, the size rounded up to 64 KiB, 64 KiB aligned, the last byte at or
// below max and below 2^48. *address is written only on success.
efi_status efi_alloc_pages_below(uint64_t size, efi_physical_address* address, uint64_t max);
// The general form: any power-of-two alignment (at least 64 KiB) and memory type.
efi_status efi_alloc_aligned_pages_below(uint64_t size, efi_physical_address* address, uint64_t max,
                                         uint64_t alignment, efi_memory_type type);
// Gives back a block with the size that reserved it.
void efi_release_pages(uint64_t size, efi_physical_address address);
// The same through boot services that the caller kept: a failed ExitBootServices may have
// taken them out of the system table while they still serve memory.
void efi_release_pages_through(efi_boot_services* services, uint64_t size, efi_physical_address address);
