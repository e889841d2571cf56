// Random bytes from the firmware's EFI_RNG_PROTOCOL.
#pragma once

#include <stdint.h>

#include "include/efi.h"

// Finds the firmware's random-number protocol: *rng is set on success and NULL otherwise.
// The firmware's status comes back unchanged, but a success without an interface is
// EFI_NOT_FOUND, as for a firmware that has no such protocol.
efi_status efi_locate_rng(efi_rng_protocol** rng);

// Fills size bytes at buffer with the firmware's default algorithm and returns its status:
// EFI_NOT_FOUND when the firmware has no random-number protocol. After a failure the buffer
// holds whatever the firmware left there; this routine never writes it itself.
efi_status efi_get_random_bytes(uint64_t size, void* buffer);
