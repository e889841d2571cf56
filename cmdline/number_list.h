// Readers for option values that are integer lists with ranges ("1-3,7") or sizes with a
// power-of-two suffix ("16K"). Numbers take their base from their prefix: "0x" hexadecimal,
// a leading "0" octal, else decimal.
#pragma once

#include <stdint.h>

enum : int {
    int_list_item_none = 0,      // no number
    int_list_item_last = 1,      // a number that ends the list
    int_list_item_comma = 2,     // a number followed by a comma, which is consumed
    int_list_item_range = 3,     // a number followed by '-', on which the cursor stays
};

// Reads one possibly negative number at *cursor (NULL allowed) into *value (NULL allowed),
// keeping its low 32 bits, and moves the cursor past it.
int parse_int_list_item(const char** cursor, int32_t* value);

// Reads a list into values[1..capacity-1] and its count into values[0]; capacity 0 only
// counts. Returns where reading stopped. The count may exceed capacity - 1 after a range
// that ran out of room; it saturates at INT32_MAX.
const char* parse_int_list(const char* text, int32_t capacity, int32_t* values);

// Reads a size with an optional K, M, G, T, P or E suffix (either case); a size that does not
// fit gives all ones. *end (when end is not NULL) receives the first byte not consumed.
uint64_t parse_scaled_size(const char* text, const char** end);
