/*
 * Applies command lines to the global option variables and compares them with expected settings,
 * then exercises the word splitting, white-space skipping and list matching routines directly. The
 * fixture holds a simulated firmware that records pool calls, which lets the tests see the size of
 * the parser's working copy and its release. Options are globals that outlive a test, so the
 * fixture stores load_values before and after each one, and tests that apply several lines store
 * settings again wherever a line needs a known start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/options.h"
#include "include/options.h"
#include "tests/sim/option_settings.h"
#include "tests/sim/sim.h"

namespace {

using sim::load_values;
using sim::option_settings;
using sim::store_settings;

// The checks do not stop at the first mismatch, so one run reports all the settings that differ,
// labelled with the context.
void expect_settings(const option_settings& want, const std::string& context) {
    SCOPED_TRACE(context);
    EXPECT_EQ(log_threshold, want.log_threshold);
    EXPECT_EQ(kaslr_disabled, want.kaslr_disabled);
    EXPECT_EQ(initrd_disabled, want.initrd_disabled);
    EXPECT_EQ(virtual_map_disabled, want.virtual_map_disabled);
    EXPECT_EQ(soft_reserve_disabled, want.soft_reserve_disabled);
    EXPECT_EQ(early_pci_dma_disabled, want.early_pci_dma_disabled);
    EXPECT_EQ(chunked_reads_disabled, want.chunked_reads_disabled);
    EXPECT_EQ(mem_encrypt_request, want.mem_encrypt_request);
}

// An exactly-sized copy with its NUL, so that the sanitizer sees any access past the text.
std::vector<char> text_buffer(const std::string& s) {
    std::vector<char> text(s.begin(), s.end());
    text.push_back('\0');
    return text;
}

// Googletest builds a new fixture for each test, so fw_ starts fresh, but the option globals do
// not and are reset on both sides.
class OptionParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_settings(load_values);
        fw_.forget_calls();
    }
    void TearDown() override {
        // Runs while fw_ still exists, since TearDown comes before the fixture's destructor. This
        // way the release of the working copy is checked in all tests of the fixture, including
        // those that never mention it.
        EXPECT_EQ(fw_.leak_report(), "") << "working copy not released";
        store_settings(load_values);
    }

    // Applies the line from an exactly-sized buffer and checks that the text is not changed.
    efi_status apply(const std::string& line) {
        std::vector<char> text = text_buffer(line);
        const efi_status status = efi_apply_command_line(text.data());
        // Builds the string by length and not up to the first NUL, so a terminator written into
        // the middle of the caller's text would also be noticed.
        EXPECT_EQ(std::string(text.data(), text.size() - 1), line) << "the command line was changed";
        return status;
    }

    sim::firmware fw_;
};

// In the rows a threshold of 5 means untouched, 3 comes from "quiet" and 10 from "efi=debug".
// Words apply from left to right: "efi=nochunk efi=debug" first sets nochunk, then the second efi
// value clears it again and sets the threshold, giving {10, 0, 0, 0, 0, 0, 0, 0}. The early PCI
// DMA flag differs, changing only when a value names one of its two words.
struct option_case {
    const char* line;
    option_settings want;
};

// Columns: log_threshold, kaslr, initrd, novamap, nosoftreserve, early_pci_dma, nochunk, mem_encrypt.
const option_case option_cases[] = {
    {"", load_values},
    {"nokaslr", {5, 1, 0, 0, 0, 0, 0, 0}},
    {"quiet", {3, 0, 0, 0, 0, 0, 0, 0}},
    {"noinitrd", {5, 0, 1, 0, 0, 0, 0, 0}},
    {"nokaslr quiet noinitrd", {3, 1, 1, 0, 0, 0, 0, 0}},
    // The last of "quiet" and "efi=debug" decides the threshold.
    {"quiet efi=debug", {10, 0, 0, 0, 0, 0, 0, 0}},
    {"efi=debug quiet", {3, 0, 0, 0, 0, 0, 0, 0}},
    {"efi=debug efi=novamap", {10, 0, 0, 1, 0, 0, 0, 0}},
    // Every efi value reassigns nosoftreserve and nochunk; novamap is never cleared.
    {"efi=nosoftreserve efi=novamap", {5, 0, 0, 1, 0, 0, 0, 0}},
    {"efi=novamap efi=nochunk", {5, 0, 0, 1, 0, 0, 1, 0}},
    {"efi=nochunk,nosoftreserve", {5, 0, 0, 0, 1, 0, 1, 0}},
    {"efi=nochunk efi=debug", {10, 0, 0, 0, 0, 0, 0, 0}},
    {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {5, 0, 0, 0, 0, 0, 0, 0}},
    {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma", {5, 0, 0, 0, 0, 1, 0, 0}},
    {"efi=disable_early_pci_dma efi=debug", {10, 0, 0, 0, 0, 1, 0, 0}},
    {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {5, 0, 0, 0, 0, 0, 0, 0}},
    {"mem_encrypt=on", {5, 0, 0, 0, 0, 0, 0, 1}},
    {"mem_encrypt=off", {5, 0, 0, 0, 0, 0, 0, -1}},
    {"mem_encrypt=off,on", {5, 0, 0, 0, 0, 0, 0, 1}},
    {"mem_encrypt=on mem_encrypt=off", {5, 0, 0, 0, 0, 0, 0, -1}},
    {"mem_encrypt=on mem_encrypt=auto", {5, 0, 0, 0, 0, 0, 0, 1}},
    {"mem_encrypt=onx", load_values},
    {"mem_encrypt=ON", load_values},
    // Options that need a value are passed over without one.
    {"efi", load_values},
    {"mem_encrypt", load_values},
    {"video", load_values},
    {"efi mem_encrypt video quiet", {3, 0, 0, 0, 0, 0, 0, 0}},
    // A value on an option that needs none is ignored.
    {"nokaslr=0", {5, 1, 0, 0, 0, 0, 0, 0}},
    {"quiet=off", {3, 0, 0, 0, 0, 0, 0, 0}},
    // Case counts.
    {"NOKASLR Quiet efi=DEBUG Efi=novamap", load_values},
    // "--" ends the options, also quoted; with a value it is an ordinary unknown word.
    {"nokaslr -- quiet", {5, 1, 0, 0, 0, 0, 0, 0}},
    {"-- nokaslr", load_values},
    {"\"--\" nokaslr", load_values},
    {"--=x quiet", {3, 0, 0, 0, 0, 0, 0, 0}},
    {"--- quiet", {3, 0, 0, 0, 0, 0, 0, 0}},
    {"=quiet", load_values},
    // List entries.
    {"efi=novamap,debug", {10, 0, 0, 1, 0, 0, 0, 0}},
    {"efi=novamap,,debug", {10, 0, 0, 1, 0, 0, 0, 0}},
    {"efi=,debug", {10, 0, 0, 0, 0, 0, 0, 0}},
    {"efi=debugx", load_values},
    {"efi=novamap, debug", {5, 0, 0, 1, 0, 0, 0, 0}},
    {"efi=\"novamap, debug\"", {5, 0, 0, 1, 0, 0, 0, 0}},
    // Quoting.
    {"\"nokaslr\"", {5, 1, 0, 0, 0, 0, 0, 0}},
    {"\"\" quiet", {3, 0, 0, 0, 0, 0, 0, 0}},
    {"\"efi=novamap debug\"", load_values},
    {"\"efi=novamap,debug\"", {10, 0, 0, 1, 0, 0, 0, 0}},
    {"\"quiet nokaslr\"", load_values},
    // Separators: the seven white-space bytes, 0xa0 also inside a UTF-8 character.
    {" \t\n\v\f\r\xa0nokaslr\t\n\v\f\r\xa0 quiet\r\n", {3, 1, 0, 0, 0, 0, 0, 0}},
    {"x\xc3\xa0nokaslr", {5, 1, 0, 0, 0, 0, 0, 0}},
    {"nokaslr\x85quiet", load_values},
    // Values of "video" are handed to the graphics set-up, not to these settings.
    {"video=efifb:auto", load_values},
    {"video=efifb: video=vesafb:auto video=EFIFB:auto video=efifb", load_values},
    {"unknown=1 nokaslrx xnokaslr", load_values},
};

TEST_F(OptionParserTest, OptionTable) {
    for (const option_case& c : option_cases) {
        // Options accumulate across calls, so without this a flag set by one row would show up in
        // the next.
        store_settings(load_values);
        EXPECT_EQ(apply(c.line), EFI_SUCCESS) << c.line;
        expect_settings(c.want, c.line);
    }
}

TEST_F(OptionParserTest, EmptyEfiValueReassignsOnlyItsTwoFlags) {
    // Threshold 7 is a value that neither "quiet" nor "efi=debug" produces, and the flags start
    // set, so both an unwanted assignment and an unwanted clearing are visible.
    const option_settings preset = {7, 1, 1, 1, 1, 1, 1, -1};
    store_settings(preset);
    EXPECT_EQ(apply("efi="), EFI_SUCCESS);
    option_settings want = preset;
    want.soft_reserve_disabled = 0;
    want.chunked_reads_disabled = 0;
    expect_settings(want, "efi=");

    // Without "=" the option has no value at all, which differs from an empty one: it is passed
    // over and even the two flags keep their preset.
    store_settings(preset);
    EXPECT_EQ(apply("efi"), EFI_SUCCESS);
    expect_settings(preset, "efi without a value");
}

TEST_F(OptionParserTest, NoDisableEarlyPciDmaAloneClears) {
    // Starts from a set flag, so the clearing is shown to come from the word itself and not from
    // an earlier option on the line.
    early_pci_dma_disabled = 1;
    EXPECT_EQ(apply("efi=no_disable_early_pci_dma"), EFI_SUCCESS);
    EXPECT_EQ(early_pci_dma_disabled, 0);
    // An efi list that names neither word leaves it.
    early_pci_dma_disabled = 1;
    EXPECT_EQ(apply("efi=novamap"), EFI_SUCCESS);
    EXPECT_EQ(early_pci_dma_disabled, 1);
}

TEST_F(OptionParserTest, NullLineAppliesNothingAndAllocatesNothing) {
    EXPECT_EQ(efi_apply_command_line(nullptr), EFI_SUCCESS);
    // A null line differs from an empty one here: "" still gets a working copy, of one byte.
    EXPECT_EQ(fw_.count(sim::svc::AllocatePool), 0u);
    expect_settings(load_values, "NULL");
}

TEST_F(OptionParserTest, WorkingCopyIsLoaderDataOfLengthPlusOneAndReleased) {
    const char* lines[] = {"", " \t ", "nokaslr quiet"};
    for (const char* line : lines) {
        // The counts and the nth() lookups below are meant for this line's calls alone.
        fw_.forget_calls();
        EXPECT_EQ(apply(line), EFI_SUCCESS);
        // Ends the test if there is no single allocation, since nth() needs the record to exist.
        ASSERT_EQ(fw_.count(sim::svc::AllocatePool), 1u) << line;
        const sim::call_record& allocation = fw_.nth(sim::svc::AllocatePool, 1);
        EXPECT_EQ(allocation.arg(0), uint64_t{EfiLoaderData}) << line;
        // The extra byte is for the terminator: "nokaslr quiet" has 13 characters, so 14 bytes are
        // requested.
        EXPECT_EQ(allocation.arg(1), std::string(line).size() + 1) << line;
        ASSERT_EQ(fw_.count(sim::svc::FreePool), 1u) << line;
        // The address released must be the one that AllocatePool handed out.
        EXPECT_EQ(fw_.nth(sim::svc::FreePool, 1).arg(0), allocation.outputs.at(0)) << line;
    }
}

TEST_F(OptionParserTest, FailedAllocationReturnsItsStatusAndAppliesNothing) {
    fw_.fail(sim::svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(apply("quiet nokaslr efi=novamap"), EFI_OUT_OF_RESOURCES);
    // Nothing was obtained, so nothing may be released.
    EXPECT_EQ(fw_.count(sim::svc::FreePool), 0u);
    expect_settings(load_values, "failed allocation");
}

// The limit counts text bytes without the terminator. 2040 spaces plus the 7 letters of "nokaslr"
// make exactly 2047, and the allocation is 2047 + 1 = 2048 bytes. With 2041 spaces the final "r"
// lies at offset 2047 and is dropped.
TEST_F(OptionParserTest, OnlyTheFirst2047BytesAreParsed) {
    // A word that reaches byte 2047 exactly is whole.
    EXPECT_EQ(apply(std::string(2040, ' ') + "nokaslr"), EFI_SUCCESS);
    EXPECT_EQ(kaslr_disabled, 1);
    EXPECT_EQ(fw_.calls_of(sim::svc::AllocatePool).back()->arg(1), 2048u);

    // One byte later the word is cut to "nokasl", and nothing after it is seen.
    store_settings(load_values);
    EXPECT_EQ(apply(std::string(2041, ' ') + "nokaslr quiet"), EFI_SUCCESS);
    expect_settings(load_values, "word cut at byte 2047");
    EXPECT_EQ(fw_.calls_of(sim::svc::AllocatePool).back()->arg(1), 2048u);

    store_settings(load_values);
    // "quiet" starts at offset 3001, so the parser sees a single unknown word of 2047 letters.
    EXPECT_EQ(apply(std::string(3000, 'x') + " quiet"), EFI_SUCCESS);
    expect_settings(load_values, "options beyond byte 2047");
}

TEST_F(OptionParserTest, SoftReservedMemoryIsAvoidedUntilNosoftreserve) {
    EXPECT_TRUE(should_avoid_soft_reserved());
    EXPECT_EQ(apply("efi=nosoftreserve"), EFI_SUCCESS);
    EXPECT_FALSE(should_avoid_soft_reserved());
    // An efi value that does not name nosoftreserve reassigns the flag to 0, so "efi=debug" brings
    // the avoidance back.
    EXPECT_EQ(apply("efi=debug"), EFI_SUCCESS);
    EXPECT_TRUE(should_avoid_soft_reserved());
}

// The lexing routines, each on an exactly-sized buffer.

struct split_case {
    // The input text, which may hold more than one word.
    std::string word;
    std::string name;
    const char* value;  // NULL: the word has no value
    std::string rest;   // the text at the returned address
};

// A quote that opens the word covers name and value together: "a=b c" in quotes gives name a and
// value b c. A quote that opens the value is dropped, and its partner only when it ends the word,
// so a="b"c gives b"c. Quotes elsewhere stay in the text but still protect spaces. A leading "="
// belongs to the name. Some literals are split, as in "\xa0" "b", because b and c are hex digits
// and would join the escape.
const split_case split_cases[] = {
    {"nokaslr", "nokaslr", nullptr, ""},
    {"nokaslr quiet", "nokaslr", nullptr, "quiet"},
    {"a   \t b", "a", nullptr, "b"},
    {"a b ", "a", nullptr, "b "},
    {"a=b", "a", "b", ""},
    {"a=", "a", "", ""},
    {"a==b", "a", "=b", ""},
    {"=quiet", "=quiet", nullptr, ""},
    {"a=\"b c\" d", "a", "b c", "d"},
    {"a=\"b\"c", "a", "b\"c", ""},
    {"a=b\"c d\"", "a", "b\"c d\"", ""},
    {"a=\"", "a", "", ""},
    {"\"nokaslr\"", "nokaslr", nullptr, ""},
    {"\"a=b c\" d", "a", "b c", "d"},
    {"\"=x\"", "=x", nullptr, ""},
    {"\"a=\"", "a", "", ""},
    {"\"\"", "", nullptr, ""},
    {"\"\" x", "", nullptr, "x"},
    {"\"", "", nullptr, ""},
    {"\"a b", "a b", nullptr, ""},
    {"\"a b\" c", "a b", nullptr, "c"},
    {"a\"b c\"d e", "a\"b c\"d", nullptr, "e"},
    {"a\tb", "a", nullptr, "b"},
    {"a\nb", "a", nullptr, "b"},
    {"a\vb", "a", nullptr, "b"},
    {"a\fb", "a", nullptr, "b"},
    {"a\rb", "a", nullptr, "b"},
    {"a\xa0" "b", "a", nullptr, "b"},
    {"x\xc3\xa0nokaslr", "x\xc3", nullptr, "nokaslr"},
    {"a\x85" "b", "a\x85" "b", nullptr, ""},
    {"a=\"b\xa0" "c\"", "a", "b\xa0" "c", ""},
};

TEST(SplitNextParam, Words) {
    for (const split_case& c : split_cases) {
        SCOPED_TRACE(c.word);
        std::vector<char> text = text_buffer(c.word);
        char* name = nullptr;
        // A non-null start value proves that a word without a value gets null written, and was not
        // just left alone.
        char* value = reinterpret_cast<char*>(1);
        char* rest = split_next_param(text.data(), &name, &value);
        // Must hold before a string is built from the pointer.
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name), c.name);
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(std::string(value), c.value);
        }
        // The returned address has to stay inside the buffer. Its highest legal position is the
        // NUL at text.size() - 1, which is where the last word leads, and reading the rest there
        // gives "".
        ASSERT_GE(rest, text.data());
        ASSERT_LT(rest, text.data() + text.size());
        EXPECT_EQ(std::string(rest), c.rest);
    }
}

TEST(SplitNextParam, WalksEveryWordOfALine) {
    // The line mixes a plain value, a quoted word with a space, a double separator and a quoted
    // last word.
    std::vector<char> text = text_buffer("a=1 \"b=2 3\"  c \"d\"");
    std::vector<std::string> words;
    // White space is skipped by hand only at the start of the line. After that each split returns
    // the start of the next word, or the NUL that ends the loop.
    for (char* cursor = skip_whitespace(text.data()); *cursor != '\0';) {
        char* name;
        char* value;
        cursor = split_next_param(cursor, &name, &value);
        // The "(none)" mark keeps a missing value apart from an empty one, which would appear as
        // nothing after the bar.
        words.push_back(std::string(name) + "|" + (value ? value : "(none)"));
    }
    EXPECT_EQ(words, (std::vector<std::string>{"a|1", "b|2 3", "c|(none)", "d|(none)"}));
}

// 0xa0 counts as white space, while 0x85 and control bytes such as 0x01 do not. The NUL stops the
// scan too: three spaces give offset 3.
TEST(SkipWhitespace, StopsAtTheFirstOtherByte) {
    struct {
        std::string text;
        size_t stop;
    } cases[] = {
        {"", 0},
        {"x", 0},
        {" \t\n\v\f\r\xa0x", 7},
        {"   ", 3},
        {"  \x85", 2},
        {" \x01", 1},
    };
    for (auto& c : cases) {
        std::vector<char> text = text_buffer(c.text);
        EXPECT_EQ(skip_whitespace(text.data()) - text.data(), static_cast<ptrdiff_t>(c.stop)) << c.text;
    }
}

TEST(MatchListEntry, WholeEntriesOnly) {
    // An entry must equal the word over its full length, between commas or the ends of the list.
    // "debu,g" must not match by running across the comma. The last row matters to the parser: the
    // word is the tail of its own negation, and a plain substring search would find it there. An
    // empty word does not match an empty list.
    struct {
        const char* list;
        const char* word;
        bool want;
    } cases[] = {
        {"", "debug", false},
        {"", "", false},
        {"debug", "debug", true},
        {"novamap,debug", "debug", true},
        {"debug,novamap", "debug", true},
        {"a,debug,b", "debug", true},
        {"debug,", "debug", true},
        {"novamap,,debug", "debug", true},
        {",debug", "debug", true},
        {"debugx", "debug", false},
        {"debu", "debug", false},
        {"debu,g", "debug", false},
        {"xdebug", "debug", false},
        {" debug", "debug", false},
        {"debug ", "debug", false},
        {"DEBUG", "debug", false},
        {"\"debug\"", "debug", false},
        {",,", "debug", false},
        {"no_disable_early_pci_dma", "disable_early_pci_dma", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(match_list_entry(c.list, c.word), c.want) << '"' << c.list << "\" holds \"" << c.word << '"';
}

}  // namespace
