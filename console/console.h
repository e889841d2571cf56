// Text for the firmware console: leveled messages and plain UTF-8 or UTF-16 text.
#pragma once

#include <stdint.h>

#include "include/efi.h"

// Prints a message whose format may begin with a level marker (include/message_levels.h).
// A leveled message is printed only when its level is below log_threshold, after "EFI stub: ".
// Returns 0 when filtered out, the formatted length when under 256 bytes, and -1 when the
// text was cut to 255 bytes and followed by the truncation notice.
int32_t efi_log(const char* format, ...);

// Writes NUL-terminated UTF-8 as UTF-16, a carriage return before every line feed. Bytes
// that start no valid sequence are shown as the unit of the same value. Console errors are
// ignored.
void efi_write_console_utf8(const char* text);

// Hands the string to the console unchanged, in one call.
efi_status efi_write_console_utf16(const char16_t* text);
