// The random seed handed to the kernel as a configuration table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "include/efi.h"

// The block the kernel reads: seed_length, then that many seed bytes. Also the layout of a
// seed table an earlier loader left.
struct entropy_seed_table {
    uint32_t seed_length;
};
static_assert(sizeof(entropy_seed_table) == 4, "entropy_seed_table layout");

// The table's GUID, and the vendor of the "RandomSeed" variable.
constexpr efi_guid entropy_seed_table_guid = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

// An earlier table's bytes are taken only with a length from 1 to this.
constexpr uint32_t entropy_seed_earlier_limit = 512;
constexpr uint32_t entropy_seed_rng_bytes = 32;

// Publishes 32 bytes of EFI_RNG_PROTOCOL, then the "RandomSeed" variable (deleted once read,
// used only when deleted), then an earlier seed table's bytes, as one new table. Every
// failure is a warning; EFI_SUCCESS only when a new table was installed, else the status of
// the call that failed last.
efi_status efi_install_entropy_seed_table();
