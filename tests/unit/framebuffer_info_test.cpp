/*
 * Checks the record that describes the framebuffer to the kernel, in two parts. Creation and
 * removal run against a simulated firmware whose call log shows the memory type, the order of
 * calls and the absence of leaks, also when a step is made to fail. The fill tests build a
 * graphics device from each table row and compare the resulting 64 bytes with a record assembled
 * from offsets and sizes alone, so a misplaced struct field cannot hide behind its own definition.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "graphics/framebuffer_info.h"
#include "tests/sim/sim.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint8_t table_guid_bytes[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                          0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};

uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

bytes bytes_of(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return bytes(b, b + n);
}

// The firmware keeps the address it is given as the table's key, so the GUID must not be a
// constant the compiler may fold or duplicate.
static_assert(!std::is_const_v<decltype(framebuffer_info_table_guid)>, "the table GUID lives in writable data");

TEST(FramebufferInfoGuid, IsTheScreenInformationTable) {
    EXPECT_EQ(bytes_of(&framebuffer_info_table_guid, 16), bytes(table_guid_bytes, table_guid_bytes + 16));
}

class FramebufferRecordTest : public ::testing::Test {
  protected:
    // Drops whatever was logged while the simulator was set up, so the counts in the tests start
    // from zero.
    void SetUp() override { fw.forget_calls(); }
    void* installed() { return fw.tables.find(framebuffer_info_table_guid); }

    sim::firmware fw;
};

TEST_F(FramebufferRecordTest, CreateInstallsAZeroedReclaimableRecord) {
    framebuffer_info_record* record = efi_create_framebuffer_info();
    ASSERT_NE(record, nullptr);

    ASSERT_EQ(fw.count(sim::svc::AllocatePool), 1u);
    const sim::call_record& allocation = fw.nth(sim::svc::AllocatePool, 1);
    // ACPI reclaim memory stays intact when boot services end, so the kernel can still read the
    // record there.
    EXPECT_EQ(allocation.arg(0), uint64_t{EfiACPIReclaimMemory});
    EXPECT_EQ(allocation.arg(1), 64u);
    EXPECT_EQ(allocation.outputs.at(0), address_of(record));
    // Fresh pool is not zero in the simulation, so this shows the record was cleared.
    EXPECT_EQ(bytes_of(record, 64), bytes(64, 0));

    ASSERT_EQ(fw.count(sim::svc::InstallConfigurationTable), 1u);
    const sim::call_record& install = fw.nth(sim::svc::InstallConfigurationTable, 1);
    EXPECT_EQ(install.arg(0), address_of(&framebuffer_info_table_guid));
    EXPECT_EQ(install.arg(1), address_of(record));
    EXPECT_EQ(installed(), record);
    EXPECT_EQ(fw.count(sim::svc::FreePool), 0u);
    EXPECT_EQ(fw.console.text(), "");

    efi_remove_framebuffer_info(record);
    EXPECT_EQ(fw.leak_report(), "");
}

// A failed step leaves nothing behind and says nothing; a warning counts as a failure.
TEST(FramebufferRecordFailures, GiveNullAndLeaveNothing) {
    const struct {
        const char* name;
        sim::service target;
        efi_status status;
    } cases[] = {
        {"pool", sim::svc::AllocatePool, EFI_OUT_OF_RESOURCES},
        {"install", sim::svc::InstallConfigurationTable, EFI_OUT_OF_RESOURCES},
        {"install warning", sim::svc::InstallConfigurationTable, sim::warn_stale_data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new simulator per row keeps logs, tables and injected failures apart, so the first
        // call of the target service is the one that fails.
        sim::firmware fw;
        fw.fail(c.target, 1, c.status);
        EXPECT_EQ(efi_create_framebuffer_info(), nullptr);
        EXPECT_EQ(fw.tables.find(framebuffer_info_table_guid), nullptr);
        EXPECT_EQ(fw.leak_report(), "");
        EXPECT_EQ(fw.console.text(), "");
        // When the pool call fails there is nothing to install or free. When the install fails the
        // pool already exists, and the same pointer has to go back to FreePool.
        const bool allocated = sim::same_service(c.target, sim::svc::InstallConfigurationTable);
        EXPECT_EQ(fw.count(sim::svc::InstallConfigurationTable), allocated ? 1u : 0u);
        if (allocated) {
            ASSERT_EQ(fw.count(sim::svc::FreePool), 1u);
            EXPECT_EQ(fw.nth(sim::svc::FreePool, 1).arg(0), fw.nth(sim::svc::AllocatePool, 1).outputs.at(0));
        }
    }
}

TEST_F(FramebufferRecordTest, RemoveUninstallsThenFrees) {
    framebuffer_info_record* record = efi_create_framebuffer_info();
    ASSERT_NE(record, nullptr);
    // Forgetting the calls made by creation makes the uninstall the first
    // InstallConfigurationTable in the log.
    fw.forget_calls();

    efi_remove_framebuffer_info(record);
    // The table entry goes first, so it does not point at freed memory. A null table pointer is
    // how UEFI removes an entry.
    EXPECT_EQ(fw.sequence(), (std::vector<std::string>{"InstallConfigurationTable", "FreePool"}));
    const sim::call_record& uninstall = fw.nth(sim::svc::InstallConfigurationTable, 1);
    EXPECT_EQ(uninstall.arg(0), address_of(&framebuffer_info_table_guid));
    EXPECT_EQ(uninstall.arg(1), 0u);
    EXPECT_EQ(fw.nth(sim::svc::FreePool, 1).arg(0), address_of(record));
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(FramebufferRecordTest, RemoveFreesEvenWhenTheUninstallFails) {
    framebuffer_info_record* record = efi_create_framebuffer_info();
    ASSERT_NE(record, nullptr);
    fw.forget_calls();
    // Armed after creation, so the failure hits the uninstall and not the install.
    fw.fail(sim::svc::InstallConfigurationTable, 1, EFI_NOT_FOUND);

    efi_remove_framebuffer_info(record);
    ASSERT_EQ(fw.count(sim::svc::FreePool), 1u);
    EXPECT_EQ(fw.nth(sim::svc::FreePool, 1).arg(0), address_of(record));
    EXPECT_EQ(fw.leak_report(), "");
    EXPECT_EQ(fw.console.text(), "");
}

TEST_F(FramebufferRecordTest, RemoveOfNullCallsNothing) {
    efi_remove_framebuffer_info(nullptr);
    EXPECT_TRUE(fw.calls().empty());
}

// --- the fill, from a device's Mode record built here ---

struct channels {
    // bits is the width of a channel and shift the position of its lowest bit in the pixel.
    uint8_t red_bits, red_shift, green_bits, green_shift, blue_bits, blue_shift, reserved_bits, reserved_shift;
};
constexpr channels rgb_layout = {8, 0, 8, 8, 8, 16, 8, 24};
constexpr channels bgr_layout = {8, 16, 8, 8, 8, 0, 8, 24};

struct fill_case {
    const char* name;
    // The current mode.
    uint32_t width, height;
    // Signed, so rows can hold values outside the enumeration, such as -1.
    int32_t format;
    efi_pixel_bitmask masks;
    // May differ from width; the line length in bytes follows from this one.
    uint32_t pixels_per_line;
    uint64_t base;
    uint64_t frame_buffer_size;
    // The record.
    uint16_t bits_per_pixel;
    uint16_t line_bytes;
    channels layout;
    uint32_t frame_size;
    // 1, or 3 when base has bits above the low 32.
    uint32_t flags;
};

const fill_case fill_cases[] = {
    {"rgb below 4 GiB", 800, 600, PixelRedGreenBlueReserved8BitPerColor, {}, 800, 0x80000000, 1920000,
     32, 3200, rgb_layout, 1920000, 1},
    {"bgr at 4.5 GiB", 800, 600, PixelBlueGreenRedReserved8BitPerColor, {}, 800, 0x120000000, 1920000,
     32, 3200, bgr_layout, 1920000, 3},
    {"bgr at 4 GiB", 640, 480, PixelBlueGreenRedReserved8BitPerColor, {}, 640, 0x100000000, 1228800,
     32, 2560, bgr_layout, 1228800, 3},
    {"bgr just below 4 GiB", 640, 480, PixelBlueGreenRedReserved8BitPerColor, {}, 640, 0xfff00000, 1228800,
     32, 2560, bgr_layout, 1228800, 1},
    {"1920x1080 bgr", 1920, 1080, PixelBlueGreenRedReserved8BitPerColor, {}, 1920, 0x40000000, 8294400,
     32, 7680, bgr_layout, 8294400, 1},
    // The frame size follows the line length, not the firmware's FrameBufferSize.
    {"1920x1080 bgr, 2048 per line", 1920, 1080, PixelBlueGreenRedReserved8BitPerColor, {}, 2048, 0x40000000,
     8294400, 32, 8192, bgr_layout, 8847360, 1},
    {"565 bit mask", 1024, 768, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 1024, 0x40000000, 0,
     16, 2048, {5, 11, 6, 5, 5, 0, 0, 0}, 2048 * 768, 1},
    {"x8r8g8b8 bit mask", 16, 2, PixelBitMask, {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000}, 16, 0x1000, 0,
     32, 64, bgr_layout, 128, 1},
    // Gaps count; the line's bits are rounded down to whole bytes.
    {"gapped masks", 7, 3, PixelBitMask, {0x00ff00ff, 0, 0x0f000000, 0x80000000}, 7, 0x1000, 0,
     29, 25, {24, 0, 0, 0, 4, 24, 1, 31}, 75, 1},
    {"full mask", 1, 1, PixelBitMask, {0xffffffff, 0, 0, 0}, 3, 0x1000, 0,
     32, 12, {32, 0, 0, 0, 0, 0, 0, 0}, 12, 1},
    {"empty masks", 100, 100, PixelBitMask, {}, 100, 0x1000, 0, 0, 0, {}, 0, 1},
    // Any format but 0 and 2 is laid out as blue-green-red.
    {"blt only", 800, 600, PixelBltOnly, {}, 800, 0, 0, 32, 3200, bgr_layout, 1920000, 1},
    {"format 7", 800, 600, 7, {0xf800, 0x07e0, 0x001f, 0}, 800, 0x1000, 0, 32, 3200, bgr_layout, 1920000, 1},
    {"format -1", 800, 600, -1, {}, 800, 0x1000, 0, 32, 3200, bgr_layout, 1920000, 1},
    // Narrow fields take the low bits, and the size is the product of the stored ones.
    {"wide mode", 70000, 65537, PixelRedGreenBlueReserved8BitPerColor, {}, 20000, 0xffffffff00001000, 0,
     32, 14464, rgb_layout, 14464, 3},
};

void put(bytes& record, size_t offset, uint64_t value, size_t size) {
    // Stores the low bytes first and drops the rest, so a width of 70000 put into two bytes
    // becomes 4464. Going byte by byte also suits unaligned offsets such as 0x36.
    for (size_t i = 0; i < size; i++) record[offset + i] = uint8_t(value >> (8 * i));
}

// The record as the kernel reads it, built from the offsets alone.
bytes expected_record(const fill_case& c) {
    // Starts from zeros, so a byte that no later write covers must be zero in the real record as
    // well.
    bytes record(64, 0);
    put(record, 0x0f, 0x70, 1);
    put(record, 0x12, c.width, 2);
    put(record, 0x14, c.height, 2);
    put(record, 0x16, c.bits_per_pixel, 2);
    // The 64-bit address is split: the low half goes here, the high half to 0x3a.
    put(record, 0x18, c.base, 4);
    put(record, 0x1c, c.frame_size, 4);
    put(record, 0x24, c.line_bytes, 2);
    const channels& l = c.layout;
    const uint8_t layout[8] = {l.red_bits,  l.red_shift,  l.green_bits,    l.green_shift,
                               l.blue_bits, l.blue_shift, l.reserved_bits, l.reserved_shift};
    for (size_t i = 0; i < 8; i++) record[0x26 + i] = layout[i];
    put(record, 0x32, 1, 2);
    put(record, 0x36, c.flags, 4);
    put(record, 0x3a, c.base >> 32, 4);
    return record;
}

TEST(FramebufferFill, DescribesTheCurrentMode) {
    for (const fill_case& c : fill_cases) {
        SCOPED_TRACE(c.name);
        efi_graphics_output_mode_information info{};
        info.HorizontalResolution = c.width;
        info.VerticalResolution = c.height;
        info.PixelFormat = c.format;
        info.PixelInformation = c.masks;
        info.PixelsPerScanLine = c.pixels_per_line;
        efi_graphics_output_protocol_mode mode{};
        mode.MaxMode = 4;
        mode.Mode = 2;
        mode.Info = &info;
        mode.SizeOfInfo = sizeof info;
        mode.FrameBufferBase = c.base;
        mode.FrameBufferSize = c.frame_buffer_size;
        // Only Mode is filled in and the protocol's function pointers stay null, so the fill has
        // to work from the Mode record without calling the device.
        efi_graphics_output_protocol device{};
        device.Mode = &mode;

        framebuffer_info_record record{};
        efi_fill_framebuffer_info(&record, &device);
        // Compares the whole struct; the vectors also differ if its size is not 64 bytes.
        EXPECT_EQ(bytes_of(&record, sizeof record), expected_record(c));
    }
}

}  // namespace
