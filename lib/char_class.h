// Byte classes for the command-line lexing and the number parsing: ASCII in the lower half,
// Latin-1 in the upper half.
#pragma once

#include <stdint.h>

constexpr uint8_t char_class_upper = 0x01;
constexpr uint8_t char_class_lower = 0x02;
constexpr uint8_t char_class_digit = 0x04;
constexpr uint8_t char_class_control = 0x08;
constexpr uint8_t char_class_punctuation = 0x10;
constexpr uint8_t char_class_white_space = 0x20;
// Only A-F and a-f: the decimal digits carry char_class_digit alone.
constexpr uint8_t char_class_hex_letter = 0x40;
constexpr uint8_t char_class_hard_space = 0x80;

extern const uint8_t char_class_table[256];

// Callers pass plain char freely; the cast keeps bytes above 0x7f from indexing below the table.
inline bool char_has_class(char c, uint8_t classes) {
    return (char_class_table[static_cast<uint8_t>(c)] & classes) != 0;
}

// 0x09-0x0d, 0x20 and the Latin-1 no-break space 0xa0.
inline bool char_is_white_space(char c) { return char_has_class(c, char_class_white_space); }

inline bool char_is_digit(char c) { return char_has_class(c, char_class_digit); }

inline bool char_is_hex_digit(char c) { return char_has_class(c, char_class_digit | char_class_hex_letter); }
