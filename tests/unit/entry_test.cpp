// The whole boot from the entry: messages, placement, statuses, and what is released or survives.
#include <gtest/gtest.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "boot/boot_sequence.h"
#include "boot/decompress.h"
#include "include/memory_map.h"
#include "include/options.h"
#include "tests/sim/rng_model.h"
#include "tests/sim/sim.h"
#include "tests/unit/fixture_files.h"

extern "C" efi_status efi_decompressor_entry(efi_handle image_handle, efi_system_table* system_table);

namespace {

// What machine::boot answers when the boot jumped into the kernel: a status the entry never returns.
constexpr efi_status kernel_entered = 0x7fffffffffffff00;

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

    efi_status boot() {
        volatile efi_status status = kernel_entered;
        if (setjmp(sim::cpu().arm_kernel_entry()) == 0)
            status = efi_decompressor_entry(fw.image_handle(), fw.system_table());
        return status;
    }

    // After a boot that reached the kernel: what is left besides installed tables is exactly
    // the kernel image, its device tree, the command line and, with a virtual map, the runtime map.
    void expect_only_handover_left() const {
        auto installed = [&](uint64_t address) {
            for (const efi_configuration_table& entry : fw.tables.entries())
                if (reinterpret_cast<uintptr_t>(entry.VendorTable) == address) return true;
            return false;
        };
        size_t pages = 0, pools = 0;
        for (const auto& block : fw.pages_left())
            if (!installed(block.base)) pages++;
        for (const auto& block : fw.pools_left())
            if (!installed(reinterpret_cast<uintptr_t>(block.address))) pools++;
        EXPECT_EQ(pages, 2u) << fw.leak_report(true);
        EXPECT_EQ(pools, virtual_map_disabled ? 1u : 2u) << fw.leak_report(true);
    }

    // The address the image was placed at, from the AllocateAddress call.
    uint64_t image_address() const {
        for (const sim::call_record* call : fw.calls_of(sim::svc::AllocatePages))
            if (call->arg(0) == AllocateAddress) return call->inputs.at(0);
        return 0;
    }

    // The last 64 KiB slot of the free memory: the image ends where the workspace, taken
    // from the top of the arena first, begins.
    void expect_last_granule_slot() const {
        uint64_t workspace = reinterpret_cast<uintptr_t>(decompression_workspace);
        ASSERT_NE(workspace % 0x200000, round_to_granule(memory_size) % 0x200000)
            << "the two alignments would give the same slot";
        EXPECT_EQ(image_address() + round_to_granule(memory_size), workspace);
    }

    sim::firmware fw;
    sim::rng_model* rng = nullptr;
    std::vector<uint8_t> frame;
    uint32_t memory_size = 0;
};

TEST(Entry, BootsIntoTheKernel) {
    machine m(u"efi=debug");
    EXPECT_EQ(m.boot(), kernel_entered);
    EXPECT_EQ(m.fw.console.text(),
              "EFI stub: Decompressing Orvek Kernel...\r\n"
              "EFI stub: EFI_RNG_PROTOCOL unavailable\r\n"
              "EFI stub: Generating empty DTB\r\n"
              "EFI stub: Exiting boot services...\r\n");
    EXPECT_EQ(kaslr_disabled, 1);
    m.expect_last_granule_slot();
    EXPECT_EQ(sim::cpu().kernel_entry, m.image_address());
    EXPECT_TRUE(m.fw.exited());
    m.expect_only_handover_left();
}

TEST(Entry, ImageIsLoaderCodeBelow2To48) {
    constexpr uint64_t limit = 1ull << 48;
    machine m(u"");
    // Last in map order, so the last slot of all would lie up there.
    m.fw.memory.add_region(EfiConventionalMemory, limit, 0x1000);
    // Nothing lies behind those addresses: a slot there is refused rather than decoded into.
    m.fw.before(sim::svc::AllocatePages, [&m](const sim::call_record& call) {
        if (call.arg(0) == AllocateAddress && call.inputs.at(0) >= limit)
            m.fw.fail(sim::svc::AllocatePages, call.ordinal, EFI_NOT_FOUND);
    });
    EXPECT_EQ(m.boot(), kernel_entered);
    m.expect_last_granule_slot();
    for (const sim::call_record* call : m.fw.calls_of(sim::svc::AllocatePages))
        if (call->arg(0) == AllocateAddress) EXPECT_EQ(call->arg(1), uint64_t(EfiLoaderCode));
}

TEST(Entry, InfoLinesAreHiddenAtTheDefaultLevel) {
    for (const char16_t* options : {u"", u"nokaslr"}) {
        machine m(options);
        EXPECT_EQ(m.boot(), kernel_entered);
        EXPECT_EQ(m.fw.console.text(), "");
    }
}

TEST(Entry, NoKaslrUsesTwoMegabyteAlignmentAndDrawsNothing) {
    machine m(u"nokaslr efi=debug", true);
    EXPECT_EQ(m.boot(), kernel_entered);
    EXPECT_EQ(m.fw.console.text(),
              "EFI stub: Decompressing Orvek Kernel...\r\n"
              "EFI stub: KASLR disabled on kernel command line\r\n"
              "EFI stub: Generating empty DTB\r\n"
              "EFI stub: Exiting boot services...\r\n");
    EXPECT_EQ(m.fw.count(sim::svc::GetRNG), 0u);
    EXPECT_EQ(m.image_address() % 0x200000, 0u);
    m.expect_only_handover_left();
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
    EXPECT_EQ(m.boot(), kernel_entered);
    EXPECT_EQ(kaslr_disabled, 0);
    EXPECT_LT(m.image_address(), fixed);
    EXPECT_EQ(m.fw.nth(sim::svc::GetRNG, 1).arg(2), 4u);
}

TEST(Entry, FailedDrawIsReportedAndTheBootGoesOn) {
    machine m(u"", true);
    m.rng->answer = EFI_NOT_READY;
    EXPECT_EQ(m.boot(), kernel_entered);
    EXPECT_EQ(m.fw.console.text(), "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000006)\r\n");
    EXPECT_EQ(kaslr_disabled, 1);
    m.expect_last_granule_slot();
    m.expect_only_handover_left();
}

TEST(Entry, NoRoomForTheImage) {
    machine m(u"");
    m.fw.memory.clear_map();
    m.fw.memory.add_arena(0x30000);  // room for the workspace, not for the image beside it
    EXPECT_EQ(m.boot(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(m.fw.console.text(), "EFI stub: ERROR: Failed to allocate memory\r\n");
    EXPECT_EQ(m.fw.leak_report(), "");
}

TEST(Entry, FailedDecompressionReleasesTheImageAndTheCommandLine) {
    machine m(u"root=/dev/vda");
    m.frame.back() ^= 0x01;  // the frame ends with its content checksum
    sim::image().set_payload(m.frame, m.memory_size);
    EXPECT_EQ(m.boot(), EFI_LOAD_ERROR);
    EXPECT_EQ(m.fw.console.text(), "EFI stub: ERROR: ZSTD-decompression failed with status 22\r\n");
    EXPECT_NE(m.image_address(), 0u);
    EXPECT_EQ(m.fw.leak_report(), "");
}

TEST(Entry, ReleasesAfterAFailedExitThatShutBootServicesDown) {
    machine m(u"root=/dev/vda");
    m.fw.partial_shutdown_on_failed_exit = true;
    m.fw.fail(sim::svc::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    m.fw.fail(sim::svc::ExitBootServices, 2, EFI_INVALID_PARAMETER);
    EXPECT_EQ(m.boot(), EFI_LOAD_ERROR);
    EXPECT_TRUE(m.fw.partly_shut_down());
    EXPECT_EQ(m.fw.console.text(),
              "EFI stub: ERROR: Exit boot services failed.\r\n"
              "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n");
    // The image and the command line are given back too; the final map stays installed.
    EXPECT_EQ(m.fw.leak_report(true), "");
    EXPECT_NE(m.fw.tables.find(final_memory_map_table_guid), nullptr);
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
        return {kernel_entered, "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000007)"};
    if (name == sim::svc::GetRNG.name)
        return {kernel_entered, "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000007)"};
    if (is(sim::svc::GetMemoryMap, 1)) return {EFI_LOAD_ERROR, "EFI stub: ERROR: Failed to allocate memory"};
    if (is(sim::svc::AllocatePool, 3) || is(sim::svc::GetMemoryMap, 2) || is(sim::svc::AllocatePages, 2))
        return {injected, "EFI stub: ERROR: Failed to allocate memory"};
    // Measurement and page protection: reported as the firmware answers, and the boot goes on.
    return {kernel_entered, ""};
}

// After the decompression: the calls whose failure the boot survives without the item.
bool boot_goes_on_without(const sim::call_record& call) {
    std::string name = call.name;
    if (name == sim::svc::InstallConfigurationTable.name) return is_guid(call, memreserve_table_guid);
    if (name == sim::svc::AllocatePool.name) return call.arg(1) == sizeof(memreserve_table);
    if (name == sim::svc::LocateProtocol.name) return is_guid(call, EFI_RNG_PROTOCOL_GUID);
    // The secure-boot state only matters to "dtb=" files, which this boot names none of.
    return name == sim::svc::GetRNG.name || name == sim::svc::SetVirtualAddressMap.name ||
           name == sim::svc::GetVariable.name;
}

TEST(Entry, EveryFirmwareCallFailedInTurn) {
    std::vector<sim::failure_point> points;
    std::vector<sim::call_record> baseline;
    {
        machine m(u"efi=debug", true);
        ASSERT_EQ(m.boot(), kernel_entered);
        points = m.fw.failure_points();
        baseline.assign(m.fw.calls().begin(), m.fw.calls().end());
    }
    // The decompression ends with the page protection's protocol lookup.
    size_t decompressed = 0;
    for (size_t i = 0; i < baseline.size(); i++)
        if (std::string(baseline[i].name) == sim::svc::LocateProtocol.name &&
            is_guid(baseline[i], EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID))
            decompressed = i;
    ASSERT_GT(decompressed, 0u);
    ASSERT_GT(points.size(), 20u);
    constexpr efi_status injected = EFI_DEVICE_ERROR;
    for (const sim::failure_point& point : points) {
        // A refused release keeps its block whatever the caller does; nothing to check there.
        std::string name = point.target.name;
        // A lost console line changes nothing else.
        if (name == sim::svc::FreePages.name || name == sim::svc::FreePool.name) continue;
        if (name.rfind("ConOut.", 0) == 0) continue;
        size_t index = baseline.size();
        for (size_t i = 0; i < baseline.size(); i++)
            if (name == baseline[i].name && baseline[i].ordinal == point.nth) index = i;
        ASSERT_LT(index, baseline.size());
        const sim::call_record& failed = baseline[index];
        SCOPED_TRACE(name + " #" + std::to_string(point.nth));

        machine m(u"efi=debug", true);
        m.fw.fail(point, injected);
        efi_status status = m.boot();
        EXPECT_EQ(m.fw.injected_failures(), 1u);
        std::string console = m.fw.console.text();
        if (index <= decompressed) {
            outcome want = expected_outcome(failed, injected);
            EXPECT_EQ(status, want.status);
            if (want.message.empty()) {
                EXPECT_EQ(console.find("ERROR"), std::string::npos) << console;
            } else {
                EXPECT_NE(console.find(want.message + "\r\n"), std::string::npos) << console;
            }
            if (status != kernel_entered) EXPECT_EQ(m.fw.leak_report(), "");
        } else if (boot_goes_on_without(failed)) {
            EXPECT_EQ(status, kernel_entered) << console;
        } else {
            // The device-tree step, exit included: the boot ends and only installed tables stay.
            // Only the runtime-map buffer's pool passes its own status up to the firmware.
            bool runtime_map_pool = name == sim::svc::AllocatePool.name &&
                                    console.find("EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n") !=
                                        std::string::npos;
            EXPECT_EQ(status, runtime_map_pool ? injected : EFI_LOAD_ERROR) << console;
            EXPECT_NE(console.find("EFI stub: ERROR: Failed to update FDT and exit boot services\r\n"),
                      std::string::npos) << console;
            if (!m.fw.exited()) EXPECT_EQ(m.fw.leak_report(true), "");
        }
        if (status == kernel_entered) m.expect_only_handover_left();
    }
}

}  // namespace
