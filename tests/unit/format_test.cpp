/*
 * Pins down the exact behaviour of format_bounded: the bytes it stores, the count it returns and
 * the point where it stops. Tables of format, arguments and expected text go through one helper
 * with a roomy buffer, while the cutting tests call the formatter directly with small sizes and
 * look for stray writes. Two randomised tests follow, one against the host's snprintf and one
 * against a small UTF-16 model. Both use a fixed seed and name seed and case number on failure, so
 * a failing case can be found again.
 */
#include "console/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Formats into a roomy buffer and returns the counted bytes, NULs included.
template <typename... Args>
std::string formatted(const char* format, Args... args) {
    char buffer[512];
    memset(buffer, '~', sizeof buffer);
    int32_t n = format_bounded(buffer, sizeof buffer, format, args...);
    EXPECT_GE(n, 0) << format;
    EXPECT_LT(n, static_cast<int32_t>(sizeof buffer)) << format;
    // EXPECT_ macros carry on after a failure, so a count outside the buffer has to be caught here
    // before it serves as an index and a length.
    if (n < 0 || n >= static_cast<int32_t>(sizeof buffer))
        return "<bad count>";
    EXPECT_EQ(buffer[n], '\0') << format;
    // Built from the count and not up to the first NUL, so a NUL stored by %c stays visible to the
    // comparison.
    return std::string(buffer, static_cast<size_t>(n));
}

struct int_case {
    const char* format;
    int32_t args[3];  // unused trailing arguments are never read
    const char* expected;
};

// Some rules behind the rows: hh and h keep the low bits, so 0x18000 under %hd becomes 0x8000 and
// prints -32768. A precision switches the 0 flag off, which turns %08.5d of 42 into three spaces
// and 00042, but a negative '*' precision counts as absent, so %0*.*d with 8 and -1 gives
// 00000042. A negative '*' width aligns left. Zero with precision 0 prints no digits, except under
// %#o.
const int_case int_cases[] = {
    {"%d|%d", {0, INT32_MIN}, "0|-2147483648"},
    {"%u", {-1}, "4294967295"},
    {"%i", {-17}, "-17"},
    {"%hhd", {0x1FF}, "-1"},
    {"%hhu", {0x1FF}, "255"},
    {"%hhx", {0x1FF}, "ff"},
    {"%hd", {0x18000}, "-32768"},
    {"%hu", {0x18000}, "32768"},
    {"%5d", {42}, "   42"},
    {"%-5d", {42}, "42   "},
    {"%05d", {42}, "00042"},
    {"%05d", {-42}, "-0042"},
    {"%+05d", {3}, "+0003"},
    {"% 05d", {3}, " 0003"},
    {"%+5d", {-3}, "   -3"},
    {"% +d", {42}, "+42"},
    {"%+ d", {42}, "+42"},
    {"% d", {42}, " 42"},
    {"%+u", {3}, "3"},
    {"% x", {3}, "3"},
    {"%+o", {8}, "10"},
    {"%8.5d", {42}, "   00042"},
    {"%08.5d", {42}, "   00042"},
    {"%-05d", {42}, "42   "},
    {"%0*.*d", {8, -1, 42}, "00000042"},
    {"%*d", {-5, 42}, "42   "},
    {"%0*d", {-5, 42}, "42   "},
    {"%*d", {5, 42}, "   42"},
    {"%.*d", {-1, 42}, "42"},
    {"%.*d", {4, 42}, "0042"},
    {"%*.*d", {6, 3, 7}, "   007"},
    {"%.0d", {0}, ""},
    {"%.0x", {0}, ""},
    {"%.0o", {0}, ""},
    {"%.d", {0}, ""},
    {"%+.0d", {0}, "+"},
    {"%5.0d", {0}, "     "},
    {"%d", {0}, "0"},
    {"%x", {0}, "0"},
    {"%#x", {255}, "0xff"},
    {"%#X", {255}, "0XFF"},
    {"%#x", {0}, "0x0"},
    {"%#.0x", {0}, ""},
    {"%#5.0x", {0}, "     "},
    {"%#08x", {255}, "0x0000ff"},
    {"%#8x", {255}, "    0xff"},
    {"%#-8x", {255}, "0xff    "},
    {"%#.4x", {255}, "0x00ff"},
    {"%#o", {8}, "010"},
    {"%#o", {0}, "0"},
    {"%#.0o", {0}, "0"},
    {"%#.3o", {8}, "010"},
    {"%#5o", {8}, "  010"},
    {"%#d", {5}, "5"},
    {"%#u", {5}, "5"},
    {"%#5d", {-5}, "   -5"},
    {"%--5d", {1}, "1    "},
    {"%00005d", {1}, "00001"},
    {"%o", {-1}, "37777777777"},
    {"%X", {0x7fabcdef}, "7FABCDEF"},
    {"%c%c%c", {'a', 'b', 0x163}, "abc"},
    {"%03c", {'A'}, "  A"},
    {"%-3c|", {'A'}, "A  |"},
    {"%.0c", {'A'}, "A"},
    {"%+ #c", {'A'}, "A"},
    {"%hc%hhc%llc", {'x', 'y', 'z'}, "xyz"},
    {"%*c", {-3, 'A'}, "A  "},
};

TEST(FormatBounded, IntegerAndCharacterDirectives) {
    for (const int_case& c : int_cases) {
        EXPECT_EQ(formatted(c.format, c.args[0], c.args[1], c.args[2]), c.expected) << c.format;
    }
}

// The values include 2^32, 2^48, and 10^19 with its predecessor, where the length steps from 19 to
// 20 digits. UINT64_MAX in octal has 22 digits: 21 groups of three bits and a leading 1 for the
// last bit.
TEST(FormatBounded, SixtyFourBitIntegers) {
    EXPECT_EQ(formatted("%ld", INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(formatted("%lld", INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(formatted("%lu", UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(formatted("%llu", 10000000000000000000ull), "10000000000000000000");
    EXPECT_EQ(formatted("%lu", 9999999999999999999ull), "9999999999999999999");
    EXPECT_EQ(formatted("%lu", 4294967296ul), "4294967296");
    EXPECT_EQ(formatted("%lu", 281474976710656ul), "281474976710656");
    EXPECT_EQ(formatted("%lu", 1000000000000ul), "1000000000000");
    EXPECT_EQ(formatted("%lo", UINT64_MAX), "1777777777777777777777");
    EXPECT_EQ(formatted("%lx", 0x1234567890abcdeful), "1234567890abcdef");
    EXPECT_EQ(formatted("%#lX", 0xfedcba9876543210ul), "0XFEDCBA9876543210");
    EXPECT_EQ(formatted("0x%lx", 0x8000000000000015ul), "0x8000000000000015");
    EXPECT_EQ(formatted("%+ld", 0l), "+0");
}

// power is the smallest positive number with the given digit count and power * 9 + (power - 1) the
// largest: for power 10 the values are 9, 10, 11 and 99.
TEST(FormatBounded, DecimalDigitsOfPowersOfTenAndNeighbours) {
    uint64_t power = 1;
    for (int digits = 1; digits <= 20; digits++) {
        for (uint64_t value : {power - 1, power, power + 1, power * 9 + (power - 1)}) {
            // With 20 digits, power is 10^19 and the fourth value would be 10^20 - 1, which wraps
            // in 64 bits; the other three still fit.
            if (digits == 20 && value != power - 1 && value != power && value != power + 1)
                continue;  // beyond 2^64
            EXPECT_EQ(formatted("%lu", value), std::to_string(value)) << value;
        }
        if (digits < 20)
            power *= 10;
    }
}

// %p works like a hexadecimal conversion with a default precision of 16. An explicit precision
// replaces that default, so %.4p of 0x1234 prints four digits, and %.2p prints the same four
// because a precision does not drop digits. Length modifiers do not narrow the pointer.
TEST(FormatBounded, Pointers) {
    void* p = reinterpret_cast<void*>(uintptr_t{0x1234});
    EXPECT_EQ(formatted("%p", p), "0000000000001234");
    EXPECT_EQ(formatted("%#p", p), "0x0000000000001234");
    EXPECT_EQ(formatted("%.4p", p), "1234");
    EXPECT_EQ(formatted("%.2p", p), "1234");
    EXPECT_EQ(formatted("%20p", p), "    0000000000001234");
    EXPECT_EQ(formatted("%-20p|", p), "0000000000001234    |");
    EXPECT_EQ(formatted("%+p", p), "0000000000001234");
    EXPECT_EQ(formatted("%hhp", p), "0000000000001234");
    EXPECT_EQ(formatted("%p", static_cast<void*>(nullptr)), "0000000000000000");
    EXPECT_EQ(formatted("%.0p", static_cast<void*>(nullptr)), "");
    EXPECT_EQ(formatted("%#.0p", static_cast<void*>(nullptr)), "");
    EXPECT_EQ(formatted("%p", reinterpret_cast<void*>(~uintptr_t{0})), "ffffffffffffffff");
}

TEST(FormatBounded, ZeroCharacterIsStoredAndCounted) {
    char buffer[8];
    memset(buffer, '~', sizeof buffer);
    EXPECT_EQ(format_bounded(buffer, sizeof buffer, "a%cb", 0), 3);
    EXPECT_EQ(std::string(buffer, 4), std::string("a\0b\0", 4));
}

struct string_case {
    const char* format;
    const char* arg;
    const char* expected;
};

// The replacement "(null)" is printed whole or not at all: %.5s has no room for its six bytes and
// gives nothing, %.6s prints it. Ordinary text is cut by bytes, so %.1s can keep half of a
// two-byte character. A single l selects UTF-16 text, while h, hh and ll leave %s narrow.
const string_case string_cases[] = {
    {"%s", "abc", "abc"},
    {"%05s", "abc", "  abc"},
    {"%5.2s", "abc", "   ab"},
    {"%-5s|", "abc", "abc  |"},
    {"%+ #s", "abc", "abc"},
    {"%.0s|", "abc", "|"},
    {"%.10s", "abc", "abc"},
    {"%s", nullptr, "(null)"},
    {"%.5s|", nullptr, "|"},
    {"%.0s|", nullptr, "|"},
    {"%.6s", nullptr, "(null)"},
    {"%.7s", nullptr, "(null)"},
    {"%8s", nullptr, "  (null)"},
    {"%-8s|", nullptr, "(null)  |"},
    {"%ls", nullptr, "(null)"},
    {"%.3ls|", nullptr, "|"},
    {"%7ls", nullptr, " (null)"},
    {"%hs", "narrow", "narrow"},
    {"%hhs", "narrow", "narrow"},
    {"%lls", "narrow", "narrow"},
    {"%s", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    {"%.1s", "\xc3\xa9", "\xc3"},
};

TEST(FormatBounded, Strings) {
    for (const string_case& c : string_cases) {
        EXPECT_EQ(formatted(c.format, c.arg), c.expected) << c.format;
    }
    EXPECT_EQ(formatted("%*s|", 6, "ab"), "    ab|");
    EXPECT_EQ(formatted("%-*s|", 4, static_cast<const char*>(nullptr)), "(null)|");
    EXPECT_EQ(formatted("%.*s|", 2, "abc"), "ab|");
    EXPECT_EQ(formatted("%.*s|", -1, "abc"), "abc|");
}

// UTF-8 bytes as a std::string, for the wide conversions.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

struct utf16_case {
    const char* format;
    std::u16string text;
    std::string expected;
};

TEST(FormatBounded, Utf16Strings) {
    // Unpaired surrogates become U+FFFD, the bytes EF BF BD. Width and precision count UTF-8
    // bytes, and precision drops a character that does not fit whole: %.2ls of a and U+00E9 keeps
    // just the a. A high surrogate needs room for four bytes even when it turns out to be
    // unpaired, so {0xD83D} gives nothing at precision 3 and its three replacement bytes at
    // precision 4.
    const utf16_case cases[] = {
        {"%ls", u"\u00e9\u20ac\U0001F600", bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80})},
        {"%ls", {0xD83D, 0x0061}, bytes({0xEF, 0xBF, 0xBD, 'a'})},
        {"%ls", {0xDE00}, bytes({0xEF, 0xBF, 0xBD})},
        {"%ls", {'a', 0xD83D}, bytes({'a', 0xEF, 0xBF, 0xBD})},
        {"%ls", {0xDE00, 0xD83D, 0xDE00}, bytes({0xEF, 0xBF, 0xBD, 0xF0, 0x9F, 0x98, 0x80})},
        {"%ls", {0xDBFF, 0xDFFF}, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
        {"%ls", {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF},
         bytes({0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF})},
        {"%ls", u"ab", "ab"},
        {"%.0ls|", u"abc", "|"},
        {"%.1ls|", {0x00E9}, "|"},
        {"%.2ls", {'a', 0x00E9}, "a"},
        {"%.3ls", {'a', 0x00E9}, bytes({'a', 0xC3, 0xA9})},
        {"%.3ls|", {0xD83D, 0xDE00}, "|"},
        {"%.4ls", {0xD83D, 0xDE00}, bytes({0xF0, 0x9F, 0x98, 0x80})},
        {"%.3ls|", {0xD83D}, "|"},
        {"%.4ls", {0xD83D}, bytes({0xEF, 0xBF, 0xBD})},
        {"%.4ls", {'a', 0xD83D, 0xDE00}, "a"},
        {"%.*ls", {'a', 'b'}, "ab"},  // precision argument -1, given below
        {"%5ls", {0x00E9}, bytes({' ', ' ', ' ', 0xC3, 0xA9})},
        {"%-5ls|", {0x00E9}, bytes({0xC3, 0xA9, ' ', ' ', ' ', '|'})},
        {"%05ls", u"ab", "   ab"},
        {"%5.2ls", u"abc", "   ab"},
        {"%ls", {'a', 0, 'b'}, "a"},
    };
    for (const utf16_case& c : cases) {
        std::u16string text = c.text;
        // The row with '*' needs a precision argument ahead of the text, or the string pointer
        // would be taken for the precision.
        if (strchr(c.format, '*'))
            EXPECT_EQ(formatted(c.format, -1, text.c_str()), c.expected) << c.format;
        else
            EXPECT_EQ(formatted(c.format, text.c_str()), c.expected) << c.format;
    }
}

TEST(FormatBounded, Utf16StringWithPrecisionZeroIsNotRead) {
    // An unreadable address would fault if the formatter looked at it.
    const char16_t* nowhere = reinterpret_cast<const char16_t*>(uintptr_t{8});
    EXPECT_EQ(formatted("%.0ls|", nowhere), "|");
}

// %lc keeps the low 16 bits of its argument, so 0x10041 prints as A. Zero produces no bytes,
// unlike %c, though a width still pads it. Precision has no effect, and a lone surrogate half
// becomes U+FFFD.
TEST(FormatBounded, Utf16Characters) {
    EXPECT_EQ(formatted("[%lc]", 0), "[]");
    EXPECT_EQ(formatted("%lc", 0xD83D), bytes({0xEF, 0xBF, 0xBD}));
    EXPECT_EQ(formatted("%lc", 0xDE00), bytes({0xEF, 0xBF, 0xBD}));
    EXPECT_EQ(formatted("%lc", 0x10041), "A");
    EXPECT_EQ(formatted("%lc", 0x20AC), bytes({0xE2, 0x82, 0xAC}));
    EXPECT_EQ(formatted("%.1lc", 0x20AC), bytes({0xE2, 0x82, 0xAC}));
    EXPECT_EQ(formatted("%.0lc", 'A'), "A");
    EXPECT_EQ(formatted("%4lc", 0x00E9), bytes({' ', ' ', 0xC3, 0xA9}));
    EXPECT_EQ(formatted("%-4lc|", 0x00E9), bytes({0xC3, 0xA9, ' ', ' ', '|'}));
    EXPECT_EQ(formatted("%3lc|", 0), "   |");
}

TEST(FormatBounded, UnknownDirectivesEndTheFormatting) {
    // Formatting ends at the first directive that is not understood: the text before it stays and
    // the rest of the format is dropped, valid directives included. In x%d%qy%d the first %d
    // prints 7, %q stops, and x7 remains. A %% counts as unknown too once a flag, width or
    // precision stands between its two signs.
    const struct {
        const char* format;
        const char* expected;
    } cases[] = {
        {"ab%qcd", "ab"},    {"ab%", "ab"},      {"ab%5%cd", "ab"}, {"ab%-%cd", "ab"},
        {"a%nb", "a"},       {"a%zub", "a"},     {"a%jdb", "a"},    {"a%tdb", "a"},
        {"a%Ldb", "a"},      {"a%hhhdb", "a"},   {"a%lllub", "a"},  {"a%fb", "a"},
        {"a%eb", "a"},       {"a%gb", "a"},      {"%3$d", ""},      {"ab%%cd", "ab%cd"},
        {"%%%", "%"},        {"a%.%b", "a"},     {"a%#b", "a"},     {"x%d%qy%d", "x7"},
        {"%hl", ""},         {"%.5", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatted(c.format, 7, 8, 9), c.expected) << c.format;
    }
}

TEST(FormatBounded, Cutting) {
    char buffer[16];

    memset(buffer, '~', sizeof buffer);
    // Size 0 stores nothing, not even a terminator, which is why the null buffer further down is
    // acceptable.
    EXPECT_EQ(format_bounded(buffer, 0, "hello world"), 11);
    EXPECT_EQ(buffer[0], '~');
    EXPECT_EQ(format_bounded(nullptr, 0, "%d", 12345), 5);

    EXPECT_EQ(format_bounded(buffer, 1, "hello world"), 11);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], '~');

    memset(buffer, '~', sizeof buffer);
    EXPECT_EQ(format_bounded(buffer, 5, "hello world"), 11);
    EXPECT_EQ(std::string(buffer, 6), std::string("hell\0~", 6));

    memset(buffer, '~', sizeof buffer);
    EXPECT_EQ(format_bounded(buffer, 11, "hello world"), 11);
    EXPECT_STREQ(buffer, "hello worl");

    memset(buffer, '~', sizeof buffer);
    EXPECT_EQ(format_bounded(buffer, 12, "hello world"), 11);
    EXPECT_STREQ(buffer, "hello world");

    memset(buffer, '~', sizeof buffer);
    EXPECT_EQ(format_bounded(buffer, 4, "%5d|%s", 42, "tail"), 10);
    EXPECT_EQ(std::string(buffer, 5), std::string("   \0~", 5));

    // Narrow text is cut by bytes, even inside a character.
    memset(buffer, '~', sizeof buffer);
    EXPECT_EQ(format_bounded(buffer, 3, "%s", "a\xc3\xa9"), 3);
    EXPECT_EQ(std::string(buffer, 4), std::string("a\xc3\0~", 4));

    // An ending directive terminates the buffer at the count so far.
    memset(buffer, '~', sizeof buffer);
    EXPECT_EQ(format_bounded(buffer, sizeof buffer, "abc%q"), 3);
    EXPECT_EQ(std::string(buffer, 5), std::string("abc\0~", 5));
    EXPECT_EQ(format_bounded(buffer, 2, "abc%q"), 3);
    EXPECT_EQ(std::string(buffer, 2), std::string("a\0", 2));
}

struct utf16_cut_case {
    std::u16string text;
    uint64_t size;
    int32_t result;
    std::string stored;  // the buffer's first `size` bytes; '~' is untouched
};

TEST(FormatBounded, Utf16CharactersAreNeverSplitByTheBuffer) {
    // When a character does not fit, two terminators are stored: one where it would have begun and
    // one in the last byte of the buffer. For a and a four-byte character with size 5 that gives
    // a, NUL, two untouched bytes, NUL. With size 6 the text fits and a single NUL follows it.
    const utf16_cut_case cases[] = {
        {{'a', 0x00E9}, 3, 3, std::string("a\0\0", 3)},
        {{'a', 0x00E9}, 4, 3, std::string("a\xc3\xa9\0", 4)},
        {{'a', 0x00E9}, 2, 3, std::string("a\0", 2)},
        {{'a', 0x00E9}, 1, 3, std::string("\0", 1)},
        {{'a', 0xD83D, 0xDE00}, 5, 5, std::string("a\0~~\0", 5)},
        {{'a', 0xD83D, 0xDE00}, 6, 5, std::string("a\xf0\x9f\x98\x80\0", 6)},
        {{0x20AC, 'b'}, 3, 4, std::string("\0~\0", 3)},
        {{0x20AC, 'b'}, 4, 4, std::string("\xe2\x82\xac\0", 4)},
        {{0x20AC, 'b'}, 5, 4, std::string("\xe2\x82\xac" "b\0", 5)},
    };
    for (const utf16_cut_case& c : cases) {
        char buffer[16];
        memset(buffer, '~', sizeof buffer);
        EXPECT_EQ(format_bounded(buffer, c.size, "%ls", c.text.c_str()), c.result) << c.size;
        EXPECT_EQ(std::string(buffer, c.size), c.stored) << c.size;
        EXPECT_EQ(buffer[c.size], '~') << c.size;
    }

    // After a character that did not fit nothing more is stored, even text that would fit.
    char buffer[8];
    memset(buffer, '~', sizeof buffer);
    // Size 4 leaves one byte between ab and the last terminator, and U+00E9 needs two. The count
    // still covers it and the c behind it: 2 + 2 + 1 = 5.
    EXPECT_EQ(format_bounded(buffer, 4, "ab%lcc", 0x00E9), 5);
    EXPECT_EQ(std::string(buffer, 5), std::string("ab\0\0~", 5));
}

// Hands the same va_list to two calls without restarting it. This works only if format_bounded_va
// leaves the caller's list where it was; otherwise the second call would read past the arguments
// given.
int32_t format_twice(char* first, char* second, uint64_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t a = format_bounded_va(first, size, format, args);
    int32_t b = format_bounded_va(second, size, format, args);
    va_end(args);
    EXPECT_EQ(a, b);
    return a;
}

TEST(FormatBounded, CallersListDoesNotAdvance) {
    char first[32], second[32];
    EXPECT_EQ(format_twice(first, second, sizeof first, "%d-%s-%*d", 1, "two", 3, 3), 9);
    EXPECT_STREQ(first, "1-two-  3");
    EXPECT_STREQ(second, "1-two-  3");
}

int32_t read_with_arguments(const char** cursor, ...) {
    va_list args;
    va_start(args, cursor);
    int32_t value = read_width_or_precision(cursor, &args);
    va_end(args);
    return value;
}

TEST(ReadWidthOrPrecision, DigitsStarAndOtherBytes) {
    // The argument 99 must not be read in rows without '*'; as a value it would show that it was.
    // Digits are reduced to 32 bits, so 4294967297, which is 2^32 + 1, gives 1. A '*' is complete
    // by itself and leaves the 5 of "*5" unread, and text with neither gives 0 without moving the
    // cursor.
    const struct {
        const char* text;
        int32_t argument;
        int32_t value;
        size_t consumed;
    } cases[] = {
        {"12d", 99, 12, 2},
        {"0", 99, 0, 1},
        {"2147483647x", 99, INT32_MAX, 10},
        {"4294967297", 99, 1, 10},  // wraps in 32 bits
        {"2147483648", 99, INT32_MIN, 10},
        {"*d", 7, 7, 1},
        {"*5", -9, -9, 1},
        {"d", 99, 0, 0},
        {".5", 99, 0, 0},
        {"", 99, 0, 0},
    };
    for (const auto& c : cases) {
        const char* cursor = c.text;
        EXPECT_EQ(read_with_arguments(&cursor, c.argument), c.value) << c.text;
        EXPECT_EQ(cursor, c.text + c.consumed) << c.text;
    }
}

TEST(FormatBounded, HugeWidthDigitsWrap) {
    // 4294967298 wraps to the width 2.
    EXPECT_EQ(formatted("%4294967298d", 7), " 7");
    EXPECT_EQ(formatted("%.4294967298d", 7), "07");
}

TEST(FormatBounded, HexDigitTable) {
    EXPECT_STREQ(hex_digits_upper, "0123456789ABCDEF");
}

// ---- Randomised comparison with the host C library, where the two must agree ----

struct random_case {
    std::string format;
    std::vector<int> stars;  // '*' arguments, in order
    char conversion;
    std::string length;
    // Raw 64 bits, cast by run_case to the type the length modifier calls for; not passed when the
    // conversion is s.
    uint64_t value;
    std::string text;
    // Buffer size given to both formatters; it must not exceed the 300-byte arrays in agrees.
    uint64_t size;
};

std::string escaped(const std::string& s) {
    std::string out;
    // Reading the bytes as unsigned char keeps 0xC3 from being sign-extended in the hexadecimal
    // output. Escaping the backslash as well keeps the result unambiguous.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::string describe(const random_case& c, uint64_t seed, int index) {
    std::string s = "seed " + std::to_string(seed) + " case " + std::to_string(index) + ": format \"" +
                    escaped(c.format) + "\" size " + std::to_string(c.size);
    for (int star : c.stars)
        s += " star " + std::to_string(star);
    if (c.conversion == 's')
        s += " text \"" + escaped(c.text) + "\"";
    else
        s += " value " + std::to_string(c.value);
    return s;
}

template <typename... Args>
bool agrees(const random_case& c, const std::string& what, Args... args) {
    char ours[300], theirs[300];
    // Both arrays get the same fill, so comparing them in full also covers the bytes behind the
    // terminator and past c.size: a write that just one formatter makes there shows up as a
    // difference.
    memset(ours, 0x5a, sizeof ours);
    memset(theirs, 0x5a, sizeof theirs);
    int32_t ours_count = format_bounded(ours, c.size, c.format.c_str(), args...);
    int theirs_count = snprintf(theirs, c.size, c.format.c_str(), args...);
    if (ours_count == theirs_count && memcmp(ours, theirs, sizeof ours) == 0)
        return true;
    // Enough to show both texts and their terminators, never more than the buffer.
    uint64_t longest = static_cast<uint64_t>(ours_count > theirs_count ? ours_count : theirs_count) + 1;
    size_t shown = static_cast<size_t>(std::min<uint64_t>(std::min<uint64_t>(c.size, longest), sizeof ours));
    ADD_FAILURE() << what << "\n  ours   " << ours_count << " \"" << escaped(std::string(ours, shown))
                  << "\"\n  theirs " << theirs_count << " \"" << escaped(std::string(theirs, shown)) << "\"";
    return false;
}

template <typename T>
bool agrees_with_stars(const random_case& c, const std::string& what, T value) {
    // The number of variadic arguments is fixed at compile time, so each count of '*' needs its
    // own call. make_case adds at most two, width before precision, and both precede the value.
    switch (c.stars.size()) {
    case 0: return agrees(c, what, value);
    case 1: return agrees(c, what, c.stars[0], value);
    default: return agrees(c, what, c.stars[0], c.stars[1], value);
    }
}

bool run_case(const random_case& c, const std::string& what) {
    if (c.conversion == 's')
        return agrees_with_stars(c, what, c.text.c_str());
    if (c.conversion == 'c')
        return agrees_with_stars(c, what, static_cast<int>(c.value));
    // The host's snprintf reads an argument by the type its format names, so the cast must match
    // the length modifier. hh and h share the int calls at the end, because the conversion itself
    // does the narrowing.
    bool is_signed = c.conversion == 'd' || c.conversion == 'i';
    if (c.length == "ll")
        return is_signed ? agrees_with_stars(c, what, static_cast<long long>(c.value))
                         : agrees_with_stars(c, what, static_cast<unsigned long long>(c.value));
    if (c.length == "l")
        return is_signed ? agrees_with_stars(c, what, static_cast<long>(c.value))
                         : agrees_with_stars(c, what, static_cast<unsigned long>(c.value));
    return is_signed ? agrees_with_stars(c, what, static_cast<int>(c.value))
                     : agrees_with_stars(c, what, static_cast<unsigned>(c.value));
}

// The value as the conversion sees it after narrowing, to tell whether it is 0.
uint64_t narrowed(uint64_t value, const std::string& length) {
    if (length == "hh")
        return value & 0xFF;
    if (length == "h")
        return value & 0xFFFF;
    if (length.empty())
        return value & 0xFFFFFFFF;
    return value;
}

random_case make_case(std::mt19937_64& rng) {
    // The standard fixes the sequence of mt19937_64 but not the algorithms of its distribution
    // classes; a plain modulo keeps the numbers independent of the library.
    auto below = [&](uint64_t n) { return rng() % n; };
    static const char conversions[] = "diuoxXcs";
    static const char* const literals[] = {"", "", "ab", "x=", "[", "]\n", "\xc3\xa9:", "  "};
    static const char* const texts[] = {"", "a", "hello", "\xc3\xa9t\xc3\xa9", "tab\there", "0123456789abcdef"};
    static const char* const lengths[] = {"", "", "hh", "h", "l", "ll"};

    random_case c;
    c.conversion = conversions[below(8)];
    bool number = c.conversion != 'c' && c.conversion != 's';
    bool is_signed = c.conversion == 'd' || c.conversion == 'i';
    bool alternate_ok = c.conversion == 'o' || c.conversion == 'x' || c.conversion == 'X';
    c.length = number ? lengths[below(6)] : "";

    uint64_t kind = below(4);
    // Four kinds of value: small ones, any 64 bits, the 20 largest (-1 to -20 when signed) and a
    // single set bit. The last kind narrows to 0 when the bit lies above the conversion's width,
    // as 1 << 40 does for a plain %d.
    c.value = kind == 0 ? below(20) : kind == 1 ? rng() : kind == 2 ? ~below(20) : uint64_t{1} << below(64);
    c.text = texts[below(6)];

    // '+' and ' ' only on d and i, '#' only on o, x and X, '0' only on numbers: elsewhere C
    // leaves them undefined. '#' on a zero hexadecimal value is left out: C prints no prefix.
    std::string flag_set = "-";
    if (number)
        flag_set += "0";
    if (is_signed)
        flag_set += "+ ";
    // The test uses the narrowed value because the raw one may be nonzero while the printed one is
    // 0, as with 0x100 under %#hhx.
    if (alternate_ok && !((c.conversion == 'x' || c.conversion == 'X') && narrowed(c.value, c.length) == 0))
        flag_set += "#";
    std::string directive = "%";
    for (uint64_t n = below(4); n > 0; n--)
        directive.push_back(flag_set[below(flag_set.size())]);

    // No width, a literal from 1 to 30, or a '*' from -30 to 30. The literal starts at 1 because a
    // 0 in that place would be read as a flag.
    switch (below(3)) {
    case 0: break;
    case 1: directive += std::to_string(1 + below(30)); break;
    default:
        directive += "*";
        c.stars.push_back(static_cast<int>(below(61)) - 30);
    }
    // C leaves a precision on c undefined.
    if (c.conversion != 'c') {
        // No precision, a bare dot that means 0, a literal up to 25, or a '*' from -5 to 25 whose
        // negative values count as absent.
        switch (below(4)) {
        case 0: break;
        case 1: directive += "."; break;
        case 2: directive += "." + std::to_string(below(26)); break;
        default:
            directive += ".*";
            c.stars.push_back(static_cast<int>(below(31)) - 5);
        }
    }
    directive += c.length;
    directive.push_back(c.conversion);

    c.format = std::string(literals[below(8)]) + directive + literals[below(8)];
    uint64_t size_kind = below(4);
    // A quarter of the cases get sizes 0 to 2 and a quarter 0 to 39. The rest get 300 bytes, more
    // than these widths, precisions and texts can fill, so nothing is cut there.
    c.size = size_kind == 0 ? below(3) : size_kind == 1 ? below(40) : 300;
    return c;
}

TEST(FormatBounded, AgreesWithTheHostCLibrary) {
    const uint64_t seed = 1592598564;
    std::mt19937_64 rng(seed);
    int failures = 0;
    for (int i = 0; i < 5000 && failures < 10; i++) {
        random_case c = make_case(rng);
        if (!run_case(c, describe(c, seed, i)))
            failures++;
    }
}

// ---- Randomised check of the UTF-16 cut rules against a small model ----

struct model_character {
    std::string utf8;
    // True with or without a matching low half. The precision rule asks four bytes of room in both
    // cases, although the replacement for an unpaired half takes three.
    bool starts_with_high_surrogate;
};

// A plain reading of UTF-16 into characters, written independently of the formatter.
std::vector<model_character> model_characters(const std::u16string& text) {
    std::vector<model_character> out;
    for (size_t i = 0; i < text.size() && text[i] != 0; i++) {
        uint32_t u = text[i];
        bool high = u >= 0xD800 && u <= 0xDBFF;
        uint32_t cp = u;
        // A pair joins into one code point: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600. Stepping i past the low half keeps it from being read again as unpaired.
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            cp = 0xFFFD;
        }
        std::string s;
        // Continuation bytes carry six bits each and the lead byte the rest. U+20AC takes the
        // three-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC.
        if (cp < 0x80) {
            s = {static_cast<char>(cp)};
        } else if (cp < 0x800) {
            s = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        } else if (cp < 0x10000) {
            s = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
        } else {
            s = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        }
        out.push_back({s, high});
    }
    return out;
}

TEST(FormatBounded, Utf16CutsFollowTheModel) {
    const uint64_t seed = 12648430;
    std::mt19937_64 rng(seed);
    // Holds values on both sides of the UTF-8 length steps and loose surrogate halves, which may
    // also land next to each other and form a pair. It has no 0, so the text does not end early.
    const char16_t pool[] = {'a', 'Z', 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x20AC, 0xFFFD, 0xFFFF, 0xD83D, 0xDE00, 0xDBFF, 0xDC00};
    for (int i = 0; i < 2000; i++) {
        std::u16string text;
        for (uint64_t n = rng() % 8; n > 0; n--) {
            if (rng() % 3 == 0) {
                text += u"\U0001F600";
            } else {
                text.push_back(pool[rng() % (sizeof pool / sizeof pool[0])]);
            }
        }
        std::vector<model_character> chars = model_characters(text);
        std::string full;
        for (const model_character& ch : chars)
            full += ch.utf8;

        int precision = static_cast<int>(rng() % 30) - 2;
        uint64_t limit = precision < 0 ? UINT64_MAX : static_cast<uint64_t>(precision);
        std::string expected;
        for (const model_character& ch : chars) {
            // Cannot wrap, because a character is added only after it was found to fit into the
            // room left.
            uint64_t room = limit - expected.size();
            if (ch.utf8.size() > room || (ch.starts_with_high_surrogate && room < 4))
                break;
            expected += ch.utf8;
        }
        std::string what = "seed " + std::to_string(seed) + " case " + std::to_string(i) + " precision " +
                           std::to_string(precision) + " expected \"" + escaped(expected) + "\"";
        ASSERT_EQ(formatted("%.*ls", precision, text.c_str()), expected) << what;

        // The buffer keeps the longest run of whole characters that leaves room for the NUL.
        uint64_t size = 1 + rng() % 24;
        std::string kept;
        for (const model_character& ch : chars) {
            // The buffer rule compares real lengths and makes no four-byte demand for high
            // surrogates, unlike the precision rule above; an unpaired one is kept when its three
            // bytes fit.
            if (kept.size() + ch.utf8.size() > size - 1)
                break;
            kept += ch.utf8;
        }
        char buffer[32];
        memset(buffer, '~', sizeof buffer);
        ASSERT_EQ(format_bounded(buffer, size, "%ls", text.c_str()), static_cast<int32_t>(full.size())) << what;
        // Checks the kept text and the NUL right after it. Bytes between that NUL and size are
        // left out, since some of them may be untouched.
        ASSERT_EQ(std::string(buffer, kept.size() + 1), kept + std::string(1, '\0')) << what << " size " << size;
        ASSERT_EQ(buffer[size], '~') << what << " size " << size;
    }
}

}  // namespace
