/*
 * Runs three parsers of number text against tables of inputs: one reads a single integer list
 * item, one a whole list with ranges, and one a size with a binary suffix. Table rows are copied
 * into buffers that end right at the NUL, and the checks cover both the parsed value and the
 * offset where reading stopped. Integer outputs are preloaded with a marker, so storing zero can
 * be told from storing nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/number_list.h"

namespace {

// The terminator is the last element of the vector, so a parser that reads beyond it leaves the
// allocation.
std::vector<char> text_buffer(const std::string& s) {
    std::vector<char> text(s.begin(), s.end());
    text.push_back('\0');
    return text;
}

struct item_case {
    std::string text;
    int kind;
    int32_t value;      // what is stored; checked only when stored is true
    bool stored;
    size_t cursor;      // offset of the cursor afterwards
};

// A comma is consumed and a dash is not: "12,3" leaves the cursor at 3, "12-3" at 2. A lone minus
// sign is consumed and 0 is stored although the kind is none; only the empty text stores nothing.
// In "08" the leading 0 selects octal, where 8 is no digit, so the item is 0 and the cursor stops
// at 1.
const item_case item_cases[] = {
    {"", int_list_item_none, 0, false, 0},
    {"12", int_list_item_last, 12, true, 2},
    {"12,3", int_list_item_comma, 12, true, 3},
    {"12-3", int_list_item_range, 12, true, 2},
    {"12x", int_list_item_last, 12, true, 2},
    {"-7,", int_list_item_comma, -7, true, 3},
    {"x", int_list_item_none, 0, true, 0},
    {"-", int_list_item_none, 0, true, 1},
    {"-x", int_list_item_none, 0, true, 1},
    {"--1", int_list_item_none, 0, true, 1},
    {"0x1f", int_list_item_last, 31, true, 4},
    {"0X1F,", int_list_item_comma, 31, true, 5},
    {"017", int_list_item_last, 15, true, 3},
    {"08", int_list_item_last, 0, true, 1},
    {"0xg", int_list_item_last, 0, true, 1},
    // Low 32 bits of the 64-bit reading, after the negation.
    {"4294967297", int_list_item_last, 1, true, 10},
    {"0xffffffff", int_list_item_last, -1, true, 10},
    {"-4294967295", int_list_item_last, 1, true, 11},
    {"-2147483648", int_list_item_last, INT32_MIN, true, 11},
    {"+1", int_list_item_none, 0, true, 0},
    {" 1", int_list_item_none, 0, true, 0},
};

TEST(ParseIntListItem, Items) {
    for (const item_case& c : item_cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> text = text_buffer(c.text);
        const char* cursor = text.data();
        int32_t value = 0x5a5a5a5a;
        EXPECT_EQ(parse_int_list_item(&cursor, &value), c.kind);
        EXPECT_EQ(value, c.stored ? c.value : 0x5a5a5a5a);
        EXPECT_EQ(cursor - text.data(), static_cast<ptrdiff_t>(c.cursor));
    }
}

TEST(ParseIntListItem, NullCursorAndNullValue) {
    const char* cursor = nullptr;
    int32_t value = 9;
    EXPECT_EQ(parse_int_list_item(&cursor, &value), int_list_item_none);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(value, 9);

    const char text[] = "5,6";
    cursor = text;
    // Without a place for the value the item is still classified and the cursor still moves past
    // the comma, to offset 2.
    EXPECT_EQ(parse_int_list_item(&cursor, nullptr), int_list_item_comma);
    EXPECT_EQ(cursor, text + 2);
}

struct list_case {
    std::string text;
    int32_t capacity;
    int32_t count;
    std::vector<int32_t> stored;  // elements 1 onwards that must hold these values
    size_t stop;                  // offset of the returned address
};

// Element 0 holds the count, so capacity 3 leaves two places: "1,2,3,4" stores 1 and 2 and stops
// at offset 4, before the 3. A range that does not fit is counted without its upper end: "1-10"
// gives 10 - 1 = 9 and stops at offset 2. In "1-3-5" the 3 ends one range and starts the next but
// counts once. "1-x" has stored the 1 but counts 0.
const list_case list_cases[] = {
    {"1,2,3", 10, 3, {1, 2, 3}, 5},
    {"1-3,7", 10, 4, {1, 2, 3, 7}, 5},
    {"1-3-5", 10, 5, {1, 2, 3, 4, 5}, 5},
    {"3-3", 10, 1, {3}, 3},
    {"-2,4", 10, 2, {-2, 4}, 4},
    {"-3--1", 10, 3, {-3, -2, -1}, 5},
    {"0x10,010", 10, 2, {16, 8}, 8},
    {"1,2,", 10, 2, {1, 2}, 4},
    {"1,x", 10, 1, {1}, 2},
    {"", 10, 0, {}, 0},
    {"x", 10, 0, {}, 0},
    {"5-3", 10, 0, {}, 2},
    {"1,5-3", 10, 1, {1}, 4},
    {"1-x", 10, 0, {1}, 2},
    {"1-10", 3, 9, {1, 2}, 2},
    {"1,2,3,4", 3, 2, {1, 2}, 4},
    {"1,2", 2, 1, {1}, 2},
    {"7", 2, 1, {7}, 1},
    {"1-4,9", 5, 4, {1, 2, 3, 4}, 4},
    // A range of nearly 2^32 values: the count saturates and nothing is written past the end.
    {"-2147483648-2147483646,5", 10, INT32_MAX,
     {INT32_MIN, INT32_MIN + 1, INT32_MIN + 2, INT32_MIN + 3, INT32_MIN + 4, INT32_MIN + 5, INT32_MIN + 6,
      INT32_MIN + 7, INT32_MIN + 8}, 12},
    {"-2147483648-2147483647", 3, INT32_MAX, {INT32_MIN, INT32_MIN + 1}, 12},
};

TEST(ParseIntList, Lists) {
    for (const list_case& c : list_cases) {
        SCOPED_TRACE(c.text + " capacity " + std::to_string(c.capacity));
        std::vector<char> text = text_buffer(c.text);
        // Exactly capacity elements, so the sanitizer sees any write past them.
        std::vector<int32_t> values(c.capacity, 0x5a5a5a5a);
        const char* stop = parse_int_list(text.data(), c.capacity, values.data());
        EXPECT_EQ(values[0], c.count);
        // Must end the test on failure, because the loop below reads values[k + 1].
        ASSERT_LE(c.stored.size(), values.size() - 1);
        for (size_t k = 0; k < c.stored.size(); k++) EXPECT_EQ(values[k + 1], c.stored[k]) << "element " << k + 1;
        EXPECT_EQ(stop - text.data(), static_cast<ptrdiff_t>(c.stop));
    }
}

TEST(ParseIntList, CountingModeWritesOnlyElementZero) {
    struct {
        const char* text;
        int32_t count;
    } cases[] = {
        {"1-3,7", 4},
        {"1,2,3,4,5,6,7,8,9,10,11,12", 12},
        {"", 0},
        {"-2147483648-2147483647,0-2147483647", INT32_MAX},
    };
    for (auto& c : cases) {
        std::vector<char> text = text_buffer(c.text);
        // A single integer stands in for the array, so a write to element 1 would already be out
        // of bounds.
        int32_t count = -99;
        parse_int_list(text.data(), 0, &count);
        EXPECT_EQ(count, c.count) << c.text;
    }
}

// Capacity 1 has room for the count alone. Unlike capacity 0, which counts the list, it gives
// count 0 and returns the start of the text.
TEST(ParseIntList, CapacityOneOrNegativeReadsNothing) {
    const char text[] = "1,2,3";
    for (int32_t capacity : {1, -1, INT32_MIN}) {
        int32_t count = -99;
        EXPECT_EQ(parse_int_list(text, capacity, &count), text) << capacity;
        EXPECT_EQ(count, 0) << capacity;
    }
}

struct size_case {
    std::string text;
    uint64_t size;
    size_t end;
};

// A scaled result that needs more than 64 bits saturates: 0x40000000000000 is 2^54, times 2^10 is
// 2^64, so the row expects ~0, while one less still fits. Digits without a suffix wrap instead:
// 2^64 + 1 reads as 1. One suffix letter at most is consumed, so "1KK" ends at offset 2.
const size_case size_cases[] = {
    {"16K", 16384, 3},
    {"16k", 16384, 3},
    {"1m", 1048576, 2},
    {"0x10M", 16777216, 5},
    {"010k", 8192, 4},
    {"2G", 2ull << 30, 2},
    {"3t", 3ull << 40, 2},
    {"1P", 1ull << 50, 2},
    {"0x1p", 1ull << 50, 4},
    {"15E", 15ull << 60, 3},
    {"16E", ~0ull, 3},
    {"0x40000000000000K", ~0ull, 17},
    {"0x3fffffffffffffK", 0x3fffffffffffffull << 10, 17},
    {"0K", 0, 2},
    {"12", 12, 2},
    {"12X", 12, 2},
    {"1k5", 1024, 2},
    {"1KK", 1024, 2},
    {"K", 0, 0},
    {"", 0, 0},
    {"-5", 0, 0},
    {" 5", 0, 0},
    {"18446744073709551617", 1, 20},
};

TEST(ParseScaledSize, Sizes) {
    for (const size_case& c : size_cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> text = text_buffer(c.text);
        const char* end = nullptr;
        EXPECT_EQ(parse_scaled_size(text.data(), &end), c.size);
        EXPECT_EQ(end - text.data(), static_cast<ptrdiff_t>(c.end));
        EXPECT_EQ(parse_scaled_size(text.data(), nullptr), c.size);
    }
}

}  // namespace
