/*
 * Holds the shared firmware table pointer, which must be set before anything logs or allocates.
 */
#include "include/system_table.h"

efi_system_table* firmware_system_table = nullptr;
