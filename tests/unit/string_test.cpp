/*
 * Checks the string, memory and number routines declared in lib/string.h against fixed inputs and
 * expected results. Comparison results pass through a sign helper, so the tests pin the direction
 * of a difference and not its size. The parsing tests walk tables whose rows hold a text, a base,
 * the value and the number of characters taken; each row is checked for both the value and the
 * reported end pointer. The tests share no changing state and can run in any order.
 */
#include "lib/string.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Subtracting the two truth values gives -1, 0 or 1: for -7 it is 0 - 1 = -1.
int sign(int value) {
    return (value > 0) - (value < 0);
}

TEST(StringRoutines, Lengths) {
    EXPECT_EQ(str_length(""), 0u);
    EXPECT_EQ(str_length("abc"), 3u);
    // The inner NUL ends the string at 2, although the literal takes six bytes.
    EXPECT_EQ(str_length("ab\0cd"), 2u);
    EXPECT_EQ(str_bounded_length("abc", 0), 0u);
    EXPECT_EQ(str_bounded_length("abc", 2), 2u);
    EXPECT_EQ(str_bounded_length("abc", 3), 3u);
    EXPECT_EQ(str_bounded_length("abc", 100), 3u);
    // Bytes past the limit are never read: this array has no terminator.
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(str_bounded_length(unterminated, sizeof unterminated), 3u);
}

TEST(StringRoutines, Comparisons) {
    const struct {
        const char* a;
        const char* b;
        // May be larger than both strings, as in the rows with 5; the terminator then ends the
        // comparison. With n = 2, "abd" and "abc" are equal because they differ in the third byte.
        uint64_t n;
        int whole;    // sign of str_compare
        int bounded;  // sign of str_bounded_compare over n bytes
    } cases[] = {
        {"", "", 5, 0, 0},
        {"abc", "abc", 5, 0, 0},
        {"abc", "abd", 5, -1, -1},
        {"abd", "abc", 2, 1, 0},
        {"ab", "abc", 5, -1, -1},
        {"ab", "abc", 2, -1, 0},
        {"abc", "ab", 3, 1, 1},
        {"abc", "xyz", 0, -1, 0},
        {"\x80", "a", 1, 1, 1},  // bytes compare as unsigned
        {"a\x80", "a\x7f", 5, 1, 1},
        {"Abc", "abc", 3, -1, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(str_compare(c.a, c.b)), c.whole) << c.a << " / " << c.b;
        EXPECT_EQ(sign(str_bounded_compare(c.a, c.b, c.n)), c.bounded) << c.a << " / " << c.b << " " << c.n;
    }
}

TEST(StringRoutines, MemoryCompareLooksPastNul) {
    EXPECT_LT(mem_compare("a\0b", "a\0c", 3), 0);
    EXPECT_EQ(mem_compare("a\0b", "a\0c", 2), 0);
    EXPECT_EQ(mem_compare("x", "y", 0), 0);
    // As unsigned bytes 255 is above 1. Read as signed char, 0xff would be -1 and the result would
    // turn round.
    EXPECT_GT(mem_compare("\xff", "\x01", 1), 0);
}

TEST(StringRoutines, Searches) {
    const char* hay = "abcabcd";
    EXPECT_EQ(str_find(hay, "abc"), hay);
    EXPECT_EQ(str_find(hay, "bcd"), hay + 4);
    EXPECT_EQ(str_find(hay, "cab"), hay + 2);
    EXPECT_EQ(str_find(hay, ""), hay);
    // The match begun at offset 0 fails on its fourth byte, so the search has to resume and find
    // offset 3.
    EXPECT_EQ(str_find(hay, "abcd"), hay + 3);
    EXPECT_EQ(str_find(hay, "abcde"), nullptr);
    EXPECT_EQ(str_find(hay, "x"), nullptr);
    EXPECT_EQ(str_find("", "a"), nullptr);
    const char* empty = "";
    EXPECT_EQ(str_find(empty, ""), empty);

    EXPECT_EQ(str_find_last(hay, 'a'), hay + 3);
    EXPECT_EQ(str_find_last(hay, 'd'), hay + 6);
    EXPECT_EQ(str_find_last(hay, 'x'), nullptr);
    // The terminator counts as part of the string for this search, so looking for 0 gives the end,
    // offset 7.
    EXPECT_EQ(str_find_last(hay, 0), hay + 7);
    EXPECT_EQ(str_find_last(hay, 'a' + 256), hay + 3);  // only the low byte counts
    const char* high = "\xe9z\xe9";
    EXPECT_EQ(str_find_last(high, 0xe9), high + 2);

    const char bytes[] = {'a', 0, 'b', 'a'};
    EXPECT_EQ(mem_find_byte(bytes, 'b', 4), bytes + 2);
    EXPECT_EQ(mem_find_byte(bytes, 0, 4), bytes + 1);
    // The 'b' stands at offset 2, just outside the two bytes searched.
    EXPECT_EQ(mem_find_byte(bytes, 'b', 2), nullptr);
    EXPECT_EQ(mem_find_byte(bytes, 'a', 0), nullptr);
    const char high_byte[] = "\xff";
    EXPECT_EQ(mem_find_byte(high_byte, -1, 1), high_byte);  // ch is taken as an unsigned byte
}

struct parse_case {
    const char* text;
    unsigned base;
    uint64_t value;
    size_t consumed;  // offset of the reported end
};

// Base 0 picks the base from the text: 0x with a hex digit behind it means 16, another leading 0
// means 8, the rest is 10. "0x" alone is thus the number 0 with the end at the 'x'. Signs and
// blanks are not skipped, and 0 consumed means that no digit was found.
const parse_case unsigned_cases[] = {
    {"", 0, 0, 0},
    {"", 10, 0, 0},
    {"0", 0, 0, 1},
    {"7", 0, 7, 1},
    {"123abc", 0, 123, 3},
    {"123abc", 16, 0x123abc, 6},
    {"0x1F", 0, 31, 4},
    {"0XfF", 0, 255, 4},
    {"0x", 0, 0, 1},
    {"0xg", 0, 0, 1},
    {"0X ", 0, 0, 1},
    {"0x1F", 16, 0, 1},  // only base 0 reads a prefix
    {"017", 0, 15, 3},
    {"08", 0, 0, 1},  // octal stops at '8'
    {"0778", 0, 63, 3},
    {"109", 8, 8, 2},
    {"19a", 10, 19, 2},
    {"fF", 16, 255, 2},
    {"101201", 2, 5, 3},
    {"-5", 0, 0, 0},
    {"+5", 0, 0, 0},
    {" 5", 0, 0, 0},
    {"z", 0, 0, 0},
    {"18446744073709551615", 10, UINT64_MAX, 20},
    {"18446744073709551616", 10, 0, 20},  // wraps modulo 2^64
    {"18446744073709551617x", 0, 1, 20},
    {"0x10000000000000001", 0, 1, 19},
    {"0xffffffffffffffff", 0, UINT64_MAX, 18},
};

TEST(StringRoutines, ParseUnsigned) {
    for (const parse_case& c : unsigned_cases) {
        // Starts as null so that a parser which leaves the end pointer unset fails the check
        // below, even when nothing is consumed.
        const char* end = nullptr;
        EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
        EXPECT_EQ(end, c.text + c.consumed) << c.text << " base " << c.base;
    }
    // The end pointer is optional.
    EXPECT_EQ(parse_unsigned("42", nullptr, 10), 42u);
}

TEST(StringRoutines, ParseSigned) {
    // The digits are read as unsigned and then negated modulo 2^64, so -(2^64 - 1) comes out as 1.
    // A minus without a digit behind it consumes nothing: the end goes back to the start, not to
    // the character after the sign.
    const struct {
        const char* text;
        unsigned base;
        int64_t value;
        size_t consumed;
    } cases[] = {
        {"-5", 10, -5, 2},
        {"5", 10, 5, 1},
        {"-0x10", 0, -16, 5},
        {"-010", 0, -8, 4},
        {"-", 0, 0, 0},
        {"-x", 0, 0, 0},
        {"--5", 0, 0, 0},
        {"-0", 0, 0, 2},
        {"-9223372036854775808", 10, INT64_MIN, 20},
        {"9223372036854775808", 10, INT64_MIN, 19},  // wraps
        {"-18446744073709551615", 10, 1, 21},
        {"+5", 10, 0, 0},
        {"", 10, 0, 0},
    };
    for (const auto& c : cases) {
        const char* end = nullptr;
        EXPECT_EQ(parse_signed(c.text, &end, c.base), c.value) << c.text;
        EXPECT_EQ(end, c.text + c.consumed) << c.text;
    }
    EXPECT_EQ(parse_signed("-7", nullptr, 10), -7);
}

}  // namespace
