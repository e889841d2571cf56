// libFuzzer target for the number-list and size readers: arbitrary text, an arbitrary
// capacity, and arrays allocated to exactly that many elements, so that the sanitizer sees any
// write at or past the capacity. Every result, every array element and every cursor is
// compared with a reading done here from the rules of the format, byte by byte.
//
// Input: one byte that picks the capacity (-2 to 61, or 0 for counting), then the text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cmdline/number_list.h"

namespace {

[[noreturn]] void fail() { abort(); }

int digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// The base from the prefix, digits while below it, wrapping in 64 bits; no digit gives 0 and
// the text's own start.
uint64_t model_unsigned(const char* text, const char** end) {
    const char* p = text;
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(uint8_t(p[2])) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint64_t value = 0;
    const char* q = p;
    for (; digit_value(uint8_t(*q)) < int(base); q++) value = value * base + uint64_t(digit_value(uint8_t(*q)));
    if (q == p) {
        *end = text;
        return 0;
    }
    *end = q;
    return value;
}

int32_t low_bits(uint64_t value) { return int32_t(uint32_t(value)); }

int model_item(const char** cursor, int32_t* value) {
    const char* text = *cursor;
    if (text == nullptr || *text == '\0') return 0;
    const bool negative = *text == '-';
    if (negative) text++;
    const char* end;
    uint64_t number = model_unsigned(text, &end);
    if (negative) number = 0 - number;
    if (value != nullptr) *value = low_bits(number);
    if (end == text) {
        *cursor = text;
        return 0;
    }
    *cursor = end;
    if (*end == '-') return 3;
    if (*end == ',') {
        *cursor = end + 1;
        return 2;
    }
    return 1;
}

int32_t model_range_end(const char* text) {
    const char* end;
    if (*text == '-') return low_bits(0 - model_unsigned(text + 1, &end));
    return low_bits(model_unsigned(text, &end));
}

int32_t canary(size_t index) { return int32_t(0x5a5a5a5a + index); }

// The list as its rules state it, on an array of the same elements and canaries.
const char* model_list(const char* text, int32_t capacity, std::vector<int32_t>& values) {
    if (capacity == 1 || capacity < 0) {
        values[0] = 0;
        return text;
    }
    const bool counting = capacity == 0;
    int64_t i = 1;
    const char* cursor = text;
    for (;;) {
        int32_t* slot = &values.at(counting ? 0 : size_t(i));
        const int kind = model_item(&cursor, slot);
        if (kind == 0) break;
        if (kind == 3) {
            const int32_t start = *slot;
            cursor++;
            const int32_t end = model_range_end(cursor);
            if (!counting)
                for (int64_t v = start, k = i; v < end && k < capacity; v++, k++) values.at(size_t(k)) = int32_t(v);
            if (end < start) break;
            i += int64_t(end) - start;
        } else {
            i++;
            if (kind == 1) break;
        }
        if (!counting && i >= capacity) break;
    }
    // The count saturates rather than wrap.
    values[0] = int32_t(i - 1 > INT32_MAX ? INT32_MAX : i - 1);
    return cursor;
}

uint64_t model_size(const char* text, const char** end) {
    const char* after;
    uint64_t size = model_unsigned(text, &after);
    const char* suffixes = "KkMmGgTtPpEe";
    const char* found = *after != '\0' ? strchr(suffixes, *after) : nullptr;
    if (found != nullptr && after != text) {
        const unsigned shift = 10 * unsigned(1 + (found - suffixes) / 2);
        const bool fits = shift >= 64 ? size == 0 : (size >> (64 - shift)) == 0;
        size = fits ? size << shift : ~uint64_t{0};
        after++;
    }
    *end = after;
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int32_t capacity = int32_t(data[0] % 64) - 2;
    const size_t length = size - 1;
    char* text = static_cast<char*>(malloc(length + 1));
    if (length != 0) memcpy(text, data + 1, length);
    text[length] = '\0';
    const size_t string_length = strlen(text);

    // One item at every offset, with and without a value, and at NULL.
    for (size_t at = 0; at <= string_length; at++) {
        const char* got_cursor = text + at;
        const char* want_cursor = text + at;
        int32_t got = 0x5a5a5a5a;
        int32_t want = 0x5a5a5a5a;
        if (parse_int_list_item(&got_cursor, &got) != model_item(&want_cursor, &want)) fail();
        if (got != want || got_cursor != want_cursor) fail();
        got_cursor = text + at;
        want_cursor = text + at;
        if (parse_int_list_item(&got_cursor, nullptr) != model_item(&want_cursor, nullptr)) fail();
        if (got_cursor != want_cursor) fail();
    }
    const char* null_cursor = nullptr;
    int32_t untouched = 7;
    if (parse_int_list_item(&null_cursor, &untouched) != 0 || null_cursor != nullptr || untouched != 7) fail();

    // The list with exactly `capacity` elements (one for counting and for the capacities that
    // read nothing, whose element 0 is still written).
    const size_t elements = capacity >= 2 ? size_t(capacity) : 1;
    int32_t* values = static_cast<int32_t*>(malloc(elements * sizeof(int32_t)));
    for (size_t k = 0; k < elements; k++) values[k] = canary(k);
    std::vector<int32_t> expected(elements);
    for (size_t k = 0; k < elements; k++) expected[k] = canary(k);
    const char* got_end = parse_int_list(text, capacity, values);
    const char* want_end = model_list(text, capacity, expected);
    if (got_end != want_end) fail();
    if (memcmp(values, expected.data(), elements * sizeof(int32_t)) != 0) fail();
    free(values);

    // Sizes at every offset.
    for (size_t at = 0; at <= string_length; at++) {
        const char* got_size_end = nullptr;
        const char* want_size_end = nullptr;
        if (parse_scaled_size(text + at, &got_size_end) != model_size(text + at, &want_size_end)) fail();
        if (got_size_end != want_size_end) fail();
        if (parse_scaled_size(text + at, nullptr) != model_size(text + at, &want_size_end)) fail();
    }

    free(text);
    return 0;
}
