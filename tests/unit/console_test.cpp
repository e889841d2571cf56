/*
 * Runs the console functions on simulated firmware and compares what they hand to OutputString,
 * mostly piece by piece, with expected UTF-16 text. Calls to efi_log are checked for level
 * filtering, prefix, truncation and return value; direct calls to the UTF-8 writer are checked for
 * splitting, line feeds and decoding. The fixture's firmware object records every write, including
 * failed ones, and is new for each test. Within one test the records pile up, so the loops over
 * case tables clear the console before each case.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/message_levels.h"
#include "include/options.h"
#include "tests/sim/sim.h"

namespace {

using pieces = std::vector<std::u16string>;

class ConsoleTest : public ::testing::Test {
  protected:
    // Every firmware call the console made was an OutputString: it allocates nothing.
    void expect_only_output_calls() {
        // The loop also passes when no call was made at all, so callers first compare the pieces
        // written.
        for (const sim::call_record& call : fw.calls()) EXPECT_STREQ(call.name, sim::svc::OutputString.name);
    }

    sim::firmware fw;
};

TEST_F(ConsoleTest, ErrorMessageWritesPrefixThenText) {
    int32_t result = efi_log(message_level_error "ERROR: Failed to read file\n");

    // The result counts the formatted text alone, 26 characters and the line feed. The level
    // marker, the prefix and the carriage return added on output are left out.
    EXPECT_EQ(result, 27);
    EXPECT_EQ(fw.console.pieces(), (pieces{u"EFI stub: ", u"ERROR: Failed to read file\r\n"}));
    expect_only_output_calls();
}

struct level_case {
    const char* format;
    // A marked message is shown when its level is below this number: level 5 is dropped at 5 and
    // printed at 10. Plain text has no level and is printed even at 0.
    int32_t threshold;
    const char* shown;  // nullptr: filtered out
};

// Marker and digit are separate literals because a hex escape swallows all hex digits that follow
// it; "\x015" would be a single escape.
const level_case level_cases[] = {
    {message_level_info "info\n", 5, nullptr},
    {message_level_info "info\n", 10, "EFI stub: info\r\n"},
    {"\x01" "5" "five\n", 5, nullptr},
    {"\x01" "5" "five\n", 10, "EFI stub: five\r\n"},
    {message_level_warning "WARNING: w\n", 5, "EFI stub: WARNING: w\r\n"},
    {message_level_warning "WARNING: w\n", 3, nullptr},
    {message_level_error "ERROR: e\n", 3, nullptr},
    {message_level_error "ERROR: e\n", 5, "EFI stub: ERROR: e\r\n"},
    {"\x01" "2" "two\n", 3, "EFI stub: two\r\n"},
    {"\x01" "0" "zero\n", 3, "EFI stub: zero\r\n"},
    {"\x01" "7" "seven\n", 10, "EFI stub: seven\r\n"},
    {message_level_continue "more\n", 3, "more\r\n"},
    {message_level_continue "more\n", 5, "more\r\n"},
    {message_level_continue "more\n", 10, "more\r\n"},
    {"plain\n", 3, "plain\r\n"},
    {"plain\n", 10, "plain\r\n"},
    {"plain\n", 0, "plain\r\n"},
};

TEST_F(ConsoleTest, LevelFilterAndPrefix) {
    for (const level_case& c : level_cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format + (c.format[0] == 1 ? 2 : 0)
                                        << " threshold " << c.threshold);
        fw.console.clear();
        log_threshold = c.threshold;
        int32_t result = efi_log(c.format);
        if (c.shown == nullptr) {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(fw.console.writes().empty());
            continue;
        }
        // The marker is two bytes, 0x01 and the level character, and is not part of the result: a
        // shown "info\n" gives 5.
        std::string body = c.format[0] == 1 ? c.format + 2 : c.format;
        EXPECT_EQ(result, int32_t(body.size()));
        EXPECT_EQ(fw.console.text(), c.shown);
        // The prefix is a console write of its own.
        bool prefixed = std::string(c.shown).rfind("EFI stub: ", 0) == 0;
        // This must be fatal, since piece 0 is indexed next. Continued and plain text get no
        // prefix and so make one write.
        ASSERT_EQ(fw.console.writes().size(), prefixed ? 2u : 1u);
        if (prefixed) EXPECT_EQ(fw.console.pieces()[0], u"EFI stub: ");
    }
}

// The level has to be checked before any formatting: a filtered message returns 0 with its
// arguments unread and no firmware call made.
TEST_F(ConsoleTest, FilteredMessageReadsNoArgument) {
    // Reading this argument as a string would fault.
    EXPECT_EQ(efi_log(message_level_info "%s\n", reinterpret_cast<const char*>(1)), 0);
    EXPECT_TRUE(fw.calls().empty());
}

struct marker_case {
    const char* format;
    std::u16string shown;
    int32_t result;
};

// 0x01 followed by 8, 9, a capital C or the end of the string is ordinary text. It is printed
// without a prefix, and the 0x01 counts towards the result.
TEST_F(ConsoleTest, BytesThatStartNoMarkerStayInTheText) {
    const marker_case cases[] = {
        {"\x01" "9" "x", {u'\x01', u'9', u'x'}, 3},
        {"\x01" "8", {u'\x01', u'8'}, 2},
        {"\x01" "C" "x", {u'\x01', u'C', u'x'}, 3},
        {"\x01", {u'\x01'}, 1},
    };
    for (const marker_case& c : cases) {
        // Skips the unprintable 0x01; for the last case this leaves an empty string.
        SCOPED_TRACE(c.format + 1);
        fw.console.clear();
        EXPECT_EQ(efi_log(c.format), c.result);
        EXPECT_EQ(fw.console.pieces(), pieces{c.shown});
    }
}

// The prefix depends on the marker alone, not on there being text. Empty text causes no write, so
// a bare continue marker leaves the console untouched.
TEST_F(ConsoleTest, MarkerWithoutTextWritesOnlyThePrefix) {
    EXPECT_EQ(efi_log(message_level_error), 0);
    EXPECT_EQ(fw.console.pieces(), pieces{u"EFI stub: "});

    fw.console.clear();
    EXPECT_EQ(efi_log(message_level_continue), 0);
    EXPECT_TRUE(fw.console.writes().empty());
}

// 255 bytes is the longest text that is kept whole; the next test goes one byte further.
TEST_F(ConsoleTest, TextOf255BytesIsPrintedWhole) {
    std::string text(255, 'a');
    EXPECT_EQ(efi_log("%s", text.c_str()), 255);
    EXPECT_EQ(fw.console.text(), text);
}

TEST_F(ConsoleTest, TextOf256BytesIsCutAndNoticed) {
    std::string text(256, 'a');
    EXPECT_EQ(efi_log(message_level_error "%s", text.c_str()), -1);

    std::u16string cut(255, u'a');
    // The 255 units that are kept go out as 126, 126 and 3, and the notice follows as a write of
    // its own.
    EXPECT_EQ(fw.console.pieces(), (pieces{u"EFI stub: ", cut.substr(0, 126), cut.substr(126, 126), cut.substr(252),
                                           u"[Message truncated]\r\n"}));
    expect_only_output_calls();
}

TEST_F(ConsoleTest, CutInsideACharacterShowsItsLeadByte) {
    // 254 bytes and a two-byte character: the cut keeps only its lead byte.
    std::string text = std::string(254, 'a') + "\xC3\xA9";
    EXPECT_EQ(efi_log("%s", text.c_str()), -1);
    // The lone 0xC3 is now invalid UTF-8, so it comes out as the single unit U+00C3, by the same
    // rule the decode tests check.
    EXPECT_EQ(fw.console.text16(), std::u16string(254, u'a') + u'\u00C3' + u"[Message truncated]\r\n");
}

TEST_F(ConsoleTest, NulFromTheFormatterEndsTheConsoleText) {
    // The formatter counts the NUL and what follows it, a b NUL c d LF, hence 6, while the console
    // writer stops at the NUL.
    EXPECT_EQ(efi_log("ab%ccd\n", 0), 6);
    EXPECT_EQ(fw.console.text(), "ab");
}

TEST_F(ConsoleTest, ArgumentsAreFormatted) {
    // 16 characters up to and including "0x", 16 hex digits, 4 for " in ", 4 for "load" and the
    // line feed make 41.
    EXPECT_EQ(efi_log(message_level_error "ERROR: status 0x%lx in %s\n", 0x800000000000000eul, "load"), 41);
    EXPECT_EQ(fw.console.text(), "EFI stub: ERROR: status 0x800000000000000e in load\r\n");
}

struct split_case {
    std::string input;
    std::vector<size_t> sizes;
};

// A piece is closed after the character that brings it to 126 units or more. A line feed (CR LF)
// or a surrogate pair adds two units and is never split, so 125 units plus one of these give a
// piece of 127. Text ending exactly on the limit causes no empty write.
TEST_F(ConsoleTest, WriterFlushesAt126Units) {
    const split_case cases[] = {
        {"", {}},
        {std::string(126, 'x'), {126}},
        {std::string(127, 'x'), {126, 1}},
        {std::string(130, 'x'), {126, 4}},
        {std::string(252, 'x'), {126, 126}},
        {std::string(125, 'x') + "\n", {127}},
        {std::string(124, 'x') + "\ny", {126, 1}},
        {std::string(125, 'x') + "\xF0\x9F\x98\x80" "y", {127, 1}},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.input.size());
        fw.console.clear();
        efi_write_console_utf8(c.input.c_str());
        std::vector<size_t> sizes;
        for (const std::u16string& piece : fw.console.pieces()) sizes.push_back(piece.size());
        EXPECT_EQ(sizes, c.sizes);
    }
    // The last case's first call ends in a whole surrogate pair.
    EXPECT_EQ(fw.console.pieces()[0].substr(125), u"\U0001F600");
}

// An existing carriage return is not recognised: "\r\n" becomes "\r\r\n".
TEST_F(ConsoleTest, CarriageReturnGoesBeforeEveryLineFeed) {
    efi_write_console_utf8("a\nb\r\n\n");
    EXPECT_EQ(fw.console.pieces(), pieces{u"a\r\nb\r\r\n\r\n"});
}

struct decode_case {
    const char* input;
    std::u16string units;
};

class DecodeTest : public ConsoleTest {
  protected:
    // Each input must decode to fewer than 126 units, because the whole result is expected in one
    // piece.
    template <size_t N>
    void expect_decoded(const decode_case (&cases)[N]) {
        for (const decode_case& c : cases) {
            SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
            fw.console.clear();
            efi_write_console_utf8(c.input);
            EXPECT_EQ(fw.console.pieces(), pieces{c.units});
        }
    }
};

// Covers stray and missing continuation bytes, overlong forms, an encoded surrogate and a value
// above U+10FFFF. Decoding resumes right after each bad byte, so a following "A" survives and a
// following line feed still gets its carriage return.
TEST_F(DecodeTest, InvalidUtf8PassesEachBadByteAsOneUnit) {
    const decode_case cases[] = {
        {"\xC3\x41", {0xC3, u'A'}},
        {"\xC3", {0xC3}},
        {"\xC0\xAF", {0xC0, 0xAF}},
        {"\xE0\x80\xAF", {0xE0, 0x80, 0xAF}},
        {"\xED\xA0\x80", {0xED, 0xA0, 0x80}},
        {"\xF4\x90\x80\x80", {0xF4, 0x90, 0x80, 0x80}},
        {"\xFF", {0xFF}},
        {"\x80\xBF", {0x80, 0xBF}},
        {"\xF8\x88\x80\x80\x80", {0xF8, 0x88, 0x80, 0x80, 0x80}},
        {"\xE2\x82" "A", {0xE2, 0x82, u'A'}},
        {"\xF0\x9F\x98", {0xF0, 0x9F, 0x98}},
        {"\xC3\n", {0xC3, u'\r', u'\n'}},
    };
    expect_decoded(cases);
}

// The inputs sit mostly at the edges of each sequence length. For U+1F600, subtracting 0x10000
// leaves 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
TEST_F(DecodeTest, ValidUtf8BecomesUnitsAndSurrogatePairs) {
    const decode_case cases[] = {
        {"\x7F", {0x7F}},
        {"\xC2\x80", {0x80}},
        {"\xC3\xA9", {0xE9}},
        {"\xDF\xBF", {0x7FF}},
        {"\xE0\xA0\x80", {0x800}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xEF\xBF\xBF", {0xFFFF}},
        {"\xF0\x90\x80\x80", {0xD800, 0xDC00}},
        {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        {"\xF0\x9D\xA0\x80", {0xD836, 0xDC00}},
        {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
    };
    expect_decoded(cases);
}

TEST_F(ConsoleTest, FailingOutputStringIsIgnored) {
    // The first OutputString call is the prefix. Its failure must neither stop the message text
    // nor change the result.
    fw.fail(sim::svc::OutputString, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_log(message_level_error "ERROR: Failed to read file\n"), 27);

    ASSERT_EQ(fw.console.writes().size(), 2u);
    EXPECT_EQ(fw.console.writes()[0].status, EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.console.text(), "ERROR: Failed to read file\r\n");
}

TEST_F(ConsoleTest, WriterGoesOnWhenEveryOutputFails) {
    fw.console.output_status = EFI_DEVICE_ERROR;
    efi_write_console_utf8(std::string(130, 'x').c_str());
    // pieces() lists attempted writes, failed ones included, whereas text() holds only what
    // succeeded.
    EXPECT_EQ(fw.console.pieces(), (pieces{std::u16string(126, u'x'), std::u16string(4, u'x')}));
    EXPECT_EQ(fw.console.text(), "");
}

// Unlike the UTF-8 writer, this function adds no carriage return, does not split 300 units, and
// hands the firmware's status back.
TEST_F(ConsoleTest, Utf16TextIsPassedUnchangedWithItsStatus) {
    EXPECT_EQ(efi_write_console_utf16(u"a\nb\u00E9"), EFI_SUCCESS);
    EXPECT_EQ(fw.console.pieces(), pieces{u"a\nb\u00E9"});

    std::u16string long_text(300, u'z');
    // The count includes the successful call above, so the long text is the second one.
    fw.fail(sim::svc::OutputString, 2, EFI_UNSUPPORTED);
    EXPECT_EQ(efi_write_console_utf16(long_text.c_str()), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console.pieces().back(), long_text);
}

}  // namespace
