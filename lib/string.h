// Freestanding string and memory routines: the image has no C library.
#pragma once

#include <stdint.h>

// Bytes before the first NUL.
uint64_t str_length(const char* text);
// Bytes before the first NUL, at most `limit`; no byte past the limit is read.
uint64_t str_bounded_length(const char* text, uint64_t limit);

// Byte-wise comparisons, bytes taken as unsigned: negative, zero or positive.
int str_compare(const char* a, const char* b);
// As str_compare over at most n bytes.
int str_bounded_compare(const char* a, const char* b, uint64_t n);
int mem_compare(const void* a, const void* b, uint64_t n);

// First occurrence of needle in haystack (haystack itself for an empty needle), or NULL.
const char* str_find(const char* haystack, const char* needle);
// Last occurrence of the byte ch; ch 0 finds the terminator. NULL when absent.
const char* str_find_last(const char* text, int ch);
// First occurrence of the byte ch among n bytes, or NULL.
const void* mem_find_byte(const void* memory, int ch, uint64_t n);

// Unsigned number in the given base. Base 0 takes it from the prefix: "0x" or "0X" before a
// hexadecimal digit means 16 (the prefix is skipped), a leading "0" means 8, else 10. Digits
// ('0'-'9', 'a'-'f', 'A'-'F') are taken while their value is below the base; no sign and no
// white space. The value wraps modulo 2^64. *end (when end is not NULL) receives the first
// byte not taken: the text's start, with the value 0, when there was no digit.
uint64_t parse_unsigned(const char* text, const char** end, unsigned base);
// An optional '-' followed by an unsigned number, negated. Without a digit after the '-',
// *end is the text's start and the value 0.
int64_t parse_signed(const char* text, const char** end, unsigned base);
