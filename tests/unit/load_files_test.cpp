// The file options: scanning the raw load options, the device-path road and the image's own
// volume, the joined block of pages, and every failure leaving nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "include/options.h"
#include "include/system_table.h"
#include "inputs/load_files.h"
#include "memory/memory.h"
#include "tests/sim/device_path_model.h"
#include "tests/sim/device_path_text_model.h"
#include "tests/sim/file_system_model.h"
#include "tests/sim/sim.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace std::string_literals;

// The tests write sizes in these units, so 64 * KiB is one granule: the step in which the block of
// loaded files grows.
constexpr uint64_t KiB = 1024;
constexpr uint64_t all_ones = ~0ull;
// Both result variables start with this pattern, so a test can tell "nothing was stored" from a
// stored zero. A failed load must leave it in place; a load that finds no bytes must replace it
// with 0.
constexpr uint64_t untouched = 0x5a5a5a5a5a5a5a5aull;
// Sixteen 4 KiB UEFI pages make one 64 KiB granule, and the page counts below are multiples of it.
constexpr uint64_t granule_pages = 16;

// The bytes depend on position and seed, so a shifted, swapped or repeated piece shows up in a
// comparison. i * 7 alone repeats after 256 bytes; adding i >> 12 changes the run in each 4 KiB
// page. With seed 1, byte 0 is 1 and byte 4096 is 2, so two pages in the wrong order cannot
// compare equal.
bytes pattern(uint64_t size, uint8_t seed) {
    bytes result(size);
    for (uint64_t i = 0; i < size; i++) result[i] = uint8_t(i * 7 + seed + (i >> 12));
    return result;
}

bytes utf16_bytes(std::u16string_view units) { return sim::utf16_le_bytes(units); }

// Tests compare the whole console text with this line, so a second message, a missing one or a
// different line ending fails them too.
std::string error_line(const std::string& text) { return "EFI stub: ERROR: " + text + "\r\n"; }

struct load_result {
    efi_status status = EFI_SUCCESS;
    efi_physical_address address = untouched;
    uint64_t size = untouched;
};

// The image's own volume, and the names opened on it.
class LoadFilesTest : public ::testing::Test {
  protected:
    // The cache is a global that outlives the simulated firmware of one test. Left set, it would
    // point into a model that is gone and would hide the protocol lookup the next test counts, so
    // it is cleared here and again in TearDown.
    void SetUp() override {
        device_path_from_text_cache = nullptr;
        fw.loaded_image().DeviceHandle = image_volume.install();
    }
    void TearDown() override { device_path_from_text_cache = nullptr; }

    // The units as they are, with no terminator added.
    void set_options(std::u16string_view units) { fw.set_load_options_bytes(utf16_bytes(units)); }

    // The option name travels as a pointer and a length in bytes, two per unit: u"initrd=" has 7
    // units and gives 14. With the default limits the soft one is not below the hard one, so a
    // block is asked for once, with no second try.
    load_result load(std::u16string_view option = u"initrd=", uint64_t soft = all_ones, uint64_t hard = all_ones) {
        load_result result;
        result.status = efi_load_option_files(&fw.loaded_image(), option.data(), int32_t(2 * option.size()), soft,
                                              hard, &result.address, &result.size);
        return result;
    }

    // Reads memory at the stored address, so it may be called only after a successful load. After
    // a failure the address is still the untouched pattern.
    static bytes block_bytes(const load_result& result) {
        const uint8_t* at = reinterpret_cast<const uint8_t*>(result.address);
        return bytes(at, at + result.size);
    }

    static std::vector<std::u16string> names(const sim::file_system_model& volume) {
        std::vector<std::u16string> opened;
        for (const sim::open_request& request : volume.open_requests()) opened.push_back(request.name);
        return opened;
    }

    // The block is the caller's: given back, nothing of the load may be left.
    void release_and_expect_nothing_left(const load_result& result) {
        // EFI_NOT_READY stores address 0 and takes no block, so only a successful load has pages
        // to return. The size goes in as the byte count the load gave, not as a rounded one.
        if (result.status == EFI_SUCCESS) efi_release_pages(result.size, result.address);
        EXPECT_EQ(fw.leak_report(), "");
        EXPECT_TRUE(image_volume.open_handles().empty());
    }

    // For real failures, as opposed to EFI_NOT_READY, which stores zeros. The results must be as
    // they were before the call, and no page, pool block or open file may remain, even when
    // earlier files were already loaded.
    void expect_failed_without_trace(const load_result& result, efi_status status) {
        EXPECT_EQ(result.status, status);
        EXPECT_EQ(result.address, untouched);
        EXPECT_EQ(result.size, untouched);
        EXPECT_EQ(fw.leak_report(), "");
        EXPECT_TRUE(image_volume.open_handles().empty());
    }

    // Must stay above image_volume: members are built in order of declaration, and the next
    // initializer already calls fw.make.
    sim::firmware fw;
    sim::file_system_model& image_volume = fw.make<sim::file_system_model>(fw, "image volume");
};

// --- scanning the options ---

struct scan_case {
    const char* label;
    std::u16string options;
    std::vector<std::u16string> opened;  // after '/' became '\'
};

// GoogleTest prints a parameter through this operator, so a failing case shows its label instead
// of raw bytes.
std::ostream& operator<<(std::ostream& out, const scan_case& c) { return out << c.label; }

// 255 units is the longest name the scan takes, leaving room for a terminator in a 256-unit
// buffer. These strings stand before scan_cases because that table is built from them, and globals
// in one source file are initialised in order.
const std::u16string a255(255, u'a');
const std::u16string b254(254, u'b');

// A name ends at a space, NUL, line feed, the end of the options or 255 units, and the scan goes
// on from there. So 255 times 'a' followed directly by "initrd=c" gives two names, and
// "initrd=initrd=a" gives one. An option as the very last text names nothing, yet with one
// separator behind it, it names the root. Literals holding a NUL need the s suffix; without it the
// string would stop at the NUL.
const std::vector<scan_case> scan_cases = {
    {"one name", u"initrd=a", {u"a"}},
    {"inside another word", u"xinitrd=a", {u"a"}},
    {"two names in order", u"initrd=a initrd=b", {u"a", u"b"}},
    {"between other options", u"quiet initrd=a nokaslr", {u"a"}},
    {"case matters", u"INITRD=a initrd=b", {u"b"}},
    {"inside quotes", u"x=\"initrd=a\"", {u"a\""}},
    {"other options are not taken", u"dtb=x initrd=y", {u"y"}},
    {"option at the very end", u"initrd=a initrd=", {u"a"}},
    {"option alone, nothing after it", u"initrd=", {}},
    {"option at the end after other text", u"quiet xinitrd=", {}},
    {"followed by a space", u"initrd= x", {u""}},
    {"followed by a NUL", u"initrd=\0x"s, {u""}},
    {"followed by a line feed", u"initrd=\nx", {u""}},
    {"nothing but slashes to the end", u"initrd=//\\/", {u""}},
    {"a space after the last option", u"initrd=a initrd= ", {u"a", u""}},
    {"slashes skipped, the rest turned", u"initrd=//\\boot/x.img", {u"boot\\x.img"}},
    {"tab is part of the name", u"initrd=a\tb", {u"a\tb"}},
    {"carriage return and quotes are part", u"initrd=a\r\"b\"", {u"a\r\"b\""}},
    {"NUL ends the name, not the scan", u"initrd=a\0initrd=b"s, {u"a", u"b"}},
    {"line feed ends the name, not the scan", u"initrd=a\ninitrd=b", {u"a", u"b"}},
    {"the value may hold the option", u"initrd=initrd=a", {u"initrd=a"}},
    {"255 units then the end", u"initrd=" + a255, {a255}},
    {"255 units then a space", u"initrd=" + a255 + u" initrd=c", {a255, u"c"}},
    {"254 units then a space", u"initrd=" + b254 + u" initrd=c", {b254, u"c"}},
    {"cut at 255, the scan resumes inside", u"initrd=" + a255 + u"initrd=c", {a255, u"c"}},
    {"300 units", u"initrd=" + a255 + std::u16string(45, u'z'), {a255}},
    {"no option at all", u"root=/dev/vda quiet", {}},
};

class LoadFilesScanTest : public LoadFilesTest, public ::testing::WithParamInterface<scan_case> {};

TEST_P(LoadFilesScanTest, OpensEveryNamedFileInOrderAndJoinsThem) {
    const scan_case& c = GetParam();
    bytes joined;
    // Each file holds its own name and a bar, so the joined bytes show which files were read, in
    // what order and where each ends.
    for (const std::u16string& name : c.opened) {
        if (name.empty()) continue;  // the root directory itself, which has no bytes
        bytes content = utf16_bytes(name + u"|");
        image_volume.add_file(name, content);
        joined.insert(joined.end(), content.begin(), content.end());
    }
    set_options(c.options);
    load_result result = load();
    // Compared in all cases, including those that give EFI_NOT_READY, because "no name found" and
    // "root opened" end in the same status and differ only in this list.
    EXPECT_EQ(names(image_volume), c.opened);
    // Nothing named and only the root named both add up to zero bytes, which is EFI_NOT_READY with
    // zeros stored. In "a space after the last option" the root follows a real file, so the load
    // succeeds and the root adds nothing.
    if (joined.empty()) {
        EXPECT_EQ(result.status, EFI_NOT_READY);
        EXPECT_EQ(result.address, 0u);
        EXPECT_EQ(result.size, 0u);
    } else {
        ASSERT_EQ(result.status, EFI_SUCCESS);
        EXPECT_EQ(block_bytes(result), joined);
    }
    EXPECT_EQ(fw.console.text(), "");
    release_and_expect_nothing_left(result);
}

INSTANTIATE_TEST_SUITE_P(LoadFilesNames, LoadFilesScanTest, ::testing::ValuesIn(scan_cases));

// Holds bytes instead of UTF-16 units, because a string of units cannot express an odd size.
struct size_case {
    const char* label;
    bytes options;
};

std::ostream& operator<<(std::ostream& out, const size_case& c) { return out << c.label; }

// Appends loose bytes behind whole units: u"initrd=" and {'a'} give 15 bytes, which is seven units
// and half of an eighth.
bytes with_tail(std::u16string_view units, bytes tail) {
    bytes result = utf16_bytes(units);
    result.insert(result.end(), tail.begin(), tail.end());
    return result;
}

// Options that hold no file name for their size.
const std::vector<size_case> empty_cases = {
    {"no bytes", {}},
    {"one byte", {'i'}},
    {"the name and half of a unit", with_tail(u"initrd=", {'a'})},
    {"half of the name's last unit", with_tail(u"initrd", {'='})},
};

class LoadFilesOddSizeTest : public LoadFilesTest, public ::testing::WithParamInterface<size_case> {};

// Rounded down to whole units, these options are either shorter than the option name or end right
// after it. In the last case 13 bytes leave six units where seven are needed.
TEST_P(LoadFilesOddSizeTest, GivesNotReadyAndStoresZero) {
    fw.set_load_options_bytes(GetParam().options);
    // Drops the calls recorded so far, so the counts below belong to the load alone.
    fw.forget_calls();
    load_result result = load();
    EXPECT_EQ(result.status, EFI_NOT_READY);
    EXPECT_EQ(result.address, 0u);
    EXPECT_EQ(result.size, 0u);
    EXPECT_TRUE(image_volume.open_requests().empty());
    // With no name found, neither a block nor a volume is asked for: the volume lookup waits until
    // there is a file to open.
    EXPECT_EQ(fw.count(sim::svc::AllocatePages), 0u);
    EXPECT_EQ(fw.count(sim::svc::HandleProtocol), 0u);
}

INSTANTIATE_TEST_SUITE_P(LoadFilesOddSizes, LoadFilesOddSizeTest, ::testing::ValuesIn(empty_cases));

// 17 bytes hold eight whole units, so the name is "a". Taking the last byte as half of a unit
// would open a different name.
TEST_F(LoadFilesTest, AnOddLastByteIsNoPartOfTheName) {
    image_volume.add_file(u"a", {1, 2, 3});
    fw.set_load_options_bytes(with_tail(u"initrd=a", {'b'}));
    load_result result = load();
    ASSERT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(names(image_volume), (std::vector<std::u16string>{u"a"}));
    EXPECT_EQ(block_bytes(result), (bytes{1, 2, 3}));
    release_and_expect_nothing_left(result);
}

TEST_F(LoadFilesTest, OptionsWithoutAnAddressAreEmptyWhateverTheirSize) {
    // The size claims 64 bytes behind a null address, so reading by the size alone would go
    // through the null pointer. The address has to be checked as well.
    fw.loaded_image().LoadOptions = nullptr;
    fw.loaded_image().LoadOptionsSize = 64;
    load_result result = load();
    EXPECT_EQ(result.status, EFI_NOT_READY);
    EXPECT_EQ(result.address, 0u);
    EXPECT_EQ(result.size, 0u);
}

// "dtb=" is four units, passed as 8 bytes. The initrd file exists and comes first in the options,
// so an option matched wrongly would bring in its byte 7 instead of 9 and 8.
TEST_F(LoadFilesTest, TheOptionNameIsGivenInBytes) {
    image_volume.add_file(u"board.dtb", {9, 8});
    image_volume.add_file(u"ramdisk", {7});
    set_options(u"initrd=ramdisk dtb=board.dtb");
    load_result result = load(u"dtb=");
    ASSERT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(block_bytes(result), (bytes{9, 8}));
    release_and_expect_nothing_left(result);
}

// Each call has one null result pointer and one good one. The good one must keep its pattern and
// no firmware call may be made, so the check comes ahead of the scan's first effect and of the
// zeros stored for an empty load.
TEST_F(LoadFilesTest, NullResultPointersAreRefusedBeforeAnything) {
    set_options(u"initrd=a");
    efi_physical_address address = untouched;
    uint64_t size = untouched;
    fw.forget_calls();
    // 14 is the byte length of the seven units in "initrd=".
    EXPECT_EQ(efi_load_option_files(&fw.loaded_image(), u"initrd=", 14, all_ones, all_ones, nullptr, &size),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_load_option_files(&fw.loaded_image(), u"initrd=", 14, all_ones, all_ones, &address, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(size, untouched);
    EXPECT_EQ(address, untouched);
    EXPECT_TRUE(fw.calls().empty());
}

// Both files are opened and asked for their size, but a total of zero needs no pages and leaves
// nothing to read. The outcome is the same as with no name at all.
TEST_F(LoadFilesTest, EmptyFilesGiveNotReadyAndNoBlockIsEverTaken) {
    image_volume.add_file(u"a", {});
    image_volume.add_file(u"b", {});
    set_options(u"initrd=a initrd=b");
    load_result result = load();
    EXPECT_EQ(result.status, EFI_NOT_READY);
    EXPECT_EQ(result.address, 0u);
    EXPECT_EQ(result.size, 0u);
    EXPECT_EQ(names(image_volume), (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(fw.count(sim::svc::AllocatePages), 0u);
    EXPECT_EQ(fw.count(sim::svc::FileRead), 0u);
    release_and_expect_nothing_left(result);
}

TEST_F(LoadFilesTest, EveryFileOpensTheVolumeAnewAndClosesFileThenRoot) {
    image_volume.add_file(u"a", {1});
    image_volume.add_file(u"b", {2});
    set_options(u"initrd=a initrd=b");
    fw.forget_calls();
    load_result result = load();
    ASSERT_EQ(result.status, EFI_SUCCESS);
    std::vector<std::string> file_calls;
    // rfind with position 0 can match only at the start, so it works as a prefix test here and
    // keeps the file system calls out of the full call sequence.
    for (const std::string& name : fw.sequence())
        if (name.rfind("File.", 0) == 0 || name.rfind("SimpleFileSystem.", 0) == 0) file_calls.push_back(name);
    const std::vector<std::string> one_file = {"SimpleFileSystem.OpenVolume", "File.Open", "File.GetInfo",
                                               "File.Read", "File.Close", "File.Close"};
    // The second file repeats the first one's sequence in full, OpenVolume included: no root
    // handle is carried from one file to the next.
    std::vector<std::string> two_files = one_file;
    two_files.insert(two_files.end(), one_file.begin(), one_file.end());
    EXPECT_EQ(file_calls, two_files);
    // The file first, then the root directory.
    const auto closes = fw.calls_of(sim::svc::FileClose);
    // Stops the test here if the count is wrong, since the next lines index into the list.
    ASSERT_EQ(closes.size(), 4u);
    // The first argument of Close is the handle being closed, and the first output of Open is the
    // handle it made, so equal values prove which one was closed.
    EXPECT_EQ(closes[0]->arg(0), fw.nth(sim::svc::FileOpen, 1).outputs.at(0));
    EXPECT_EQ(closes[1]->arg(0), fw.nth(sim::svc::OpenVolume, 1).outputs.at(0));
    // Read mode, no attributes; GetInfo offered the whole 592-byte scratch area.
    EXPECT_EQ(image_volume.open_requests()[0].mode, EFI_FILE_MODE_READ);
    EXPECT_EQ(image_volume.open_requests()[0].attributes, 0u);
    EXPECT_EQ(fw.nth(sim::svc::FileGetInfo, 1).inputs.at(0), 592u);
    release_and_expect_nothing_left(result);
}

// The file information ends with the name and its terminator, so the longest name the scan accepts
// decides how large the scratch area must be. A longer limit in the scan would need a larger area.
TEST_F(LoadFilesTest, ALongestNameStillHasItsInformationFit) {
    image_volume.add_file(a255, {5, 6});
    set_options(u"initrd=" + a255);
    load_result result = load();
    ASSERT_EQ(result.status, EFI_SUCCESS);
    // 80 fixed bytes and 256 units: exactly the scratch area.
    EXPECT_EQ(fw.nth(sim::svc::FileGetInfo, 1).outputs.at(0), 592u);
    release_and_expect_nothing_left(result);
}

// --- the joined block ---

TEST_F(LoadFilesTest, GrowsTheBlockAcrossGranulesAndMovesWhatIsLoaded) {
    // The sum is 10 + 102400 = 102410 bytes. The first file takes one granule, the second pushes
    // the total past 65536 and needs two, and the empty third must cause no further allocation.
    const bytes first = pattern(10, 1), second = pattern(100 * KiB, 2);
    image_volume.add_file(u"a", first);
    image_volume.add_file(u"b", second);
    image_volume.add_file(u"c", {});
    set_options(u"initrd=a initrd=b initrd=c");
    fw.forget_calls();
    load_result result = load();
    ASSERT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(result.size, 102410u);
    bytes joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_EQ(block_bytes(result), joined);
    EXPECT_EQ(result.address % (64 * KiB), 0u);

    // Two blocks taken, the 64 KiB one given back after its 10 bytes were moved.
    EXPECT_EQ(fw.count(sim::svc::AllocatePages), 2u);
    // This is the address the firmware returned, which need not lie on a 64 KiB boundary. Below it
    // is rounded up to find where the aligned block began: 0x12345000 would give 0x12350000.
    uint64_t first_block = fw.nth(sim::svc::AllocatePages, 1).outputs.at(0);
    uint64_t pages = 0;
    // Adding up what is still allocated catches both leftovers: the first block, and pages taken
    // in excess to reach the alignment. Exactly 32 pages may remain.
    for (const sim::page_block& block : fw.pages_left()) pages += block.pages;
    EXPECT_EQ(pages, 2 * granule_pages);
    EXPECT_TRUE(fw.memory.pages_allocated(result.address, 2 * granule_pages));
    EXPECT_FALSE(fw.memory.pages_allocated((first_block + 0xffff) & ~0xffffull, 1));
    release_and_expect_nothing_left(result);
}

// The expected number of AllocatePages calls is written out for each case, since it depends on
// when the running total passes the room already taken, not on the number of files.
struct join_case {
    const char* label;
    std::vector<uint64_t> sizes;
    uint64_t allocations;
};

std::ostream& operator<<(std::ostream& out, const join_case& c) { return out << c.label; }

// A new block is taken only when the running total no longer fits. For three files of 70000 the
// totals 70000, 140000 and 210000 need 2, 3 and 4 granules, so three allocations. For 131082 and
// then 100, the first file already takes three granules, 196608 bytes, and the second fits into
// the rest. A total of exactly 65536 still fits one granule; 65537 does not.
const std::vector<join_case> join_cases = {
    {"one granule exactly", {64 * KiB}, 1},
    {"one byte over a granule", {64 * KiB, 1}, 2},
    {"filling the granule", {64 * KiB - 1, 1}, 1},
    {"small, filling, then over", {1, 64 * KiB - 1, 1}, 2},
    {"empty first", {0, 5}, 1},
    {"three crossing each time", {70000, 70000, 70000}, 3},
    {"large then small within", {131072 + 10, 100}, 1},
    {"two granules then one", {128 * KiB, 64 * KiB}, 2},
};

class LoadFilesJoinTest : public LoadFilesTest, public ::testing::WithParamInterface<join_case> {};

TEST_P(LoadFilesJoinTest, HoldsTheFilesBackToBackInABlockOfTheRoundedTotal) {
    const join_case& c = GetParam();
    std::u16string options;
    bytes joined;
    for (size_t i = 0; i < c.sizes.size(); i++) {
        // The digit keeps the names apart, which works for up to ten files in a case.
        std::u16string name = u"f" + std::u16string(1, char16_t(u'0' + i));
        // Each file gets its own seed, 3, 34, 65 and so on, so two files of equal size cannot
        // change places unnoticed.
        bytes content = pattern(c.sizes[i], uint8_t(i * 31 + 3));
        image_volume.add_file(name, content);
        joined.insert(joined.end(), content.begin(), content.end());
        // The space ends the name; without it the next "initrd=" would become part of this one.
        options += u"initrd=" + name + u" ";
    }
    set_options(options);
    fw.forget_calls();
    load_result result = load();
    ASSERT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(result.size, joined.size());
    EXPECT_EQ(block_bytes(result), joined);
    EXPECT_EQ(fw.count(sim::svc::AllocatePages), c.allocations);
    uint64_t pages = 0;
    for (const sim::page_block& block : fw.pages_left()) pages += block.pages;
    // Rounds the total up to whole granules: 65537 gives (65537 + 65535) / 65536 = 2, thus 32
    // pages. More pages than this would mean that an outgrown block or alignment excess was kept.
    EXPECT_EQ(pages, (joined.size() + 64 * KiB - 1) / (64 * KiB) * granule_pages);
    release_and_expect_nothing_left(result);
}

INSTANTIATE_TEST_SUITE_P(LoadFilesJoinSizes, LoadFilesJoinTest, ::testing::ValuesIn(join_cases));

TEST_F(LoadFilesTest, ShortReadsAreRepeatedForTheBytesStillMissing) {
    const bytes content = pattern(10000, 9);
    image_volume.add_file(u"a", content);
    // The volume hands out at most 4096 bytes for one read, so 10000 bytes arrive as 4096, 4096
    // and 1808. Each request must ask for just the rest and write behind what is already there;
    // asking for the full size again would run past the file's place.
    image_volume.read_chunk = 4096;
    set_options(u"initrd=a");
    fw.forget_calls();
    load_result result = load();
    ASSERT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(block_bytes(result), content);
    ASSERT_EQ(fw.count(sim::svc::FileRead), 3u);
    EXPECT_EQ(fw.nth(sim::svc::FileRead, 1).inputs.at(0), 10000u);
    EXPECT_EQ(fw.nth(sim::svc::FileRead, 2).inputs.at(0), 10000u - 4096);
    EXPECT_EQ(fw.nth(sim::svc::FileRead, 3).inputs.at(0), 10000u - 8192);
    // Argument 2 of Read is the buffer, which has moved on by the bytes of the first read.
    EXPECT_EQ(fw.nth(sim::svc::FileRead, 2).arg(2), result.address + 4096);
    release_and_expect_nothing_left(result);
}

// The second file reports 100 bytes but holds 60, so the reads run dry with 40 missing. That must
// end the load instead of repeating empty reads, and the block that already holds the first file
// must be released.
TEST_F(LoadFilesTest, AFileThatEndsBeforeItsSizeFailsTheLoad) {
    image_volume.add_file(u"a", pattern(100, 1));
    image_volume.add_short_file(u"b", pattern(60, 2), 100);
    set_options(u"initrd=a initrd=b");
    load_result result = load();
    expect_failed_without_trace(result, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console.text(), error_line("Failed to read file"));
}

// Out of resources below the soft limit is the one answer that leads to a second try, this time up
// to the hard limit. The failed first try prints nothing, because the load can still succeed.
TEST_F(LoadFilesTest, SoftLimitFirstThenHardLimitWhenThereIsNoRoom) {
    image_volume.add_file(u"a", pattern(5000, 1));
    set_options(u"initrd=a");
    fw.forget_calls();
    fw.fail(sim::svc::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    load_result result = load(u"initrd=", 0xffffffff, 1ull << 48);
    ASSERT_EQ(result.status, EFI_SUCCESS);
    ASSERT_EQ(fw.count(sim::svc::AllocatePages), 2u);
    EXPECT_EQ(fw.nth(sim::svc::AllocatePages, 1).inputs.at(0), 0xffffffffu);
    // The limit passed on is the last byte of a whole granule. For 1 << 48, adding one, rounding
    // down to 64 KiB and taking one off gives (1 << 48) - 1; 0xffffffff already is such a last
    // byte and stays as it is.
    EXPECT_EQ(fw.nth(sim::svc::AllocatePages, 2).inputs.at(0), (1ull << 48) - 1);
    EXPECT_EQ(fw.console.text(), "");
    EXPECT_EQ(block_bytes(result), pattern(5000, 1));
    release_and_expect_nothing_left(result);
}

// The counterpart of the retry: EFI_NOT_FOUND comes straight back to the caller, with one
// allocation call and the message printed.
TEST_F(LoadFilesTest, AnyOtherAnswerBelowTheSoftLimitIsFinal) {
    image_volume.add_file(u"a", pattern(5000, 1));
    set_options(u"initrd=a");
    fw.forget_calls();
    fw.fail(sim::svc::AllocatePages, 1, EFI_NOT_FOUND);
    load_result result = load(u"initrd=", 0xffffffff, 1ull << 48);
    expect_failed_without_trace(result, EFI_NOT_FOUND);
    EXPECT_EQ(fw.count(sim::svc::AllocatePages), 1u);
    EXPECT_EQ(fw.console.text(), error_line("Failed to allocate memory for files"));
}

TEST_F(LoadFilesTest, OnlyTheHardLimitWhenTheSoftOneIsNotBelowIt) {
    image_volume.add_file(u"a", pattern(5000, 1));
    set_options(u"initrd=a");
    // The last byte of the simulated memory, so there is room below the limit. The soft limit of
    // all ones is above it, which leaves a single request with the hard limit.
    const uint64_t hard = fw.memory.default_arena() + sim::memory_model::default_arena_bytes - 1;
    fw.forget_calls();
    load_result result = load(u"initrd=", all_ones, hard);
    ASSERT_EQ(result.status, EFI_SUCCESS);
    ASSERT_EQ(fw.count(sim::svc::AllocatePages), 1u);
    // Rounding the limit down to a granule's end keeps an aligned block of whole granules from
    // reaching past it.
    EXPECT_EQ(fw.nth(sim::svc::AllocatePages, 1).inputs.at(0), ((hard + 1) & ~0xffffull) - 1);
    EXPECT_LE(result.address + result.size - 1, hard);
    release_and_expect_nothing_left(result);
}

// The first file fits one granule; with the second the total is 65636 and a second block is
// needed. When that fails, the first block must not be lost, although it holds a completely loaded
// file.
TEST_F(LoadFilesTest, AFailedGrowthReleasesTheBlockOfTheEarlierFiles) {
    image_volume.add_file(u"a", pattern(100, 1));
    image_volume.add_file(u"b", pattern(64 * KiB, 2));
    set_options(u"initrd=a initrd=b");
    fw.forget_calls();
    fw.fail(sim::svc::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
    load_result result = load();
    expect_failed_without_trace(result, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console.text(), error_line("Failed to allocate memory for files"));
}

TEST_F(LoadFilesTest, ASizeNoBlockCanHoldFailsAsNoBlock) {
    image_volume.add_file(u"a", pattern(100, 1));
    // The reported size is 2^64 - 51. Added to the 100 bytes already loaded, a 64-bit sum wraps to
    // 49, which would seem to fit the block at hand. The overflow has to be noticed and treated as
    // lack of memory.
    image_volume.add_short_file(u"b", {}, ~0ull - 50);
    set_options(u"initrd=a initrd=b");
    load_result result = load();
    expect_failed_without_trace(result, EFI_OUT_OF_RESOURCES);
    // The single read is the one for the first file: the second fails before any byte of it is
    // asked for.
    EXPECT_EQ(fw.count(sim::svc::FileRead), 1u);
    EXPECT_EQ(fw.console.text(), error_line("Failed to allocate memory for files"));
}

// --- failures of each call, with their messages ---

struct failure_case {
    const char* label;
    sim::service target;
    uint64_t nth;
    efi_status status;
    std::string message;
};

std::ostream& operator<<(std::ostream& out, const failure_case& c) { return out << c.label; }

// The numbers follow from the files used below: 70 KiB read in pieces of 32 KiB takes 32, 32 and
// 6, so read 3 is the last of the first file. One such file needs two granules and both need
// three, so the second allocation belongs to the second file. The failures on the second file show
// that the loaded first one is released too.
const std::vector<failure_case> failure_cases = {
    {"image volume lookup", sim::svc::HandleProtocol, 1, EFI_UNSUPPORTED, "Failed to handle fs_proto"},
    {"image volume opening", sim::svc::OpenVolume, 1, EFI_NO_MEDIA, "Failed to open volume"},
    {"file opening", sim::svc::FileOpen, 1, EFI_NOT_FOUND, "Failed to open file: boot\\x.img"},
    {"file information", sim::svc::FileGetInfo, 1, EFI_BUFFER_TOO_SMALL, "Failed to get file info"},
    {"block", sim::svc::AllocatePages, 1, EFI_OUT_OF_RESOURCES, "Failed to allocate memory for files"},
    {"first read", sim::svc::FileRead, 1, EFI_DEVICE_ERROR, "Failed to read file"},
    {"later read", sim::svc::FileRead, 3, EFI_VOLUME_CORRUPTED, "Failed to read file"},
    {"second file opening", sim::svc::FileOpen, 2, EFI_ACCESS_DENIED, "Failed to open file: boot\\y.img"},
    {"second file's block", sim::svc::AllocatePages, 2, EFI_OUT_OF_RESOURCES,
     "Failed to allocate memory for files"},
};

class LoadFilesFailureTest : public LoadFilesTest, public ::testing::WithParamInterface<failure_case> {
  protected:
    // Shared by both tests on the failure table. The status is a parameter because the same call
    // must fail the load in the same way, with the same message, whether it answers an error or a
    // warning.
    void expect_reported_failure(efi_status status) {
        const failure_case& c = GetParam();
        image_volume.add_file(u"\\boot\\x.img", pattern(70 * KiB, 1));
        image_volume.add_file(u"\\boot\\y.img", pattern(70 * KiB, 2));
        image_volume.read_chunk = 32 * KiB;
        set_options(u"initrd=boot/x.img initrd=boot/y.img");
        fw.forget_calls();
        fw.fail(c.target, c.nth, status);
        load_result result = load();
        // Proves that the chosen call was really reached and failed once.
        EXPECT_EQ(fw.injected_failures(), 1u);
        expect_failed_without_trace(result, status);
        EXPECT_EQ(fw.console.text(), error_line(c.message));
    }
};

TEST_P(LoadFilesFailureTest, PrintsItsMessageReturnsTheStatusAndLeavesNothing) {
    expect_reported_failure(GetParam().status);
}

// A warning is no success: the call fails the load as an error does.
TEST_P(LoadFilesFailureTest, AWarningFailsTheLoadAsAnErrorDoes) { expect_reported_failure(sim::warn_unknown_glyph); }

INSTANTIATE_TEST_SUITE_P(LoadFilesCalls, LoadFilesFailureTest, ::testing::ValuesIn(failure_cases));

// Here the lookup fails by itself, because the handle carries no file system, and must give the
// same message and status as the injected failure.
TEST_F(LoadFilesTest, AnImageDeviceWithoutAFileSystemIsUnsupported) {
    fw.loaded_image().DeviceHandle = fw.protocols.new_handle("network card");
    set_options(u"initrd=a");
    load_result result = load();
    expect_failed_without_trace(result, EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console.text(), error_line("Failed to handle fs_proto"));
}

// --- interfaces handed out as NULL ---

// A call that succeeds without its interface has found nothing, and fails as the call does
// when there is nothing: no file system on the device, no root on the volume, no such file.
enum class null_answer { file_system, root, file };

struct null_interface_case {
    const char* label;
    null_answer answer;
    efi_status status;
    std::string message;
};

std::ostream& operator<<(std::ostream& out, const null_interface_case& c) { return out << c.label; }

const std::vector<null_interface_case> null_interface_cases = {
    {"image device's file system", null_answer::file_system, EFI_UNSUPPORTED, "Failed to handle fs_proto"},
    {"image volume's root", null_answer::root, EFI_UNSUPPORTED, "Failed to open volume"},
    {"file", null_answer::file, EFI_NOT_FOUND, "Failed to open file: boot\\x.img"},
};

class LoadFilesNullInterfaceTest : public LoadFilesTest,
                                   public ::testing::WithParamInterface<null_interface_case> {};

TEST_P(LoadFilesNullInterfaceTest, IsAFailedCallAndNothingIsCalledThroughIt) {
    const null_interface_case& c = GetParam();
    image_volume.add_file(u"\\boot\\x.img", pattern(100, 1));
    set_options(u"initrd=boot/x.img");
    switch (c.answer) {
        case null_answer::file_system:
            fw.protocols.add(fw.loaded_image().DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr);
            break;
        case null_answer::root: image_volume.null_root = true; break;
        case null_answer::file: image_volume.null_files = true; break;
    }
    fw.forget_calls();
    load_result result = load();
    expect_failed_without_trace(result, c.status);
    EXPECT_EQ(fw.console.text(), error_line(c.message));
    EXPECT_EQ(fw.count(sim::svc::FileGetInfo), 0u);
    EXPECT_EQ(fw.count(sim::svc::AllocatePages), 0u);
}

INSTANTIATE_TEST_SUITE_P(LoadFilesNullAnswers, LoadFilesNullInterfaceTest, ::testing::ValuesIn(null_interface_cases));

TEST_F(LoadFilesTest, ErrorsAreAtErrorLevel) {
    // At threshold 3 the error line stays off the console, while the status still reaches the
    // caller.
    log_threshold = 3;
    set_options(u"initrd=missing");
    EXPECT_EQ(load().status, EFI_NOT_FOUND);
    EXPECT_EQ(fw.console.text(), "");
}

// --- the device-path road ---

// A second volume behind a PCI device, and the text conversion that names it.
class LoadFilesPathTest : public LoadFilesTest {
  protected:
    // The base goes first: it clears the cache and installs the image volume. The disk's device
    // path is the same PCI node that the text "Pci(0x1,0x0)" converts to, and that match is what
    // lets LocateDevicePath find the disk.
    void SetUp() override {
        LoadFilesTest::SetUp();
        text.define_node(u"Pci(0x1,0x0)", sim::pci_node(1, 0));
        text.define_node(u"Mac(1)", sim::path_node(MESSAGING_DEVICE_PATH, 0x0b, bytes(6, 0x52)));
        text_handle = text.install();
        disk = disk_volume.install();
        sim::attach_device_path(fw, disk, sim::make_device_path({sim::pci_node(1, 0)}));
    }

    // These initializers use fw, which is ready by then because the base class is built before the
    // members of this one.
    sim::device_path_text_model& text = fw.make<sim::device_path_text_model>(fw);
    sim::file_system_model& disk_volume = fw.make<sim::file_system_model>(fw, "disk volume");
    efi_handle text_handle = nullptr;
    efi_handle disk = nullptr;
};

TEST_F(LoadFilesPathTest, OpensThePathTextOnTheVolumeThePathNames) {
    disk_volume.add_file(u"\\dtb\\board.dtb", pattern(300, 4));
    set_options(u"dtb=Pci(0x1,0x0)/\\dtb\\board.dtb");
    fw.forget_calls();
    load_result result = load(u"dtb=");
    ASSERT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(block_bytes(result), pattern(300, 4));
    // The conversion gets the text as it stands in the options, with its '/' kept, since '/'
    // separates the nodes of a path. Slashes are turned only for a name that is opened.
    EXPECT_EQ(text.texts(), (std::vector<std::u16string>{u"Pci(0x1,0x0)/\\dtb\\board.dtb"}));
    EXPECT_EQ(names(disk_volume), (std::vector<std::u16string>{u"\\dtb\\board.dtb"}));
    EXPECT_TRUE(image_volume.open_requests().empty());
    // The device found, and what follows it: the file path.
    const sim::call_record& located = fw.nth(sim::svc::LocateDevicePath, 1);
    EXPECT_TRUE(efi_guid_equal(*located.pointer<const efi_guid>(0), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID));
    EXPECT_EQ(located.outputs.at(0), reinterpret_cast<uintptr_t>(disk));
    // A PCI node is 6 bytes long, 4 of header and 2 of data. The remaining path therefore starts
    // right behind it, at the file path node that holds the name to open.
    EXPECT_EQ(located.outputs.at(1), located.inputs.at(0) + 6);
    EXPECT_EQ(fw.console.text(), "");
    EXPECT_TRUE(disk_volume.open_handles().empty());
    // The converted path went back to the pool.
    release_and_expect_nothing_left(result);
}

// The name "b" goes through the conversion as well, then falls back to the image volume because no
// device starts its path. Both names use the protocol, yet it is looked up once.
TEST_F(LoadFilesPathTest, TheProtocolIsLookedUpOnceWhileItExists) {
    disk_volume.add_file(u"\\a", {1});
    image_volume.add_file(u"b", {2});
    set_options(u"initrd=Pci(0x1,0x0)/\\a initrd=b");
    fw.forget_calls();
    load_result result = load();
    ASSERT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(block_bytes(result), (bytes{1, 2}));
    EXPECT_EQ(fw.count(sim::svc::LocateProtocol), 1u);
    EXPECT_EQ(device_path_from_text_cache, text.protocol());
    // The cache outlives the call: a later load looks up nothing.
    efi_release_pages(result.size, result.address);
    result = load();
    EXPECT_EQ(fw.count(sim::svc::LocateProtocol), 1u);
    release_and_expect_nothing_left(result);
}

// Slashes are skipped only at the front of a name; inside it each one is turned, so "//a" behind
// the device text becomes two backslashes and "a". A failed lookup leaves the cache null, which is
// why two names cause two lookups.
TEST_F(LoadFilesTest, WithoutTheProtocolEveryNameGoesToTheImageVolumeAndItIsSoughtEachTime) {
    image_volume.add_file(u"Pci(0x1,0x0)\\\\a", {1});
    image_volume.add_file(u"b", {2});
    set_options(u"initrd=Pci(0x1,0x0)//a initrd=b");
    fw.forget_calls();
    load_result result = load();
    ASSERT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(block_bytes(result), (bytes{1, 2}));
    ASSERT_EQ(fw.count(sim::svc::LocateProtocol), 2u);
    for (const sim::call_record* call : fw.calls_of(sim::svc::LocateProtocol))
        EXPECT_TRUE(efi_guid_equal(*call->pointer<const efi_guid>(0), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID));
    EXPECT_EQ(device_path_from_text_cache, nullptr);
    EXPECT_EQ(fw.count(sim::svc::LocateDevicePath), 0u);
    release_and_expect_nothing_left(result);
}

// The warning holds type and subtype of the node found where a file path was expected, both in
// hexadecimal.
struct unexpected_node_case {
    const char* label;
    std::u16string value;
    std::string warning;
};

std::ostream& operator<<(std::ostream& out, const unexpected_node_case& c) { return out << c.label; }

// In the first case the end node, type 7f and subtype ff, follows the device at once. In the
// second a messaging node, type 3 and subtype b, stands between device and file, so the path goes
// on but not with a file name.
const std::vector<unexpected_node_case> unexpected_node_cases = {
    {"only the end node after the device", u"Pci(0x1,0x0)", "(7f, ff)"},
    {"a messaging node after the device", u"Pci(0x1,0x0)/Mac(1)/\\a", "(3, b)"},
};

class LoadFilesUnexpectedNodeTest : public LoadFilesPathTest,
                                    public ::testing::WithParamInterface<unexpected_node_case> {};

TEST_P(LoadFilesUnexpectedNodeTest, WarnsAndFailsWithoutFallingBack) {
    // The image volume holds a file for each name a fallback might try, so a wrong fallback would
    // succeed and be seen.
    image_volume.add_file(u"Pci(0x1,0x0)", {1});
    image_volume.add_file(u"a", {2});
    image_volume.add_file(u"\\a", {3});
    set_options(u"dtb=" + GetParam().value);
    load_result result = load(u"dtb=");
    expect_failed_without_trace(result, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console.text(), "EFI stub: WARNING: Unexpected device path node type: " + GetParam().warning + "\r\n");
    EXPECT_TRUE(image_volume.open_requests().empty());
    // The node is checked before a volume is opened, so the disk has not been touched either.
    EXPECT_EQ(fw.count(sim::svc::OpenVolume), 0u);
}

INSTANTIATE_TEST_SUITE_P(LoadFilesNodes, LoadFilesUnexpectedNodeTest, ::testing::ValuesIn(unexpected_node_cases));

TEST_F(LoadFilesPathTest, TheWarningIsAtWarningLevel) {
    // One step above the threshold that silences errors, and the warning is still silent at this
    // value.
    log_threshold = 4;
    set_options(u"dtb=Pci(0x1,0x0)");
    EXPECT_EQ(load(u"dtb=").status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console.text(), "");
}

// By the time the volume is opened, the name has been replaced with the text of the file path
// node. The fallback therefore opens "\dtb\board.dtb" on the image volume and not the full text
// with the device in it. The two files differ in content, which shows which volume was read.
TEST_F(LoadFilesPathTest, AVolumeThatCannotOpenHandsThePathTextToTheImageVolume) {
    for (efi_status status : {EFI_UNSUPPORTED, EFI_NOT_FOUND}) {
        SCOPED_TRACE(status);
        disk_volume.add_file(u"\\dtb\\board.dtb", {1});
        image_volume.add_file(u"\\dtb\\board.dtb", {2, 2});
        set_options(u"dtb=Pci(0x1,0x0)/\\dtb\\board.dtb");
        // Both passes share one firmware, so console and call counts start afresh; otherwise the
        // earlier message would remain and the failure would not hit the first OpenVolume of this
        // pass.
        fw.console.clear();
        fw.forget_calls();
        fw.fail(sim::svc::OpenVolume, 1, status);
        load_result result = load(u"dtb=");
        ASSERT_EQ(result.status, EFI_SUCCESS);
        EXPECT_EQ(block_bytes(result), (bytes{2, 2}));
        // The error is printed even though the load goes on and succeeds.
        EXPECT_EQ(fw.console.text(), error_line("Failed to open volume"));
        // Open requests pile up over the two passes, so the latest is the one to look at.
        EXPECT_EQ(names(image_volume).back(), u"\\dtb\\board.dtb");
        release_and_expect_nothing_left(result);
    }
}

// No root is a volume that cannot be opened: the message, then the path text on the image's
// own volume.
TEST_F(LoadFilesPathTest, AVolumeThatHandsOutNoRootIsOneThatCannotOpen) {
    disk_volume.add_file(u"\\dtb\\board.dtb", {1});
    image_volume.add_file(u"\\dtb\\board.dtb", {2, 2});
    disk_volume.null_root = true;
    set_options(u"dtb=Pci(0x1,0x0)/\\dtb\\board.dtb");
    load_result result = load(u"dtb=");
    ASSERT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(block_bytes(result), (bytes{2, 2}));
    EXPECT_EQ(fw.console.text(), error_line("Failed to open volume"));
    EXPECT_TRUE(disk_volume.open_requests().empty());
    EXPECT_EQ(names(image_volume), (std::vector<std::u16string>{u"\\dtb\\board.dtb"}));
    release_and_expect_nothing_left(result);
}

// A device error is no reason to try the image volume: the single OpenVolume call shows that the
// load stopped there.
TEST_F(LoadFilesPathTest, AnyOtherOpenVolumeFailureEndsTheLoad) {
    disk_volume.add_file(u"\\a", {1});
    set_options(u"initrd=Pci(0x1,0x0)/\\a");
    fw.forget_calls();
    fw.fail(sim::svc::OpenVolume, 1, EFI_DEVICE_ERROR);
    load_result result = load();
    expect_failed_without_trace(result, EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.count(sim::svc::OpenVolume), 1u);
    EXPECT_EQ(fw.console.text(), error_line("Failed to open volume"));
}

struct fallback_case {
    const char* label;
    sim::service target;  // failed once; a blank name fails nothing
    std::u16string value;
    std::u16string opened;  // on the image volume
    bool null_file_system = false;  // the device's file system lookup succeeds with NULL
};

std::ostream& operator<<(std::ostream& out, const fallback_case& c) { return out << c.label; }

const std::vector<fallback_case> fallback_cases = {
    {"text that does not convert", sim::service{""}, u"unconvertible", u"unconvertible"},
    {"a path no volume starts", sim::service{""}, u"boot/x.img", u"boot\\x.img"},
    {"LocateDevicePath fails", sim::svc::LocateDevicePath, u"Pci(0x1,0x0)/\\x.img", u"Pci(0x1,0x0)\\\\x.img"},
    {"the device's file system lookup fails", sim::svc::HandleProtocol, u"Pci(0x1,0x0)/\\x.img",
     u"Pci(0x1,0x0)\\\\x.img"},
    {"the protocol lookup fails", sim::svc::LocateProtocol, u"Pci(0x1,0x0)/\\x.img", u"Pci(0x1,0x0)\\\\x.img"},
    {"the device's file system is NULL", sim::service{""}, u"Pci(0x1,0x0)/\\x.img", u"Pci(0x1,0x0)\\\\x.img", true},
    // Not a path that goes on with something other than a file: no file system was found.
    {"NULL file system, no file node", sim::service{""}, u"Pci(0x1,0x0)", u"Pci(0x1,0x0)", true},
};

class LoadFilesFallbackTest : public LoadFilesPathTest, public ::testing::WithParamInterface<fallback_case> {};

TEST_P(LoadFilesFallbackTest, OpensTheNameAsItStandsOnTheImageVolume) {
    const fallback_case& c = GetParam();
    text.unconvertible.push_back(u"unconvertible");
    image_volume.add_file(c.opened, {4, 5});
    disk_volume.add_file(u"\\x.img", {6});
    set_options(u"initrd=" + c.value);
    fw.forget_calls();
    if (c.target.name[0] != 0) fw.fail(c.target, 1, EFI_NOT_FOUND);
    if (c.null_file_system) fw.protocols.add(disk, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr);
    load_result result = load();
    ASSERT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(block_bytes(result), (bytes{4, 5}));
    EXPECT_EQ(names(image_volume), (std::vector<std::u16string>{c.opened}));
    EXPECT_TRUE(disk_volume.open_requests().empty());
    EXPECT_EQ(fw.console.text(), "");
    release_and_expect_nothing_left(result);
}

INSTANTIATE_TEST_SUITE_P(LoadFilesRoads, LoadFilesFallbackTest, ::testing::ValuesIn(fallback_cases));

// A failed conversion leaves no path, and LocateDevicePath needs one to walk. The load must go
// straight to the image volume.
TEST_F(LoadFilesPathTest, AnUnconvertedTextIsNotHandedToLocateDevicePath) {
    text.unconvertible.push_back(u"a");
    image_volume.add_file(u"a", {1});
    set_options(u"initrd=a");
    fw.forget_calls();
    load_result result = load();
    ASSERT_EQ(result.status, EFI_SUCCESS);
    EXPECT_EQ(fw.count(sim::svc::LocateDevicePath), 0u);
    release_and_expect_nothing_left(result);
}

struct node_text_case {
    const char* label;
    bytes node;
    std::u16string opened;
};

std::ostream& operator<<(std::ostream& out, const node_text_case& c) { return out << c.label; }

// Puts the bytes into the node as they are, so a test can leave out the terminator or end in the
// middle of a unit.
bytes raw_file_node(const bytes& text) { return sim::path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, text); }

// The name buffer holds 255 units and a terminator. 256 units without a NUL lose the last one, and
// 400 are cut to 255. With an odd length the last byte is the low half of a unit whose high half
// must read as zero, so 'c' still comes out whole. No text at all gives the empty name, which is
// the root.
const std::vector<node_text_case> node_text_cases = {
    {"512 bytes of text and no NUL", raw_file_node(utf16_bytes(std::u16string(256, u'n'))),
     std::u16string(255, u'n')},
    {"255 units and a NUL", raw_file_node(utf16_bytes(std::u16string(255, u'm') + u'\0')),
     std::u16string(255, u'm')},
    {"longer than the buffer", raw_file_node(utf16_bytes(std::u16string(400, u'k') + u'\0')),
     std::u16string(255, u'k')},
    {"short text without a NUL", raw_file_node(utf16_bytes(u"ab")), u"ab"},
    {"an odd length", raw_file_node(bytes{'a', 0, 'b', 0, 'c'}), u"abc"},
    {"no text at all", raw_file_node({}), u""},
    {"slashes turned after the copy", sim::file_path_node(u"/dtb/x"), u"\\dtb\\x"},
};

class LoadFilesNodeTextTest : public LoadFilesPathTest, public ::testing::WithParamInterface<node_text_case> {};

TEST_P(LoadFilesNodeTextTest, TheNameEndsInsideItsBuffer) {
    const node_text_case& c = GetParam();
    text.define_node(u"F", c.node);
    // A long text in place, so that no tail of it may survive the copy.
    set_options(u"initrd=Pci(0x1,0x0)/F/" + std::u16string(200, u'q'));
    // For the empty name no file is added: the root is opened, has no bytes, and the load ends as
    // EFI_NOT_READY.
    if (!c.opened.empty()) disk_volume.add_file(c.opened, {7});
    load_result result = load();
    EXPECT_EQ(names(disk_volume), (std::vector<std::u16string>{c.opened}));
    EXPECT_EQ(result.status, c.opened.empty() ? EFI_NOT_READY : EFI_SUCCESS);
    release_and_expect_nothing_left(result);
}

INSTANTIATE_TEST_SUITE_P(LoadFilesTexts, LoadFilesNodeTextTest, ::testing::ValuesIn(node_text_cases));

// --- every call failed in turn ---

// Two files, one behind a device path and one on the image volume, each read in pieces and
// crossing a granule.
struct sweep_scenario {
    // Builds the same setting on whichever firmware it is given, because each injected failure
    // needs a fresh one. Equal settings give equal call sequences, so a call number from one run
    // names the same call in the next.
    explicit sweep_scenario(sim::firmware& fw)
        : image(fw.make<sim::file_system_model>(fw, "image volume")),
          disk(fw.make<sim::file_system_model>(fw, "disk volume")),
          text(fw.make<sim::device_path_text_model>(fw)) {
        device_path_from_text_cache = nullptr;
        fw.loaded_image().DeviceHandle = image.install();
        efi_handle disk_handle = disk.install();
        sim::attach_device_path(fw, disk_handle, sim::make_device_path({sim::pci_node(1, 0)}));
        text.define_node(u"Pci(0x1,0x0)", sim::pci_node(1, 0));
        text.install();
        disk.add_file(u"\\a.img", pattern(70000, 1));
        image.add_file(u"\\b.img", pattern(70000, 2));
        // 70000 bytes arrive as 50000 and 20000. The first file needs two granules and both
        // together, 140000 bytes, need three, so the run also covers moving the loaded bytes into
        // a larger block and freeing the old one.
        disk.read_chunk = image.read_chunk = 50000;
        fw.set_load_options(u"initrd=Pci(0x1,0x0)/\\a.img initrd=/b.img");
    }

    load_result run(sim::firmware& fw) {
        load_result result;
        result.status = efi_load_option_files(&fw.loaded_image(), u"initrd=", 14, all_ones, all_ones,
                                              &result.address, &result.size);
        return result;
    }

    sim::file_system_model& image;
    sim::file_system_model& disk;
    sim::device_path_text_model& text;
};

// A clean run first collects the calls the load makes; then the whole load is repeated once for
// each of them and each kind of answer, with just that call failing.
TEST(LoadFilesSweep, EachFailedCallLeavesNothingAllocatedOrOpen) {
    std::vector<sim::failure_point> points;
    {
        sim::firmware fw;
        sweep_scenario scenario(fw);
        fw.forget_calls();
        load_result result = scenario.run(fw);
        ASSERT_EQ(result.status, EFI_SUCCESS);
        ASSERT_EQ(result.size, 140000u);
        // Taken before the block is released, so the test's own release is not among the calls to
        // fail.
        points = fw.failure_points();
        efi_release_pages(result.size, result.address);
        ASSERT_EQ(fw.leak_report(), "");
    }
    // Guards against a sweep that passes because hardly any calls were recorded.
    ASSERT_GT(points.size(), 20u);
    for (efi_status injected : {EFI_DEVICE_ERROR, sim::warn_unknown_glyph})
    for (const sim::failure_point& point : points) {
        SCOPED_TRACE(std::string(point.target.name) + " #" + std::to_string(point.nth) + " answering " +
                     std::to_string(injected));
        sim::firmware fw;
        sweep_scenario scenario(fw);
        fw.forget_calls();
        fw.fail(point, injected);
        load_result result = scenario.run(fw);
        // Confirms that the repeated run reached the recorded call.
        EXPECT_EQ(fw.injected_failures(), 1u);
        // Some failures do not stop the load: when LocateDevicePath fails for the second name,
        // that name goes to the image volume as it would anyway. Success is then accepted, but
        // only with both files complete and in order.
        if (result.status == EFI_SUCCESS) {
            bytes expected = pattern(70000, 1), second = pattern(70000, 2);
            expected.insert(expected.end(), second.begin(), second.end());
            const uint8_t* at = reinterpret_cast<const uint8_t*>(result.address);
            EXPECT_EQ(bytes(at, at + result.size), expected);
            efi_release_pages(result.size, result.address);
        } else {
            // A failed load stores nothing, whichever call it was that failed.
            EXPECT_EQ(result.address, untouched);
            EXPECT_EQ(result.size, untouched);
        }
        EXPECT_TRUE(scenario.image.open_handles().empty());
        EXPECT_TRUE(scenario.disk.open_handles().empty());
        // A failed release is the firmware's doing, not a leak of the load.
        if (!sim::same_service(point.target, sim::svc::FreePool) &&
            !sim::same_service(point.target, sim::svc::FreePages))
            EXPECT_EQ(fw.leak_report(), "");
        // fw ends with this pass, and the cache may still point to the protocol inside it.
        device_path_from_text_cache = nullptr;
    }
}

}  // namespace
