// The entry up to the decompression: messages, placement, statuses, and what is released.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/decompress.h"
#include "include/options.h"
#include "tests/sim/rng_model.h"
#include "tests/sim/sim.h"
#include "tests/unit/fixture_files.h"

extern "C" efi_status efi_decompressor_entry(efi_handle image_handle, efi_system_table* system_table);

namespace {

// Until the boot sequence is in, a successful decompression ends in this status.
constexpr efi_status after_decompression = EFI_UNSUPPORTED;

// One machine: a region the image can be placed in (at 1 GiB, real memory), the payload,
// load options, and optionally an RNG.
struct machine {
    explicit machine(std::u16string options, bool with_rng = false) {
        frame = read_fixture("small.zst");
        memory_size = round_to_granule(read_fixture("small.bin").size());
        sim::image().set_payload(frame, memory_size);
        sim::image().code_size = 0x10000;
        fw.set_load_options(options);
        if (with_rng) {
            rng = &fw.make<sim::rng_model>(fw);
            rng->install();
        }
    }

    efi_status boot() { return efi_decompressor_entry(fw.image_handle(), fw.system_table()); }

    // The address the image was placed at, from the AllocateAddress call.
    uint64_t image_address() const {
        for (const sim::call_record* call : fw.calls_of(sim::svc::AllocatePages))
            if (call->arg(0) == AllocateAddress) return call->inputs.at(0);
        return 0;
    }

    sim::firmware fw;
    sim::rng_model* rng = nullptr;
    std::vector<uint8_t> frame;
    uint32_t memory_size = 0;
};

TEST(Entry, DecompressesAndReleasesEverything) {
    machine m(u"efi=debug");
    EXPECT_EQ(m.boot(), after_decompression);
    EXPECT_EQ(m.fw.console.text(),
              "EFI stub: Decompressing Orvek Kernel...\r\n"
              "EFI stub: EFI_RNG_PROTOCOL unavailable\r\n");
    EXPECT_EQ(kaslr_disabled, 1);
    EXPECT_EQ(m.fw.leak_report(), "");
    EXPECT_EQ(m.image_address() % 0x10000, 0u);
}

TEST(Entry, InfoLinesAreHiddenAtTheDefaultLevel) {
    machine m(u"");
    EXPECT_EQ(m.boot(), after_decompression);
    EXPECT_EQ(m.fw.console.text(), "");
}

TEST(Entry, NoKaslrUsesTwoMegabyteAlignmentAndDrawsNothing) {
    machine m(u"nokaslr efi=debug", true);
    EXPECT_EQ(m.boot(), after_decompression);
    EXPECT_EQ(m.fw.console.text(),
              "EFI stub: Decompressing Orvek Kernel...\r\n"
              "EFI stub: KASLR disabled on kernel command line\r\n");
    EXPECT_EQ(m.fw.count(sim::svc::GetRNG), 0u);
    EXPECT_EQ(m.image_address() % 0x200000, 0u);
    EXPECT_EQ(m.fw.leak_report(), "");
}

TEST(Entry, WithoutRandomValueThePlacementIsTheLastSlot) {
    uint64_t fixed = 0;
    {
        machine m(u"");
        m.boot();
        fixed = m.image_address();
    }
    machine m(u"", true);
    m.rng->queue_bytes({0, 0, 0, 0});  // the value 0 takes the first slot
    EXPECT_EQ(m.boot(), after_decompression);
    EXPECT_EQ(kaslr_disabled, 0);
    EXPECT_LT(m.image_address(), fixed);
    EXPECT_EQ(m.fw.nth(sim::svc::GetRNG, 1).arg(2), 4u);
}

TEST(Entry, FailedDrawIsReportedAndTheBootGoesOn) {
    machine m(u"", true);
    m.rng->answer = EFI_NOT_READY;
    EXPECT_EQ(m.boot(), after_decompression);
    EXPECT_EQ(m.fw.console.text(), "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000006)\r\n");
    EXPECT_EQ(kaslr_disabled, 1);
    EXPECT_EQ(m.fw.leak_report(), "");
}

TEST(Entry, NoRoomForTheImage) {
    machine m(u"");
    m.fw.memory.clear_map();
    m.fw.memory.add_arena(0x30000);  // room for the workspace, not for the image beside it
    EXPECT_EQ(m.boot(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(m.fw.console.text(), "EFI stub: ERROR: Failed to allocate memory\r\n");
    EXPECT_EQ(m.fw.leak_report(), "");
}

// What the entry answers and prints when one firmware call fails.
struct outcome {
    efi_status status;
    std::string message;  // a line the console must show; empty: no error line at all
};

bool is_guid(const sim::call_record& call, const efi_guid& guid) {
    return efi_guid_equal(*call.pointer<const efi_guid>(0), guid);
}

outcome expected_outcome(const sim::call_record& failed, efi_status injected) {
    std::string name = failed.name;
    auto is = [&](const sim::service& s, uint64_t nth) { return name == s.name && failed.ordinal == nth; };
    if (is(sim::svc::HandleProtocol, 1))
        return {injected, "EFI stub: ERROR: Failed to locate parent's loaded image protocol"};
    if (is(sim::svc::AllocatePool, 1)) return {EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL"};
    if (is(sim::svc::AllocatePool, 2)) return {injected, "EFI stub: ERROR: Failed to parse EFI load options"};
    if (is(sim::svc::AllocatePages, 1)) return {injected, ""};
    if (name == sim::svc::LocateProtocol.name && is_guid(failed, EFI_RNG_PROTOCOL_GUID))
        return {after_decompression, "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000007)"};
    if (name == sim::svc::GetRNG.name)
        return {after_decompression, "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000007)"};
    if (is(sim::svc::GetMemoryMap, 1)) return {EFI_LOAD_ERROR, "EFI stub: ERROR: Failed to allocate memory"};
    if (is(sim::svc::AllocatePool, 3) || is(sim::svc::GetMemoryMap, 2) || is(sim::svc::AllocatePages, 2))
        return {injected, "EFI stub: ERROR: Failed to allocate memory"};
    // Measurement and page protection: reported as the firmware answers, and the boot goes on.
    return {after_decompression, ""};
}

TEST(Entry, EveryFirmwareCallFailedInTurn) {
    std::vector<sim::failure_point> points;
    std::vector<sim::call_record> baseline;
    {
        machine m(u"efi=debug", true);
        ASSERT_EQ(m.boot(), after_decompression);
        points = m.fw.failure_points();
        baseline.assign(m.fw.calls().begin(), m.fw.calls().end());
    }
    ASSERT_GT(points.size(), 10u);
    constexpr efi_status injected = EFI_DEVICE_ERROR;
    for (const sim::failure_point& point : points) {
        // A refused release keeps its block whatever the caller does; nothing to check there.
        std::string name = point.target.name;
        if (name == sim::svc::FreePages.name || name == sim::svc::FreePool.name) continue;
        const sim::call_record* failed = nullptr;
        for (const sim::call_record& call : baseline)
            if (name == call.name && call.ordinal == point.nth) failed = &call;
        ASSERT_NE(failed, nullptr);
        outcome want = expected_outcome(*failed, injected);
        SCOPED_TRACE(name + " #" + std::to_string(point.nth));

        machine m(u"efi=debug", true);
        m.fw.fail(point, injected);
        EXPECT_EQ(m.boot(), want.status);
        EXPECT_EQ(m.fw.injected_failures(), 1u);
        std::string console = m.fw.console.text();
        if (want.message.empty()) {
            EXPECT_EQ(console.find("ERROR"), std::string::npos) << console;
        } else {
            EXPECT_NE(console.find(want.message + "\r\n"), std::string::npos) << console;
        }
        EXPECT_EQ(m.fw.leak_report(), "");
    }
}

}  // namespace
