// Whether UEFI Secure Boot is in force on this boot, read afresh from firmware variables.
#pragma once

#include <stdint.h>

#include "include/efi.h"

enum secure_boot_state : int32_t {
    // "SecureBoot" could not be read, for a reason other than its absence.
    secure_boot_unknown = 1,
    secure_boot_disabled = 2,
    secure_boot_enabled = 3,
};
static_assert(sizeof(secure_boot_state) == 4, "secure_boot_state is a 32-bit integer");

// The vendor of shim's machine-owner-key variables.
constexpr efi_guid mok_vendor_guid = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

// Off when "SecureBoot" is absent or 0, in setup mode, or when a volatile "MokSBStateRT"
// holds 1 (validation turned off in shim); unknown, with an error line, when "SecureBoot"
// cannot be read; else on, with an information line. Changes no variable and no setting.
secure_boot_state efi_query_secure_boot();
