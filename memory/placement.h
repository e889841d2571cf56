// Blocks of pages placed in free memory from the firmware map: at a random aligned slot,
// or at the first place that fits.
#pragma once

#include <stdint.h>

#include "include/efi.h"

// Attribute bit of memory that may be removed while the system runs; placement avoids it.
constexpr uint64_t hot_pluggable_attribute = 0x100000;

// Reserves the size (rounded up to 64 KiB) at the aligned slot that random picks among
// every aligned slot of eligible memory at or above min (the alignment when min is 0)
// whose block ends at or below max. Slots in more-reliable memory are the only candidates
// when there are any. random scales the slot count: 0 takes the first slot in map order,
// 0xFFFFFFFF the last. Eligible: conventional memory, not hot-pluggable, and not
// specific-purpose unless soft reservations are ignored. A refused slot is not retried.
// *address is written only on success; release with efi_release_pages and the same size.
// EFI_OUT_OF_RESOURCES when there is no slot, EFI_INVALID_PARAMETER for size 0.
efi_status efi_alloc_random_slot(uint64_t size, uint64_t alignment, efi_physical_address* address,
                                 uint32_t random, efi_memory_type type, uint64_t min, uint64_t max);

// Reserves the size (rounded up to 64 KiB) as EfiLoaderData at the first place in map
// order, aligned and at or above min (0 allowed), that eligible memory offers and the
// firmware grants; refusals move on to the next descriptor. EFI_NOT_FOUND when none does,
// EFI_INVALID_PARAMETER for size 0.
efi_status efi_alloc_first_fit_above(uint64_t size, uint64_t alignment, efi_physical_address* address, uint64_t min);
