/*
 * Checks the byte classification table and three predicates for white space, digits and hex
 * digits. One test compares the table, entry by entry, with a second description written as
 * ranges; the other runs the predicates over the 256 byte values and compares the accepted bytes
 * with literal strings.
 */
#include <gtest/gtest.h>

#include "lib/char_class.h"

namespace {

struct class_range {
    int first;
    int last;
    uint8_t classes;
};

// The classification by ranges, checked against every entry of the table.
const class_range class_ranges[] = {
    {0x00, 0x08, 0x08}, {0x09, 0x0d, 0x28}, {0x0e, 0x1f, 0x08}, {0x20, 0x20, 0xa0}, {0x21, 0x2f, 0x10},
    {0x30, 0x39, 0x04}, {0x3a, 0x40, 0x10}, {0x41, 0x46, 0x41}, {0x47, 0x5a, 0x01}, {0x5b, 0x60, 0x10},
    {0x61, 0x66, 0x42}, {0x67, 0x7a, 0x02}, {0x7b, 0x7e, 0x10}, {0x7f, 0x7f, 0x08}, {0x80, 0x9f, 0x00},
    {0xa0, 0xa0, 0xa0}, {0xa1, 0xbf, 0x10}, {0xc0, 0xd6, 0x01}, {0xd7, 0xd7, 0x10}, {0xd8, 0xde, 0x01},
    {0xdf, 0xdf, 0x02}, {0xe0, 0xf6, 0x02}, {0xf7, 0xf7, 0x10}, {0xf8, 0xff, 0x02},
};

TEST(CharClassTable, EveryByteByRange) {
    // The lowest byte not yet covered. A range must start here, as 0x09 does after 0x00 to 0x08,
    // so a gap or an overlap stops the test.
    int next = 0;
    for (const class_range& r : class_ranges) {
        ASSERT_EQ(r.first, next) << "ranges must cover every byte in order";
        for (int c = r.first; c <= r.last; c++) EXPECT_EQ(char_class_table[c], r.classes) << "byte " << c;
        next = r.last + 1;
    }
    EXPECT_EQ(next, 256);
}

TEST(CharClassTable, Predicates) {
    std::string white_space, digits, hex_digits;
    // The counter is an int because a char could not reach 256 and the loop would not end.
    for (int c = 0; c < 256; c++) {
        const char byte = static_cast<char>(c);
        if (char_is_white_space(byte)) white_space += byte;
        if (char_is_digit(byte)) digits += byte;
        if (char_is_hex_digit(byte)) hex_digits += byte;
    }
    EXPECT_EQ(white_space, "\t\n\v\f\r \xa0");
    EXPECT_EQ(digits, "0123456789");
    EXPECT_EQ(hex_digits, "0123456789ABCDEFabcdef");
}

}  // namespace
