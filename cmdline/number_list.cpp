/*
 * Turns option text into integer lists and scaled sizes. The list reader takes one item at a time,
 * and the kind returned for each decides whether it stores a single value, expands a range or
 * stops; the cursor carries the position between them.
 */
#include "cmdline/number_list.h"

#include "lib/string.h"

namespace {

int32_t low_32_bits(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

unsigned size_suffix_shift(char c) {
    switch (c) {
        case 'K': case 'k': return 10;
        case 'M': case 'm': return 20;
        case 'G': case 'g': return 30;
        case 'T': case 't': return 40;
        case 'P': case 'p': return 50;
        case 'E': case 'e': return 60;
        default: return 0;
    }
}

}  // namespace

int parse_int_list_item(const char** cursor, int32_t* value) {
    const char* text = *cursor;
    if (text == nullptr || *text == '\0') return int_list_item_none;

    const bool negative = *text == '-';
    if (negative) text++;
    const char* end;
    uint64_t number = parse_unsigned(text, &end, 0);
    // Negates modulo 2^64, so the low 32 bits of "-5" are still -5.
    if (negative) number = 0 - number;
    if (value != nullptr) *value = low_32_bits(number);
    *cursor = end;

    // The value has been stored even so; the list reader just does not count that slot.
    if (end == text) return int_list_item_none;
    if (*end == '-') return int_list_item_range;
    if (*end == ',') {
        *cursor = end + 1;
        return int_list_item_comma;
    }
    return int_list_item_last;
}

const char* parse_int_list(const char* text, int32_t capacity, int32_t* values) {
    if (capacity == 1 || capacity < 0) {
        values[0] = 0;
        return text;
    }
    const bool counting = capacity == 0;
    // 64 bits and a ceiling: one range may span 2^32 - 1 values, and a wrapped index would
    // point outside the array.
    constexpr int64_t index_ceiling = int64_t{INT32_MAX} + 1;
    int64_t i = 1;
    const char* cursor = text;
    for (;;) {
        // Counting uses values[0] as scratch, so one element is enough room.
        int32_t* slot = counting ? &values[0] : &values[i];
        const int kind = parse_int_list_item(&cursor, slot);
        if (kind == int_list_item_none) break;
        if (kind == int_list_item_range) {
            const int32_t start = *slot;
            // The cursor stays before the end number, which the next item reads again as an
            // ordinary element.
            cursor++;
            const char* after_end;
            const int32_t end = low_32_bits(static_cast<uint64_t>(parse_signed(cursor, &after_end, 0)));
            if (!counting) {
                int64_t k = i;
                // Stores all but the end number. For "1-3,7" this writes 1 and 2, i becomes 3,
                // then 3 and 7 are read as plain items and the count is 4.
                for (int32_t v = start; v < end && k < capacity; v++, k++) values[k] = v;
            }
            // A descending range ends the list with its start uncounted: "5-3" gives 0.
            if (end < start) break;
            i += int64_t{end} - start;
        } else {
            i++;
        }
        if (i > index_ceiling) i = index_ceiling;
        if (kind == int_list_item_last) break;
        // Checked before the next item, whose slot would lie outside the array.
        if (!counting && i >= capacity) break;
    }
    values[0] = static_cast<int32_t>(i - 1);
    return cursor;
}

uint64_t parse_scaled_size(const char* text, const char** end) {
    const char* after;
    uint64_t size = parse_unsigned(text, &after, 0);
    const unsigned shift = size_suffix_shift(*after);
    // A suffix counts only after a number, so a lone "K" is not consumed.
    if (shift != 0 && after != text) {
        const uint64_t shifted = size << shift;
        // Shifting back reveals lost bits: 16K gives 16384, while 16E shifts to 0 and becomes all
        // ones.
        size = (shifted >> shift) == size ? shifted : ~uint64_t{0};
        after++;
    }
    if (end != nullptr) *end = after;
    return size;
}
