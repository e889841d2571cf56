/*
 * Walks text and memory one byte at a time and reads numbers out of text, keeping no state between
 * calls. The comparisons share one unsigned byte difference, the substring search is built on the
 * bounded comparison, and signed parsing strips the minus and leaves the rest to the unsigned
 * parser.
 */
#include "lib/string.h"

namespace {

// The value of a digit or hexadecimal letter, -1 for any other byte. Kept to this one
// question so that it can give way to the character-class table.
int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// In base 8 the character '9' has the value 9, which is not below 8, so the number ends before it.
bool is_digit_in_base(char c, unsigned base) {
    int value = digit_value(c);
    return value >= 0 && static_cast<unsigned>(value) < base;
}

// The casts make 0x80 sort above 0x7f even where plain char is signed.
int byte_difference(char a, char b) {
    return static_cast<unsigned char>(a) - static_cast<unsigned char>(b);
}

}  // namespace

uint64_t str_length(const char* text) {
    uint64_t length = 0;
    while (text[length] != 0)
        length++;
    return length;
}

uint64_t str_bounded_length(const char* text, uint64_t limit) {
    uint64_t length = 0;
    while (length < limit && text[length] != 0)
        length++;
    return length;
}

int str_compare(const char* a, const char* b) {
    for (;; a++, b++) {
        // A shorter text ends the loop through its NUL: "ab" against "abc" gives 0 - 'c', which is
        // negative.
        if (*a != *b || *a == 0)
            return byte_difference(*a, *b);
    }
}

int str_bounded_compare(const char* a, const char* b, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        if (a[i] != b[i] || a[i] == 0)
            return byte_difference(a[i], b[i]);
    }
    return 0;
}

int mem_compare(const void* a, const void* b, uint64_t n) {
    const char* x = static_cast<const char*>(a);
    const char* y = static_cast<const char*>(b);
    for (uint64_t i = 0; i < n; i++) {
        if (x[i] != y[i])
            return byte_difference(x[i], y[i]);
    }
    return 0;
}

const char* str_find(const char* haystack, const char* needle) {
    uint64_t length = str_length(needle);
    for (;; haystack++) {
        // Compared before the NUL test, so an empty needle matches even in an empty haystack. The
        // comparison stops at the haystack's NUL and reads nothing beyond it.
        if (str_bounded_compare(haystack, needle, length) == 0)
            return haystack;
        if (*haystack == 0)
            return nullptr;
    }
}

const char* str_find_last(const char* text, int ch) {
    char wanted = static_cast<char>(ch);
    const char* found = nullptr;
    for (;; text++) {
        if (*text == wanted)
            found = text;
        if (*text == 0)
            return found;
    }
}

const void* mem_find_byte(const void* memory, int ch, uint64_t n) {
    const char* bytes = static_cast<const char*>(memory);
    char wanted = static_cast<char>(ch);
    for (uint64_t i = 0; i < n; i++) {
        if (bytes[i] == wanted)
            return bytes + i;
    }
    return nullptr;
}

uint64_t parse_unsigned(const char* text, const char** end, unsigned base) {
    const char* p = text;
    if (base == 0) {
        // "0xg" fails the digit test, so it is read as octal "0" and parsing stops at the 'x'.
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) >= 0) {
            base = 16;
            p += 2;
        } else {
            base = p[0] == '0' ? 8 : 10;
        }
    }
    uint64_t value = 0;
    const char* first = p;
    // "0755" in base 8 runs through 0, 7, 61 and 493.
    for (; is_digit_in_base(*p, base); p++)
        value = value * base + static_cast<unsigned>(digit_value(*p));
    if (p == first)
        p = text;
    if (end != nullptr)
        *end = p;
    return value;
}

int64_t parse_signed(const char* text, const char** end, unsigned base) {
    const char* digits = text[0] == '-' ? text + 1 : text;
    const char* stop;
    uint64_t value = parse_unsigned(digits, &stop, base);
    // For a lone "-" the end moves back to the start, so the sign does not count as taken.
    if (stop == digits)
        stop = text;
    if (end != nullptr)
        *end = stop;
    // Negating while still unsigned avoids signed overflow: a magnitude of 2^63 becomes the lowest
    // int64_t.
    return static_cast<int64_t>(digits == text ? value : 0 - value);
}
