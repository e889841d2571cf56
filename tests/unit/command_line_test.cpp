/*
 * Runs the conversion of UTF-16 load options into a UTF-8 command line, and the routine that also
 * applies its options, against a simulated firmware. A test puts raw units or bytes in the loaded
 * image, calls the routine, then compares the line, the console text, the option globals and the
 * pool blocks left behind. Calls are counted from the last forget_calls, so the numbered
 * allocations and injected failures depend on calling it before the routine under test. The option
 * globals outlive a test and have to be reset as well.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmdline/command_line.h"
#include "include/options.h"
#include "include/system_table.h"
#include "tests/sim/measurement_model.h"
#include "tests/sim/sim.h"

namespace {

using bytes = std::vector<uint8_t>;

// Gives the low byte of a unit first, so U+20AC becomes 0xac, 0x20. Working on bytes lets a test
// store NULs and unpaired surrogates unchanged.
bytes little_endian(const std::u16string& units) {
    bytes result;
    for (char16_t unit : units) {
        result.push_back(uint8_t(unit));
        result.push_back(uint8_t(unit >> 8));
    }
    return result;
}

std::u16string repeated(char16_t unit, size_t count) { return std::u16string(count, unit); }

// Letters with one unit replaced at the offset.
std::u16string letters_with(size_t count, size_t offset, char16_t unit) {
    // The result keeps its length because the unit is overwritten, not inserted. The offset must
    // be below the count.
    std::u16string text = repeated(u'x', count);
    text[offset] = unit;
    return text;
}

// The cut is the length in bytes of the line that is kept, without its terminator; it differs from
// the number of UTF-16 units when the text is not ASCII.
std::string truncation(int cut) {
    return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(cut) + " bytes\r\n";
}

// These globals belong to the whole process, so a value set by one parsed line would still be
// there in the next test. The threshold of 5 differs from the 3 that "quiet" gives and the 10 that
// "efi=debug" gives, which makes either change visible.
void reset_settings() {
    log_threshold = 5;
    kaslr_disabled = 0;
    initrd_disabled = 0;
    virtual_map_disabled = 0;
    soft_reserve_disabled = 0;
    early_pci_dma_disabled = 0;
    chunked_reads_disabled = 0;
    mem_encrypt_request = 0;
}

// One input with both of its results: the converted line and the exact console text, which is
// empty when nothing may be printed.
struct conversion_case {
    const char* what;
    std::u16string units;  // the whole option buffer, terminator included when it has one
    std::string line;
    std::string message;
};

// Gives each test its own simulated firmware, with the option globals and the call record reset
// first. The helpers convert one buffer at a time and release the line, so a table of cases can
// run on the same firmware without blocks piling up.
class CommandLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_settings();
        fw.forget_calls();
    }

    // The options exactly as given: no terminator is added.
    void set_units(const std::u16string& units) { fw.set_load_options_bytes(little_endian(units)); }

    // The line made by the conversion, checked to be the only block left and exactly its
    // length and terminator in size, then released.
    std::string transcode() {
        char* line = efi_transcode_load_options(&fw.loaded_image());
        // EXPECT is used with a return by hand because the ASSERT macros return without a value
        // and so cannot stand in a function that returns a string.
        EXPECT_NE(line, nullptr);
        if (line == nullptr) return "(none)";
        // The text is copied before FreePool, since the line's memory may not be read after that.
        std::string text(line);
        check_only_the_line_is_left(line, text.size() + 1);
        fw.boot_services().FreePool(line);
        return text;
    }

    // The size must include the terminator: "abc" needs a block of 4. A larger block fails too, so
    // the conversion has to compute the length exactly. It also proves that temporary blocks, such
    // as the measurement record, were freed.
    void check_only_the_line_is_left(const char* line, uint64_t size) {
        const std::vector<sim::pool_block> left = fw.pools_left();
        // Stops here unless there is exactly one block, because the checks below read the first
        // element.
        ASSERT_EQ(left.size(), 1u) << fw.leak_report();
        EXPECT_EQ(left[0].address, line);
        EXPECT_EQ(left[0].size, size);
        EXPECT_EQ(left[0].type, EfiLoaderData);
        EXPECT_TRUE(fw.pages_left().empty());
    }

    // Taking the array by reference lets the compiler deduce its length, so a case can be added
    // without changing a count.
    template <size_t N>
    void check_conversions(const conversion_case (&cases)[N]) {
        for (const conversion_case& c : cases) {
            SCOPED_TRACE(c.what);
            // Console text accumulates, so without this a case would also see the messages of the
            // cases before it.
            fw.console.clear();
            set_units(c.units);
            EXPECT_EQ(transcode(), c.line);
            EXPECT_EQ(fw.console.text(), c.message);
        }
    }

    uint64_t allocations() const { return fw.count(sim::svc::AllocatePool); }

    sim::firmware fw;
};

TEST_F(CommandLineTest, ConversionEndsAtNulOrLineFeedAndKeepsCharactersWhole) {
    // An explicit length or an added u'\0' is needed where a NUL is part of the input, since a
    // string built from a plain literal stops at the first one. The expected bytes are split as
    // "\xbd" "a" because the letter would otherwise be read as another hex digit of the escape. An
    // unpaired surrogate followed by a letter becomes U+FFFD, three bytes, while a high surrogate
    // that is the last unit is dropped.
    const conversion_case cases[] = {
        {"terminated", std::u16string(u"nokaslr quiet") + u'\0', "nokaslr quiet", ""},
        {"line feed", u"nokaslr\nquiet", "nokaslr", ""},
        {"carriage return before the line feed", u"nokaslr\r\n", "nokaslr\r", ""},
        {"text after the NUL", std::u16string(u"ab\0cd", 5), "ab", ""},
        {"NUL first", std::u16string(u"\0nokaslr", 8), "", ""},
        {"line feed first", u"\nnokaslr", "", ""},
        {"unterminated", u"abc", "abc", ""},
        {"two bytes", u"\u00e9", "\xc3\xa9", ""},
        {"three bytes", u"\u20ac", "\xe2\x82\xac", ""},
        {"surrogate pair", u"\U0001F600", "\xf0\x9f\x98\x80", ""},
        {"lone low surrogate", std::u16string(1, char16_t(0xDE00)) + u"a", "\xef\xbf\xbd" "a", ""},
        {"high surrogate before a letter", std::u16string(1, char16_t(0xD83D)) + u"a", "\xef\xbf\xbd" "a", ""},
        {"high surrogate as the last unit", u"ab" + std::u16string(1, char16_t(0xD83D)), "ab", ""},
        {"no-break space is no end", u"a\u00a0b", "a\xc2\xa0" "b", ""},
        {"quotes stay", u"a \"b c\" d", "a \"b c\" d", ""},
    };
    check_conversions(cases);
}

TEST_F(CommandLineTest, ALineThatReaches2048BytesIsCutAtItsLastWhiteSpaceOutsideQuotes) {
    // The quote at 200 is still open when the limit is reached, so the space at 300 does not count
    // and the cut falls back to the one at 100.
    std::u16string quoted_tail = letters_with(2100, 100, u' ');
    quoted_tail[200] = u'"';
    quoted_tail[300] = u' ';  // inside the quotes, which stay open
    // Here the quote closes at 400, so the tab at 1900 is outside and becomes the cut. The quoted
    // part before it is kept whole.
    std::u16string closed_quote = letters_with(2100, 100, u' ');
    closed_quote[200] = u'"';
    closed_quote[300] = u' ';
    closed_quote[400] = u'"';
    closed_quote[1900] = u'\t';
    std::u16string all_quoted = u"\"" + letters_with(2999, 10, u' ');
    // 2045 bytes and a three-byte character make 2048, just reaching the limit. With the pair
    // below it is 2045 + 4 = 2049, passing it, and with the two-byte character 2046 + 2 = 2048. In
    // each case the whole last word goes, back to the early space.
    std::u16string euro_crossing = letters_with(2045, 10, u' ') + u"\u20ac";
    std::u16string pair_crossing = letters_with(2045, 5, u' ') + u"\U0001F600";
    std::u16string two_byte_ending = letters_with(2046, 3, u' ') + u"\u00e9";
    std::u16string no_break_space = letters_with(2100, 100, u'\u00a0');
    // The limit counts UTF-8 bytes: 1023 two-byte characters take 2046 and pass, 1024 take 2048
    // and are cut. With no usable white space the cut is at 0 and the line is empty. White space
    // at offset 2047 is itself a cut point, so the 2047 letters before it all stay. A line feed at
    // 2000 ends the line before the limit, so no error is printed.
    const conversion_case cases[] = {
        {"2047 bytes pass whole", repeated(u'x', 2047), std::string(2047, 'x'), ""},
        {"2047 bytes with a space", letters_with(2047, 1000, u' '), std::string(1000, 'x') + " " + std::string(1046, 'x'),
         ""},
        {"space at 1500", letters_with(2048, 1500, u' '), std::string(1500, 'x'), truncation(1500)},
        {"the space that reaches the limit", repeated(u'x', 2047) + u" ", std::string(2047, 'x'), truncation(2047)},
        {"exactly 2048 letters", repeated(u'x', 2048), "", truncation(0)},
        {"2100 letters", repeated(u'x', 2100), "", truncation(0)},
        {"3000 letters", repeated(u'x', 3000), "", truncation(0)},
        {"white space only inside quotes", all_quoted, "", truncation(0)},
        {"a quote opened after the last cut point", quoted_tail, std::string(100, 'x'), truncation(100)},
        {"a tab after a closed quote", closed_quote, sim::utf8(closed_quote.substr(0, 1900)), truncation(1900)},
        {"vertical tab", letters_with(2048, 700, u'\v'), std::string(700, 'x'), truncation(700)},
        {"the no-break space is no cut point", no_break_space, "", truncation(0)},
        {"1023 two-byte characters", repeated(u'\u00e9', 1023), sim::utf8(repeated(u'\u00e9', 1023)), ""},
        {"1024 two-byte characters", repeated(u'\u00e9', 1024), "", truncation(0)},
        {"three bytes crossing the limit", euro_crossing, std::string(10, 'x'), truncation(10)},
        {"a pair crossing the limit", pair_crossing, std::string(5, 'x'), truncation(5)},
        {"two bytes ending on the limit", two_byte_ending, std::string(3, 'x'), truncation(3)},
        {"a line feed before the limit", letters_with(3000, 2000, u'\n'), std::string(2000, 'x'), ""},
    };
    check_conversions(cases);
}

// The formatter writes a high surrogate only with room for a pair, so a lone one whose
// U+FFFD would end right at the line's end or at its cut is left out; the line's block, and the
// length the truncation reports, must be those of the line as written.
TEST_F(CommandLineTest, ALoneHighSurrogateAtTheLinesEndOrCutIsLeftOutOfItsLength) {
    const std::u16string high(1, char16_t(0xD83D));
    const std::u16string low(1, char16_t(0xDE00));
    const std::u16string nul(1, u'\0');
    const std::string replacement = "\xef\xbf\xbd";
    const std::u16string ten = repeated(u'x', 10);
    const std::u16string tail = repeated(u'x', 2100);
    // The reported cut shows which characters were written. Ten letters and a lone high surrogate
    // before the cut give 10, not 13, because its U+FFFD is left out. With two, the first is
    // written and the second is not: 10 + 3 = 13. A real pair gives 10 + 4 = 14. When " ab"
    // follows the surrogate it is no longer at the cut, so the result is 10 + 3 + 3 = 16. A lone
    // low surrogate is written even at the cut.
    const conversion_case cases[] = {
        {"before the NUL", u"ab" + high + nul, "ab", ""},
        {"before the line feed", u"ab" + high + u"\nquiet", "ab", ""},
        {"alone as the line", high + nul, "", ""},
        {"two before the NUL", high + high + nul, replacement, ""},
        {"two at the end of the units", high + high, "", ""},
        {"before a letter at the end", u"ab" + high + u"c", "ab" + replacement + "c", ""},
        {"before a space that ends the line", u"ab" + high + u" " + nul, "ab" + replacement + " ", ""},
        {"before the cut", ten + high + u" " + tail, std::string(10, 'x'), truncation(10)},
        {"two before the cut", ten + high + high + u" " + tail, std::string(10, 'x') + replacement, truncation(13)},
        {"a pair before the cut", ten + high + low + u" " + tail, std::string(10, 'x') + "\xf0\x9f\x98\x80",
         truncation(14)},
        {"before an earlier space", ten + high + u" ab " + tail, std::string(10, 'x') + replacement + " ab",
         truncation(16)},
        {"a low surrogate before the cut", ten + low + u" " + tail, std::string(10, 'x') + replacement, truncation(13)},
    };
    check_conversions(cases);
}

TEST_F(CommandLineTest, TheWholeRawBufferIsMeasuredBeforeTheLineIsMade) {
    auto& tpm = fw.make<sim::tcg2_model>(fw);
    tpm.install();
    // The options are bytes so that a size can be odd. Seven bytes hold three whole units, so the
    // line is "abc", yet the seventh byte must still be measured; one byte holds no unit and gives
    // an empty line.
    struct measured_case {
        const char* what;
        bytes options;
        std::string line;
    } cases[] = {
        {"text after the line feed", little_endian(std::u16string(u"nokaslr\nquiet") + u'\0'), "nokaslr"},
        {"odd size", {'a', 0, 'b', 0, 'c', 0, 'd'}, "abc"},
        {"one byte", {'a'}, ""},
    };
    for (const measured_case& c : cases) {
        SCOPED_TRACE(c.what);
        fw.forget_calls();
        fw.set_load_options_bytes(c.options);
        EXPECT_EQ(transcode(), c.line);
        ASSERT_EQ(fw.count(sim::svc::Tcg2HashLogExtendEvent), 1u);
        // Events of earlier cases stay in the model, so the one for this case is the last.
        const sim::measured_event& event = tpm.events().back();
        // The measurement must cover the firmware's own buffer in place, not a copy or the
        // converted text.
        EXPECT_EQ(event.data_address, reinterpret_cast<uintptr_t>(fw.loaded_image().LoadOptions));
        EXPECT_EQ(event.data, c.options);
        EXPECT_EQ(event.record.size(), 52u);
        EXPECT_EQ(event.record[18], 0xed) << "tagged as the load options";
        // The record is made and returned before the line's block is taken.
        EXPECT_EQ(fw.nth(sim::svc::AllocatePool, 2).arg(1), c.line.size() + 1);
    }
    EXPECT_EQ(fw.console.text(), "");
}

TEST_F(CommandLineTest, NothingIsMeasuredWithoutBothSizeAndBuffer) {
    auto& tpm = fw.make<sim::tcg2_model>(fw);
    tpm.install();
    const char16_t text[] = u"nokaslr";
    // Each case lacks the size, the buffer or both. The second points at real text, which must be
    // ignored because its size is 0; the third has a size of 16 with a null pointer, which must
    // not be read.
    struct absent_case {
        const char* what;
        void* options;
        uint32_t size;
    } cases[] = {
        {"no options", nullptr, 0},
        {"a buffer of size 0", const_cast<char16_t*>(text), 0},
        {"a size without a buffer", nullptr, 16},
    };
    for (const absent_case& c : cases) {
        SCOPED_TRACE(c.what);
        fw.forget_calls();
        fw.loaded_image().LoadOptions = c.options;
        fw.loaded_image().LoadOptionsSize = c.size;
        EXPECT_EQ(transcode(), "");
        // The measurement protocol is not even looked up, so no record is allocated and the first
        // allocation is the line itself: one byte for the terminator.
        EXPECT_EQ(fw.count(sim::svc::LocateProtocol), 0u);
        EXPECT_EQ(fw.nth(sim::svc::AllocatePool, 1).arg(1), 1u);
    }
    EXPECT_TRUE(tpm.events().empty());
}

TEST_F(CommandLineTest, AFailedMeasurementOnlyWarns) {
    auto& tpm = fw.make<sim::tcg2_model>(fw);
    tpm.install();
    fw.set_load_options(u"nokaslr");
    // The warning below shows this status as 0x8000000000000007, the device error code 7 with the
    // top bit that marks an EFI error. The call still succeeds and the options are still applied.
    fw.fail(sim::svc::Tcg2HashLogExtendEvent, 1, EFI_DEVICE_ERROR);
    char* line = nullptr;
    ASSERT_EQ(efi_obtain_command_line(&fw.loaded_image(), &line), EFI_SUCCESS);
    EXPECT_STREQ(line, "nokaslr");
    EXPECT_EQ(kaslr_disabled, 1);
    EXPECT_EQ(fw.console.text(), "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n");
    // Seven letters and the terminator make 8. The check also shows that the measurement record is
    // freed when the measurement fails.
    check_only_the_line_is_left(line, 8);
}

TEST_F(CommandLineTest, TheLineIsAppliedAndHandedToTheCaller) {
    fw.set_load_options(u"nokaslr quiet efi=novamap");
    char* line = nullptr;
    ASSERT_EQ(efi_obtain_command_line(&fw.loaded_image(), &line), EFI_SUCCESS);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "nokaslr quiet efi=novamap");
    EXPECT_EQ(kaslr_disabled, 1);
    EXPECT_EQ(log_threshold, 3);
    EXPECT_EQ(virtual_map_disabled, 1);
    // The line's block and the parser's working copy; the built-in line is not parsed.
    EXPECT_EQ(allocations(), 2u);
    EXPECT_EQ(fw.console.text(), "");
    // The line has 25 characters, and the terminator makes 26. The parser's working copy must
    // already be gone.
    check_only_the_line_is_left(line, 26);
}

TEST_F(CommandLineTest, AnEmptyLineHasTheBuiltInLineParsedAndStaysEmpty) {
    EXPECT_STREQ(fallback_command_line, "");
    // Four ways to an empty line: no units, a NUL alone, a line feed before the text, and 3000
    // letters with no cut point. In the third, "nokaslr" lies past the end of the line, so KASLR
    // must stay enabled.
    const std::u16string empty_lines[] = {u"", std::u16string(1, u'\0'), u"\nnokaslr", repeated(u'x', 3000)};
    for (const std::u16string& units : empty_lines) {
        SCOPED_TRACE(units.size());
        reset_settings();
        fw.forget_calls();
        fw.console.clear();
        set_units(units);
        // Starts as a valid address that is not a line, so the check below passes only if the
        // routine wrote the pointer.
        char* line = reinterpret_cast<char*>(&fw);
        ASSERT_EQ(efi_obtain_command_line(&fw.loaded_image(), &line), EFI_SUCCESS);
        EXPECT_STREQ(line, "");
        EXPECT_EQ(kaslr_disabled, 0);
        // The line, the working copy of the line and the working copy of the built-in line.
        ASSERT_EQ(allocations(), 3u);
        EXPECT_EQ(fw.nth(sim::svc::AllocatePool, 3).arg(1), std::strlen(fallback_command_line) + 1);
        EXPECT_EQ(fw.console.text(), units.size() == 3000 ? truncation(0) : "");
        check_only_the_line_is_left(line, 1);
        // The line belongs to the caller. Kept, it would be a second block in the next round,
        // where only one is allowed.
        fw.boot_services().FreePool(line);
    }
}

TEST_F(CommandLineTest, TheTruncationErrorComesBeforeTheOptionsTakeEffect) {
    // The space at offset 5 is the only cut point, so "quiet" is what remains and is still
    // applied.
    set_units(u"quiet " + repeated(u'x', 2100));
    char* line = nullptr;
    ASSERT_EQ(efi_obtain_command_line(&fw.loaded_image(), &line), EFI_SUCCESS);
    EXPECT_STREQ(line, "quiet");
    EXPECT_EQ(log_threshold, 3);
    EXPECT_EQ(fw.console.text(), truncation(5));
    check_only_the_line_is_left(line, 6);
}

// The allocation number counts from 1 after forget_calls. The injected status and the result are
// separate fields because the routine does not pass every status on unchanged.
struct obtain_failure {
    const char* what;
    std::u16string options;
    uint64_t failing_allocation;
    efi_status injected;
    efi_status result;
    std::string message;
};

TEST_F(CommandLineTest, FailuresPrintTheirErrorReleaseTheLineAndLeaveThePointer) {
    // The allocations come in the order line, working copy of the line, working copy of the
    // built-in line; the third happens only for an empty line. A failure of the first is reported
    // as EFI_OUT_OF_RESOURCES even when the firmware returned a device error, while the third
    // passes the device error through.
    const obtain_failure cases[] = {
        {"the line's block", u"nokaslr", 1, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"},
        {"the line's working copy", u"nokaslr", 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to parse EFI load options\r\n"},
        {"the built-in line's working copy", u"", 3, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
         "EFI stub: ERROR: Failed to parse built-in command line\r\n"},
        {"the built-in line after a cut to nothing", repeated(u'x', 2100), 3, EFI_OUT_OF_RESOURCES,
         EFI_OUT_OF_RESOURCES, truncation(0) + "EFI stub: ERROR: Failed to parse built-in command line\r\n"},
    };
    for (const obtain_failure& c : cases) {
        SCOPED_TRACE(c.what);
        reset_settings();
        fw.forget_calls();
        fw.console.clear();
        set_units(c.options);
        // Set after forget_calls, so that the allocation number is counted from the call under
        // test.
        fw.fail(sim::svc::AllocatePool, c.failing_allocation, c.injected);
        // An address used only for comparison: it must come back unchanged, which shows that a
        // failed call does not write the caller's pointer.
        char* const untouched = reinterpret_cast<char*>(&fw);
        char* line = untouched;
        EXPECT_EQ(efi_obtain_command_line(&fw.loaded_image(), &line), c.result);
        EXPECT_EQ(line, untouched);
        EXPECT_EQ(fw.console.text(), c.message);
        EXPECT_EQ(kaslr_disabled, 0) << "a failed parse applies nothing";
        // When a working copy fails, the line has already been allocated, so the routine must free
        // it itself; the caller has no pointer to it.
        EXPECT_EQ(fw.leak_report(), "");
    }
}

// Every firmware call of a measured conversion failed in turn: the routine either succeeds
// with only its line left, or fails with nothing left and the pointer unwritten. A failed
// FreePool keeps its block whatever the caller does, so it is not swept.
TEST(CommandLineSweepTest, EveryFailedCallLeavesOnlyTheLineOrNothing) {
    // A first run without failures collects the firmware calls the routine makes. Each is then
    // failed once in a run on a new firmware, set up the same way so that the call numbers still
    // match.
    std::vector<sim::failure_point> points;
    {
        sim::firmware fw;
        fw.make<sim::tcg2_model>(fw).install();
        fw.set_load_options(u"nokaslr efi=debug");
        fw.forget_calls();
        char* line = nullptr;
        ASSERT_EQ(efi_obtain_command_line(&fw.loaded_image(), &line), EFI_SUCCESS);
        points = fw.failure_points();
    }
    // Guards against a sweep that passes because it had few or no calls to fail.
    ASSERT_GE(points.size(), 5u);
    for (const sim::failure_point& point : points) {
        if (sim::same_service(point.target, sim::svc::FreePool)) continue;
        SCOPED_TRACE(std::string(point.target.name) + " #" + std::to_string(point.nth));
        sim::firmware fw;
        fw.make<sim::tcg2_model>(fw).install();
        fw.set_load_options(u"nokaslr efi=debug");
        fw.forget_calls();
        fw.fail(point, EFI_DEVICE_ERROR);
        char* const untouched = reinterpret_cast<char*>(&fw);
        char* line = untouched;
        const efi_status status = efi_obtain_command_line(&fw.loaded_image(), &line);
        // Either outcome is accepted, since some failures, such as that of the measurement, only
        // warn. The status decides which set of guarantees has to hold.
        if (status == EFI_SUCCESS) {
            ASSERT_NE(line, untouched);
            EXPECT_STREQ(line, "nokaslr efi=debug");
            EXPECT_EQ(log_threshold, 10);
            ASSERT_EQ(fw.pools_left().size(), 1u) << fw.leak_report();
            EXPECT_EQ(fw.pools_left()[0].address, line);
        } else {
            EXPECT_EQ(line, untouched);
            EXPECT_EQ(fw.leak_report(), "");
            EXPECT_NE(fw.console.text().find("ERROR: "), std::string::npos);
        }
    }
}

TEST_F(CommandLineTest, TheFileLoaderHookChangesNothing) {
    const char16_t text[] = u"initrd=a";
    const char16_t* options = text;
    // The size is in bytes with the terminator: 9 units of 2 bytes, 18. Both values are passed by
    // address, so the hook could replace them; the test requires the same pointer, the same size
    // and no firmware call.
    uint32_t size = sizeof text;
    adjust_load_options(&options, &size);
    EXPECT_EQ(options, text);
    EXPECT_EQ(size, sizeof text);
    EXPECT_TRUE(fw.calls().empty());
}

}  // namespace
