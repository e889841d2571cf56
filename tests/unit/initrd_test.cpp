// The initial RAM disk: the firmware's device on the media path before the "initrd=" files,
// the fallback only on EFI_NOT_FOUND, the measurement, the table, and every failure leaving
// nothing of the disk behind.
#include "inputs/initrd.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_sequence.h"
#include "include/options.h"
#include "inputs/load_files.h"
#include "tests/sim/file_system_model.h"
#include "tests/sim/load_file2_model.h"
#include "tests/sim/measurement_model.h"
#include "tests/sim/sim.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint64_t KiB = 1024;
constexpr uint64_t all_ones = ~0ull;
// Above the host's arena, and neither all ones nor the 2^48 ceiling, so that the limit the
// firmware is handed tells which one it came from.
constexpr uint64_t hard_limit = 0x80000000ffffull;
// Both limits name a last usable byte: the hard one lies 64 KiB above 128 TiB, less one, and this
// one 64 KiB below it, less one.
constexpr uint64_t soft_limit = 0x7ffffffeffffull;

// The term i * 13 repeats every 256 bytes, so i >> 9 is added to make blocks differ: byte 0 is the
// seed, byte 512 is the seed plus 1. A block copied to the wrong place therefore shows up, and the
// seed tells the disks apart.
bytes pattern(uint64_t size, uint8_t seed) {
    bytes result(size);
    for (uint64_t i = 0; i < size; i++) result[i] = uint8_t(i * 13 + seed + (i >> 9));
    return result;
}

// The first disk is taken by value, so the shared constants stay unchanged when the second is
// appended.
bytes joined(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string line(const std::string& text) { return "EFI stub: " + text + "\r\n"; }
std::string failed_line(efi_status status) {
    char text[64];
    std::snprintf(text, sizeof text, "ERROR: Failed to load initrd: 0x%llx", static_cast<unsigned long long>(status));
    return line(text);
}
const std::string from_device = line("Loaded initrd from ORVEK_EFI_INITRD_MEDIA_GUID device path");
const std::string from_files = line("Loaded initrd from command line option");
const std::string measured = line("Measured initrd data into PCR 9");

// 102403 bytes end 3 bytes into a 26th page, so a size rounded to pages cannot pass for the real
// one.
const bytes device_disk = pattern(100 * KiB + 3, 1);
const bytes file_a = pattern(10, 2);
// Joined after the 10 bytes of the first file, this one starts at an unaligned offset; together
// they make 71690 bytes.
const bytes file_b = pattern(70 * KiB, 3);

class InitrdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The cache, the threshold and the disable flag are globals that outlive the fixture, so
        // each is set anew here. One test sets the disable flag and relies on this to undo it.
        device_path_from_text_cache = nullptr;
        log_threshold = 10;
        initrd_disabled = 0;
        // Files named by "initrd=" are looked up on the device the image was loaded from, so that
        // handle must carry the volume.
        fw.loaded_image().DeviceHandle = image_volume.install();
        image_volume.add_file(u"a", file_a);
        image_volume.add_file(u"b", file_b);
    }
    void TearDown() override { device_path_from_text_cache = nullptr; }

    // Returns the model so that a test can still change it after installation, for example the
    // size it reports.
    sim::load_file2_model& install_device(const bytes& disk) {
        sim::load_file2_model& device = fw.make<sim::load_file2_model>(fw, disk);
        device.install(sim::initrd_media_path_bytes());
        return device;
    }
    void set_options(std::u16string_view text) { fw.set_load_options(text); }

    // With a place for the table's address, which stays untouched unless the table is installed.
    efi_status acquire(const efi_loaded_image_protocol* image, uint64_t soft = soft_limit, uint64_t hard = hard_limit) {
        // A marker that is neither null nor a real table, so both a stored null and a stored
        // address would be noticed. It is renewed on every call and must not be dereferenced.
        stored = reinterpret_cast<initrd_table*>(uintptr_t(0x5a5a5a5a5a5a5a5aull));
        return efi_acquire_initrd(image, soft, hard, &stored);
    }
    efi_status acquire() { return acquire(&fw.loaded_image()); }

    // Looks the table up by its GUID, as a kernel would, rather than trusting the stored address;
    // null when none was installed.
    initrd_table* installed() { return static_cast<initrd_table*>(fw.tables.find(ORVEK_EFI_INITRD_MEDIA_GUID)); }
    // Copies as many bytes as the table claims, straight from the address it gives, so the disk's
    // pages must still be allocated.
    static bytes disk_of(const initrd_table* table) {
        const uint8_t* at = reinterpret_cast<const uint8_t*>(uintptr_t(table->initrd_base));
        return bytes(at, at + table->initrd_size);
    }

    // A published disk: its table in 16 bytes of EfiLoaderData pool, its address stored, and
    // nothing left but the table and the disk's own pages.
    void expect_published(const bytes& disk) {
        initrd_table* table = installed();
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(stored, table);
        EXPECT_EQ(disk_of(table), disk);
        // As the kernel reads it: base, then size, each 8 bytes little-endian.
        bytes raw(16);
        for (int i = 0; i < 8; i++) {
            raw[i] = uint8_t(table->initrd_base >> (8 * i));
            raw[8 + i] = uint8_t(uint64_t(disk.size()) >> (8 * i));
        }
        EXPECT_EQ(bytes(reinterpret_cast<const uint8_t*>(table), reinterpret_cast<const uint8_t*>(table) + 16), raw);
        const sim::pool_block* block = fw.memory.find_pool(table);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->size, 16u);
        EXPECT_EQ(block->type, EfiLoaderData);
        EXPECT_EQ(fw.pools_left().size(), 1u);
        EXPECT_EQ(table->initrd_base % 0x10000, 0u);
        std::vector<sim::page_block> pages = fw.pages_left();
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].base, table->initrd_base);
        EXPECT_EQ(pages[0].type, EfiLoaderData);
        EXPECT_GE(pages[0].pages * EFI_PAGE_SIZE, table->initrd_size);
        EXPECT_TRUE(image_volume.open_handles().empty());
    }
    // The last release is the device's disk, by the 128 KiB its pages were taken for.
    void expect_disk_pages_released_whole() {
        ASSERT_GE(fw.count(sim::svc::LoadFile2), 2u);
        const sim::call_record& release = *fw.calls_of(sim::svc::FreePages).back();
        EXPECT_EQ(release.arg(0), fw.nth(sim::svc::LoadFile2, 2).arg(4));
        EXPECT_EQ(release.arg(1), 128 * KiB / EFI_PAGE_SIZE);
    }
    void expect_nothing_published() {
        EXPECT_EQ(installed(), nullptr);
        EXPECT_EQ(uintptr_t(stored), 0x5a5a5a5a5a5a5a5aull);
        EXPECT_EQ(fw.leak_report(), "");
        EXPECT_TRUE(image_volume.open_handles().empty());
    }

    sim::firmware fw;
    // Must stay declared after the firmware, since members are initialised in declaration order
    // and this one is made through it.
    sim::file_system_model& image_volume = fw.make<sim::file_system_model>(fw, "image volume");
    initrd_table* stored = nullptr;
};

TEST(InitrdMediaPath, IsTheVendorNodeWithTheGuidAndTheEnd) {
    const uint8_t want[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                              0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
    // The path the loader looks up and the path the model installs are both held against the same
    // literal bytes. If they drifted apart, the device would not be found and the device tests
    // would quietly exercise the files.
    EXPECT_EQ(std::memcmp(&initrd_media_device_path, want, sizeof want), 0);
    EXPECT_EQ(sim::initrd_media_path_bytes(), bytes(want, want + sizeof want));
}

// --- the two roads ---

TEST_F(InitrdTest, DeviceOnTheMediaPathIsPreferredToTheFiles) {
    install_device(device_disk);
    set_options(u"initrd=a initrd=b");
    ASSERT_EQ(acquire(), EFI_SUCCESS);
    expect_published(device_disk);
    EXPECT_EQ(fw.console.text(), from_device);
    // Not one file was opened, so the files were not merely discarded after the device had won.
    EXPECT_TRUE(image_volume.open_requests().empty());

    // Both loads on what follows the matched path, the end node, with BootPolicy FALSE: first
    // the size with no buffer, then the pages, below the hard limit alone.
    const uint64_t end_node = uintptr_t(&initrd_media_device_path.end);
    ASSERT_EQ(fw.count(sim::svc::LoadFile2), 2u);
    const sim::call_record& query = fw.nth(sim::svc::LoadFile2, 1);
    EXPECT_EQ(query.arg(1), end_node);
    EXPECT_EQ(query.arg(2), 0u);
    // The recorded inputs hold what an in-out pointer referred to when the call began. The service
    // overwrites that value, so it could not be read afterwards.
    EXPECT_EQ(query.inputs.at(0), 0u);
    EXPECT_EQ(query.arg(4), 0u);
    const sim::call_record& load = fw.nth(sim::svc::LoadFile2, 2);
    EXPECT_EQ(load.arg(1), end_node);
    EXPECT_EQ(load.arg(2), 0u);
    EXPECT_EQ(load.inputs.at(0), device_disk.size());
    EXPECT_EQ(load.arg(4), installed()->initrd_base);
    // The soft limit was passed too, but must not show up on this road.
    EXPECT_EQ(fw.nth(sim::svc::AllocatePages, 1).inputs.at(0), hard_limit);
    EXPECT_EQ(fw.nth(sim::svc::LocateDevicePath, 1).inputs.at(0), uintptr_t(&initrd_media_device_path));
}

TEST_F(InitrdTest, FilesAreJoinedWhenNoDeviceServesThePath) {
    set_options(u"initrd=a initrd=b");
    ASSERT_EQ(acquire(), EFI_SUCCESS);
    expect_published(joined(file_a, file_b));
    EXPECT_EQ(fw.console.text(), from_files);
    // The soft limit goes to the files' first try.
    EXPECT_EQ(fw.nth(sim::svc::AllocatePages, 1).inputs.at(0), soft_limit);
}

// Without a loaded image there are no load options to read, so "initrd=a" goes unseen and the
// result is still success. The second half repeats the call with a device, which does not need the
// image.
TEST_F(InitrdTest, WithoutTheLoadedImageOnlyTheDeviceIsAsked) {
    set_options(u"initrd=a");
    ASSERT_EQ(acquire(nullptr), EFI_SUCCESS);
    expect_nothing_published();
    EXPECT_EQ(fw.console.text(), "");
    EXPECT_TRUE(image_volume.open_requests().empty());

    install_device(device_disk);
    ASSERT_EQ(acquire(nullptr), EFI_SUCCESS);
    expect_published(device_disk);
}

struct quiet_case {
    const char* label;
    std::u16string options;
    bool volume;  // the image's device carries a file system
    std::string console;
};

// Lets the test framework print a row by its label instead of dumping its bytes.
std::ostream& operator<<(std::ostream& out, const quiet_case& c) { return out << c.label; }

class InitrdQuietTest : public InitrdTest, public ::testing::WithParamInterface<quiet_case> {};

// A boot without a disk is a normal boot: EFI_SUCCESS and no error line.
TEST_P(InitrdQuietTest, NoDiskIsNoFailure) {
    const quiet_case& c = GetParam();
    // The volume gains a file of 0 bytes; naming it twice still adds up to nothing, which counts
    // as having no disk.
    image_volume.add_file(u"empty", {});
    // The new handle carries no file system. File loading reports that with a line of its own, yet
    // the overall result stays EFI_SUCCESS and no initrd failure line follows.
    if (!c.volume) fw.loaded_image().DeviceHandle = fw.protocols.new_handle("no file system");
    set_options(c.options);
    EXPECT_EQ(acquire(), EFI_SUCCESS);
    expect_nothing_published();
    EXPECT_EQ(fw.console.text(), c.console);
}

INSTANTIATE_TEST_SUITE_P(
    Initrd, InitrdQuietTest,
    ::testing::Values(quiet_case{"no_option", u"root=/dev/vda", true, ""},
                      quiet_case{"only_empty_files", u"initrd=empty initrd=empty", true, ""},
                      quiet_case{"no_file_system", u"initrd=a", false, line("ERROR: Failed to handle fs_proto")}),
    [](const ::testing::TestParamInfo<quiet_case>& info) { return std::string(info.param.label); });

TEST_F(InitrdTest, NoinitrdLoadsNothingEvenFromTheDevice) {
    install_device(device_disk);
    set_options(u"initrd=a");
    initrd_disabled = 1;
    EXPECT_EQ(acquire(), EFI_SUCCESS);
    expect_nothing_published();
    // The switch is tested before any firmware service is used, so even the device lookup does not
    // happen.
    EXPECT_TRUE(fw.calls().empty());
}

// --- the preference: only EFI_NOT_FOUND from the lookup or the pages lets the files in ---

struct preference_case {
    const char* label;
    sim::service target;
    // Counted per service. In the "pages_not_found" row the first allocation is the device's, so
    // the later one for the files succeeds.
    uint64_t nth;
    efi_status injected;
    efi_status result;  // EFI_SUCCESS: the files were loaded instead
};

std::ostream& operator<<(std::ostream& out, const preference_case& c) { return out << c.label; }

class InitrdPreferenceTest : public InitrdTest, public ::testing::WithParamInterface<preference_case> {};

// Device and files are both on offer, so the outcome shows which failures let the files in. The
// same EFI_NOT_FOUND falls back when it comes from the lookup or the pages, but not when the
// device's own load returns it.
TEST_P(InitrdPreferenceTest, FallsBackOnlyWhenNothingWasFound) {
    const preference_case& c = GetParam();
    install_device(device_disk);
    set_options(u"initrd=a initrd=b");
    fw.fail(c.target, c.nth, c.injected);
    EXPECT_EQ(acquire(), c.result);
    // Proves that the armed failure was really reached; otherwise a row could pass without testing
    // its case.
    EXPECT_EQ(fw.injected_failures(), 1u);
    if (c.result == EFI_SUCCESS) {
        expect_published(joined(file_a, file_b));
        EXPECT_EQ(fw.console.text(), from_files);
    } else {
        expect_nothing_published();
        EXPECT_EQ(fw.console.text(), failed_line(c.result));
        EXPECT_TRUE(image_volume.open_requests().empty());
    }
}

// The size query passes no buffer, so EFI_BUFFER_TOO_SMALL is the one good answer, and even
// EFI_SUCCESS there becomes EFI_LOAD_ERROR. Any failure of either load call turns into that same
// status, while failures of the lookup, the protocol or the pages keep their own. Warnings count
// as failures throughout.
INSTANTIATE_TEST_SUITE_P(
    Initrd, InitrdPreferenceTest,
    ::testing::Values(
        preference_case{"lookup_not_found", sim::svc::LocateDevicePath, 1, EFI_NOT_FOUND, EFI_SUCCESS},
        preference_case{"protocol_not_found", sim::svc::HandleProtocol, 1, EFI_NOT_FOUND, EFI_SUCCESS},
        preference_case{"pages_not_found", sim::svc::AllocatePages, 1, EFI_NOT_FOUND, EFI_SUCCESS},
        preference_case{"lookup_device_error", sim::svc::LocateDevicePath, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
        preference_case{"lookup_warning", sim::svc::LocateDevicePath, 1, sim::warn_stale_data, sim::warn_stale_data},
        preference_case{"protocol_unsupported", sim::svc::HandleProtocol, 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED},
        preference_case{"pages_out_of_resources", sim::svc::AllocatePages, 1, EFI_OUT_OF_RESOURCES,
                        EFI_OUT_OF_RESOURCES},
        preference_case{"size_query_success", sim::svc::LoadFile2, 1, EFI_SUCCESS, EFI_LOAD_ERROR},
        preference_case{"size_query_not_found", sim::svc::LoadFile2, 1, EFI_NOT_FOUND, EFI_LOAD_ERROR},
        preference_case{"size_query_device_error", sim::svc::LoadFile2, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
        preference_case{"size_query_warning", sim::svc::LoadFile2, 1, sim::warn_unknown_glyph, EFI_LOAD_ERROR},
        preference_case{"load_device_error", sim::svc::LoadFile2, 2, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
        preference_case{"load_not_found", sim::svc::LoadFile2, 2, EFI_NOT_FOUND, EFI_LOAD_ERROR},
        preference_case{"load_too_small", sim::svc::LoadFile2, 2, EFI_BUFFER_TOO_SMALL, EFI_LOAD_ERROR},
        preference_case{"load_warning", sim::svc::LoadFile2, 2, sim::warn_stale_data, EFI_LOAD_ERROR}),
    [](const ::testing::TestParamInfo<preference_case>& info) { return std::string(info.param.label); });

// A handle on the media path whose protocol lookup succeeds without an interface serves no
// disk: the files stand in, as when no device is found.
TEST_F(InitrdTest, DeviceWithoutAnInterfaceIsNoDevice) {
    efi_handle device = fw.protocols.add(fw.protocols.new_handle("load file2"), EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr);
    sim::attach_device_path(fw, device, sim::initrd_media_path_bytes());
    set_options(u"initrd=a initrd=b");
    ASSERT_EQ(acquire(), EFI_SUCCESS);
    expect_published(joined(file_a, file_b));
    EXPECT_EQ(fw.console.text(), from_files);
    EXPECT_EQ(fw.nth(sim::svc::HandleProtocol, 1).arg(0), uintptr_t(device));
}

// The file "a" is available but must not be tried, because running out of memory is not the same
// as finding no device.
TEST_F(InitrdTest, DeviceDiskThatFitsNowhereBelowTheHardLimitFailsTheLoad) {
    install_device(device_disk);
    set_options(u"initrd=a");
    // No memory at all below 64 KiB: the firmware answers EFI_OUT_OF_RESOURCES.
    EXPECT_EQ(acquire(&fw.loaded_image(), all_ones, 0xffff), EFI_OUT_OF_RESOURCES);
    expect_nothing_published();
    EXPECT_EQ(fw.console.text(), failed_line(EFI_OUT_OF_RESOURCES));
}

// A file load that fails with anything but EFI_UNSUPPORTED or EFI_NOT_READY: its own line,
// then the initrd's.
TEST_F(InitrdTest, FailedFileLoadIsReportedWithItsStatus) {
    // The first file exists and the second does not, so a partly successful load has to be undone
    // as well: no handle, pages or pool may remain.
    set_options(u"initrd=a initrd=missing");
    EXPECT_EQ(acquire(), EFI_NOT_FOUND);
    expect_nothing_published();
    EXPECT_EQ(fw.console.text(), line("ERROR: Failed to open file: missing") + failed_line(EFI_NOT_FOUND));
}

// --- the size the device reports ---

TEST_F(InitrdTest, EmptyDiskFromTheDeviceIsPublishedButNotMeasured) {
    // With a working TPM present, the missing event can only come from the empty disk.
    sim::tcg2_model& tpm = fw.make<sim::tcg2_model>(fw);
    tpm.install();
    install_device({});
    ASSERT_EQ(acquire(), EFI_SUCCESS);
    // The usual check for a published disk does not fit here, since it expects a block of pages
    // and an empty disk has none.
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(installed()->initrd_size, 0u);
    EXPECT_EQ(stored, installed());
    EXPECT_TRUE(tpm.events().empty());
    EXPECT_EQ(fw.console.text(), from_device);
}

// The empty disk holds no pages, so a failed table has nothing to give back.
TEST_F(InitrdTest, EmptyDiskWithAFailedTableLeavesNothing) {
    install_device({});
    fw.fail(sim::svc::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(acquire(), EFI_OUT_OF_RESOURCES);
    expect_nothing_published();
    // The line about the loaded disk comes first because it is printed before the table is
    // installed.
    EXPECT_EQ(fw.console.text(), from_device + failed_line(EFI_OUT_OF_RESOURCES));
}

// The kernel is told what the load reported; the pages are given back as they were taken.
TEST_F(InitrdTest, ReportedSizeIsPublished) {
    install_device(device_disk).reported_size = 10;
    ASSERT_EQ(acquire(), EFI_SUCCESS);
    EXPECT_EQ(disk_of(installed()), bytes(device_disk.begin(), device_disk.begin() + 10));
}

// A table refused after a load that reported fewer bytes: the pages go back whole, the
// 128 KiB they were taken for, not the 64 KiB that 10 bytes would round to.
struct refused_table_case {
    const char* label;
    sim::service target;
};

std::ostream& operator<<(std::ostream& out, const refused_table_case& c) { return out << c.label; }

class InitrdShortLoadTableTest : public InitrdTest, public ::testing::WithParamInterface<refused_table_case> {};

TEST_P(InitrdShortLoadTableTest, PagesAreReleasedWithTheSizeTheyWereTakenFor) {
    install_device(device_disk).reported_size = 10;
    fw.fail(GetParam().target, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(acquire(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.injected_failures(), 1u);
    expect_nothing_published();
    expect_disk_pages_released_whole();
}

INSTANTIATE_TEST_SUITE_P(
    Initrd, InitrdShortLoadTableTest,
    ::testing::Values(refused_table_case{"pool", sim::svc::AllocatePool},
                      refused_table_case{"install", sim::svc::InstallConfigurationTable}),
    [](const ::testing::TestParamInfo<refused_table_case>& info) { return std::string(info.param.label); });

// A load that reports more bytes than it was offered has not delivered the disk it would
// describe: it fails as a failed load does, and nothing past the offered bytes is measured.
class InitrdLongLoadTest : public InitrdTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(InitrdLongLoadTest, FailsTheLoadAndReleasesThePages) {
    sim::tcg2_model& tpm = fw.make<sim::tcg2_model>(fw);
    tpm.install();
    install_device(device_disk).reported_size = device_disk.size() + GetParam();
    set_options(u"initrd=a");
    EXPECT_EQ(acquire(), EFI_LOAD_ERROR);
    expect_nothing_published();
    EXPECT_TRUE(tpm.events().empty());
    EXPECT_EQ(fw.console.text(), failed_line(EFI_LOAD_ERROR));
    EXPECT_TRUE(image_volume.open_requests().empty());
    expect_disk_pages_released_whole();
}

// One byte past the disk, still inside its pages; and past the pages themselves.
INSTANTIATE_TEST_SUITE_P(Initrd, InitrdLongLoadTest, ::testing::Values(1, 64 * KiB));

// --- the measurement ---

TEST_F(InitrdTest, DiskIsMeasuredWhereItLies) {
    sim::tcg2_model& tpm = fw.make<sim::tcg2_model>(fw);
    tpm.install();
    set_options(u"initrd=a initrd=b");
    ASSERT_EQ(acquire(), EFI_SUCCESS);
    ASSERT_EQ(tpm.events().size(), 1u);
    const sim::measured_event& event = tpm.events()[0];
    // The measured address is the published one, so the measurement covers the very bytes the
    // kernel will read and not a copy.
    EXPECT_EQ(event.data_address, installed()->initrd_base);
    EXPECT_EQ(event.data_length, installed()->initrd_size);
    EXPECT_EQ(event.data, joined(file_a, file_b));
    EXPECT_EQ(event.register_index, 9u);
    const std::string tag = "Orvek initrd";
    // Guards the pointer arithmetic below. The tag and its terminating zero take the last 13 bytes
    // of the record, so a shorter record would put the pointer before its start.
    ASSERT_GE(event.record.size(), tag.size() + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(event.record.data()) + event.record.size() - tag.size() - 1),
              tag);
    EXPECT_EQ(fw.console.text(), from_files + measured);
    expect_published(joined(file_a, file_b));
}

// A failed measurement costs only a warning: the result is still success and the disk is
// published. The status shown is EFI_DEVICE_ERROR, the error bit plus 7.
TEST_F(InitrdTest, FailedMeasurementKeepsTheDisk) {
    fw.make<sim::tcg2_model>(fw).install();
    install_device(device_disk);
    fw.fail(sim::svc::Tcg2HashLogExtendEvent, 1, EFI_DEVICE_ERROR);
    ASSERT_EQ(acquire(), EFI_SUCCESS);
    EXPECT_EQ(fw.console.text(), from_device + line("WARNING: Failed to measure data for event 0: 0x8000000000000007"));
    expect_published(device_disk);
}

// --- the levels of the info lines ---

struct info_case {
    const char* label;
    bool device;
    bool tpm;
    std::string lines;
};

std::ostream& operator<<(std::ostream& out, const info_case& c) { return out << c.label; }

class InitrdInfoLevelTest : public InitrdTest, public ::testing::WithParamInterface<info_case> {};

// Level 6: shown below a threshold of 7, hidden at 6, where a warning or an error still shows.
TEST_P(InitrdInfoLevelTest, LinesAreAtInfoLevel) {
    const info_case& c = GetParam();
    if (c.device) install_device(device_disk);
    if (c.tpm) fw.make<sim::tcg2_model>(fw).install();
    set_options(u"initrd=a initrd=b");
    for (int32_t threshold : {7, 6}) {
        SCOPED_TRACE(threshold);
        log_threshold = threshold;
        fw.console.clear();
        ASSERT_EQ(acquire(), EFI_SUCCESS);
        EXPECT_EQ(fw.console.text(), threshold == 7 ? c.lines : "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Initrd, InitrdInfoLevelTest,
    ::testing::Values(info_case{"files", false, false, from_files},
                      info_case{"files_measured", false, true, from_files + measured},
                      info_case{"device", true, false, from_device},
                      info_case{"device_measured", true, true, from_device + measured}),
    [](const ::testing::TestParamInfo<info_case>& info) { return std::string(info.param.label); });

// --- the table, on both roads ---

struct table_case {
    const char* label;
    bool device;
    sim::service target;
    efi_status injected;
};

std::ostream& operator<<(std::ostream& out, const table_case& c) { return out << c.label; }

class InitrdTableTest : public InitrdTest, public ::testing::WithParamInterface<table_case> {};

TEST_P(InitrdTableTest, FailedTableGivesTheDiskBack) {
    const table_case& c = GetParam();
    if (c.device) install_device(device_disk);
    set_options(u"initrd=a initrd=b");
    // The first pool allocation is already the table's own on both roads. That is why the line
    // about the loaded disk appears before the failure, and why the disk's pages then have to be
    // given back.
    fw.fail(c.target, 1, c.injected);
    EXPECT_EQ(acquire(), c.injected);
    EXPECT_EQ(fw.injected_failures(), 1u);
    expect_nothing_published();
    EXPECT_EQ(fw.console.text(), (c.device ? from_device : from_files) + failed_line(c.injected));
}

// Both roads are covered because the disk's pages are obtained differently on each, yet must be
// released in the same way. The status reaches the caller unchanged, including a warning, which
// counts as a failure here too.
INSTANTIATE_TEST_SUITE_P(
    Initrd, InitrdTableTest,
    ::testing::Values(
        table_case{"device_pool", true, sim::svc::AllocatePool, EFI_OUT_OF_RESOURCES},
        table_case{"device_install", true, sim::svc::InstallConfigurationTable, EFI_OUT_OF_RESOURCES},
        table_case{"device_install_warning", true, sim::svc::InstallConfigurationTable, sim::warn_stale_data},
        table_case{"files_pool", false, sim::svc::AllocatePool, EFI_OUT_OF_RESOURCES},
        table_case{"files_install", false, sim::svc::InstallConfigurationTable, EFI_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<table_case>& info) { return std::string(info.param.label); });

TEST_F(InitrdTest, TableMayBePublishedWithoutAPlaceForItsAddress) {
    install_device(device_disk);
    // Calls the function directly, since the acquire helper always supplies a place for the
    // address. The table must then be found through its GUID alone.
    ASSERT_EQ(efi_acquire_initrd(&fw.loaded_image(), all_ones, hard_limit, nullptr), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(disk_of(installed()), device_disk);
}

// --- the sequence's call ---

constexpr uint64_t sequence_image_base = 0x7c8a0000;  // in the block at 1 GiB

// Tells whether the kernel was entered. setjmp first returns 0 and the sequence runs; the
// simulated kernel entry jumps back here with a nonzero value, which sets the flag. If the
// sequence simply returns, the flag stays false. setjmp has to be called in this very function, as
// its frame must still be alive at the jump.
bool run_sequence(sim::firmware& fw) {
    volatile bool entered = false;
    if (setjmp(sim::cpu().arm_kernel_entry()) == 0)
        efi_run_boot_sequence(fw.image_handle(), &fw.loaded_image(), sequence_image_base, "");
    else
        entered = true;
    return entered;
}

// The disk goes below the image's 1 GiB block plus 128 TiB: the last byte below that limit,
// the block being 64 KiB aligned.
TEST_F(InitrdTest, SequenceLoadsTheDiskBelowTheImageBlockPlus128TiB) {
    install_device(device_disk);
    EXPECT_TRUE(run_sequence(fw));
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(disk_of(installed()), device_disk);
    // The image base 0x7c8a0000 rounds down to 0x40000000; adding 128 TiB and subtracting 1 gives
    // 0x80003fffffff. The disk's request is also the first page allocation of the whole sequence.
    EXPECT_EQ(fw.nth(sim::svc::AllocatePages, 1).inputs.at(0), (1ull << 30) + (1ull << 47) - 1);
}

TEST_F(InitrdTest, SequenceGoesOnWithoutTheDisk) {
    install_device(device_disk);
    fw.fail(sim::svc::LoadFile2, 2, EFI_DEVICE_ERROR);
    // The failed disk must not stop the boot, so the kernel is still entered.
    EXPECT_TRUE(run_sequence(fw));
    EXPECT_EQ(installed(), nullptr);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // console begins with the failure line and leaves room for later messages from the sequence.
    EXPECT_EQ(fw.console.text().rfind(failed_line(EFI_LOAD_ERROR), 0), 0u);
}

}  // namespace
