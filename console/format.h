// The bounded formatter: printf-like directives into a caller's buffer, never past its end.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Upper-case hexadecimal digits; the lower-case ones are the same bytes with 0x20 set.
extern const char hex_digits_upper[17];

// Expands the format into the buffer of `size` bytes (terminator included) and returns the
// length the whole output needs without the terminator. A NUL ends the buffer whenever
// size is not 0. The caller's list is not advanced.
int32_t format_bounded_va(char* buffer, uint64_t size, const char* format, va_list args);
int32_t format_bounded(char* buffer, uint64_t size, const char* format, ...);

// Reads a width or precision at *cursor: decimal digits (wrapping in 32 bits), or '*' which
// takes the next int argument. Any other byte gives 0 and leaves the cursor in place. The
// list is passed by address so that this works where va_list is an array type.
int32_t read_width_or_precision(const char** cursor, va_list* args);
