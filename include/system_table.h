// The one global route to every firmware service.
#pragma once

#include "include/efi.h"

// Stored by the entry point before any other firmware call. The firmware clears its
// BootServices field after a successful ExitBootServices.
extern efi_system_table* firmware_system_table;
