// The whole boot from the entry: messages, placement, statuses, and what is released or survives.
#include <gtest/gtest.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "boot/boot_sequence.h"
#include "boot/decompress.h"
#include "include/memory_map.h"
#include "include/options.h"
#include "tests/sim/measurement_model.h"
#include "tests/sim/memory_attribute_model.h"
#include "tests/sim/rng_model.h"
#include "tests/sim/sim.h"
#include "tests/unit/boot_sweep.h"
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

    // With "nokaslr" the last 2 MiB slot: the highest 2 MiB boundary whose block still ends
    // at or below the workspace.
    void expect_last_section_slot() const {
        uint64_t workspace = reinterpret_cast<uintptr_t>(decompression_workspace);
        uint64_t slot = (workspace - round_to_granule(memory_size)) & ~uint64_t(0x1fffff);
        ASSERT_NE(slot + round_to_granule(memory_size), workspace) << "the two alignments would give the same slot";
        EXPECT_EQ(image_address(), slot);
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
    // The one draw is the seed table's own 32 bytes, after the placement.
    EXPECT_EQ(m.fw.count(sim::svc::GetRNG), 1u);
    EXPECT_EQ(m.fw.nth(sim::svc::GetRNG, 1).arg(2), 32u);
    m.expect_last_section_slot();
    m.expect_only_handover_left();
}

// Each line of the entry at its level: shown only below the thresholds that its level allows.
TEST(Entry, LinesCarryTheirLevels) {
    using sweep::error;
    using sweep::info;
    struct row {
        const char* what;
        const char16_t* options;
        bool corrupt_payload;
        std::vector<sweep::line> lines;
    };
    const row rows[] = {
        {"nokaslr", u"nokaslr", false,
         {info("Decompressing Orvek Kernel..."), info("KASLR disabled on kernel command line"),
          info("Generating empty DTB"), info("Exiting boot services...")}},
        {"no RNG", u"", false,
         {info("Decompressing Orvek Kernel..."), info("EFI_RNG_PROTOCOL unavailable"), info("Generating empty DTB"),
          info("Exiting boot services...")}},
        {"corrupt payload", u"nokaslr", true,
         {info("Decompressing Orvek Kernel..."), info("KASLR disabled on kernel command line"),
          error("ZSTD-decompression failed with status 22")}},
    };
    for (const row& r : rows) {
        for (int32_t threshold : sweep::all_thresholds) {
            SCOPED_TRACE(std::string(r.what) + " at threshold " + std::to_string(threshold));
            machine m(r.options);
            if (r.corrupt_payload) {
                m.frame.back() ^= 0x01;
                sim::image().set_payload(m.frame, m.memory_size);
            }
            log_threshold = threshold;
            m.boot();
            EXPECT_EQ(m.fw.console.text(), sweep::joined(sweep::pieces_at(r.lines, threshold)));
        }
    }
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
    // The seed table's draw fails the same way and, without a "RandomSeed", leaves no seed.
    EXPECT_EQ(m.fw.console.text(),
              "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000006)\r\n"
              "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n");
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

// --- every firmware call of the whole boot failed in turn ---

// The sweep's machine: besides the RNG, a TPM that measures the load options and the disk,
// the memory-attribute protocol and a device serving the disk, so that every call the boot
// can make is made.
struct sweep_machine : machine {
    sweep_machine(int32_t threshold, bool stale_key, bool partial_shutdown) : machine(command_line, true) {
        sim::install_memory_attributes(fw, EFI_MEMORY_WB);
        sweep::arrange_platform(fw, threshold, stale_key, partial_shutdown);
    }
    static constexpr const char16_t* command_line = u"root=/dev/vda";
    static constexpr uint64_t command_line_bytes = 14;
};

std::vector<std::pair<sim::service, std::string>> whole_boot_calls(bool stale_key) {
    std::vector<std::pair<sim::service, std::string>> calls = {
        {sim::svc::HandleProtocol, "loaded image"},
        {sim::svc::LocateProtocol, "measure lookup"},
        {sim::svc::AllocatePool, "measure record"},
        {sim::svc::Tcg2HashLogExtendEvent, "measure hash"},
        {sim::svc::FreePool, "measure release"},
        {sim::svc::AllocatePool, "command line"},
        {sim::svc::AllocatePool, "parser copy"},
        {sim::svc::FreePool, "parser release"},
        {sim::svc::AllocatePages, "workspace"},
        {sim::svc::FreePages, "workspace spare release"},
        {sim::svc::LocateProtocol, "rng lookup"},
        {sim::svc::GetRNG, "rng draw"},
        {sim::svc::GetMemoryMap, "placement probe"},
        {sim::svc::AllocatePool, "placement pool"},
        {sim::svc::GetMemoryMap, "placement read"},
        {sim::svc::AllocatePages, "placement slot"},
        {sim::svc::FreePool, "placement release"},
        {sim::svc::FreePages, "workspace release"},
        {sim::svc::LocateProtocol, "protection lookup"},
        {sim::svc::GetMemoryAttributes, "attributes get"},
        {sim::svc::SetMemoryAttributes, "code read-only"},
        {sim::svc::SetMemoryAttributes, "data non-executable"},
    };
    for (const auto& call : sweep::handover_calls(true, stale_key)) calls.push_back(call);
    return calls;
}

const sweep::line decompressing = sweep::info("Decompressing Orvek Kernel...");

// A boot that reached the sequence: the entry's lines, then the sequence's part; the kernel
// keeps its image and the command line.
sweep::outcome through_sequence(std::vector<sweep::line> early, std::vector<sweep::line> decode,
                                sweep::outcome sequence, std::vector<std::string> extra_blocks = {}) {
    sweep::outcome o = sequence;
    o.lines = early;
    o.lines.push_back(decompressing);
    o.lines = sweep::with(sweep::with(o.lines, decode), sequence.lines);
    if (sequence.entered) o.blocks = sweep::with_names(o.blocks, {"image", "command line"});
    o.blocks = sweep::with_names(o.blocks, extra_blocks);
    return o;
}

// An end before the sequence: the entry has given back all it took.
sweep::outcome ended_early(efi_status status, std::vector<sweep::line> lines) {
    sweep::outcome o;
    o.entered = false;
    o.status = status;
    o.lines = std::move(lines);
    return o;
}

// What the boot must do when the call of that role answers the status.
sweep::outcome whole_boot_outcome(const std::string& role, efi_status status, bool services_gone) {
    using sweep::error;
    using sweep::info;
    using sweep::warning;
    sweep::outcome sequence;
    if (sweep::handover_outcome(role, status, &sequence, services_gone)) return through_sequence({}, {}, sequence);
    sequence = sweep::handover_baseline();
    const sweep::line no_room = error("Failed to allocate memory");
    if (role == "loaded image") return ended_early(status, {error("Failed to locate parent's loaded image protocol")});
    // The measurement comes before the options, and its failure never ends the boot.
    if (role == "measure lookup" || role == "protection lookup") return through_sequence({}, {}, sequence);
    if (role == "measure record" || role == "measure hash")
        return through_sequence({warning("Failed to measure data for event 1: " + sweep::hex(status))}, {}, sequence);
    if (role == "measure release") return through_sequence({}, {}, sequence, {"measurement record"});
    if (role == "command line")
        return ended_early(EFI_OUT_OF_RESOURCES, {error("getting command line via LOADED_IMAGE_PROTOCOL")});
    if (role == "parser copy") return ended_early(status, {error("Failed to parse EFI load options")});
    if (role == "parser release") return through_sequence({}, {}, sequence, {"parser copy"});
    if (role == "workspace") return ended_early(status, {decompressing});
    if (role == "workspace spare release") return through_sequence({}, {}, sequence, {"workspace spare"});
    if (role == "rng lookup" || role == "rng draw")
        return through_sequence({},
                                {status == EFI_NOT_FOUND
                                     ? info("EFI_RNG_PROTOCOL unavailable")
                                     : error("efi_get_random_bytes() failed (" + sweep::hex(status) + ")")},
                                sequence);
    if (role == "placement probe") {
        // The probe's size comes with EFI_BUFFER_TOO_SMALL, which is all a probe asks for.
        if (status == EFI_BUFFER_TOO_SMALL) return through_sequence({}, {}, sequence);
        return ended_early(EFI_LOAD_ERROR, {decompressing, no_room});
    }
    if (role == "placement pool" || role == "placement read" || role == "placement slot")
        return ended_early(status, {decompressing, no_room});
    if (role == "placement release") return through_sequence({}, {}, sequence, {"map copy"});
    if (role == "workspace release") return through_sequence({}, {}, sequence, {"workspace"});
    if (role == "attributes get")
        return through_sequence(
            {}, {warning("Failed to retrieve memory attributes for image region: " + sweep::hex(status))}, sequence);
    if (role == "code read-only")
        return through_sequence({}, {warning("Failed to remap code region read-only")}, sequence);
    if (role == "data non-executable")
        return through_sequence({}, {warning("Failed to remap data region non-executable")}, sequence);
    ADD_FAILURE() << "no outcome for " << role;
    return {};
}

// One boot with the call failed; the outcome checked at the threshold.
void expect_whole_boot(const sweep::swept_call& call, efi_status status, int32_t threshold, bool stale_key,
                       bool partial_shutdown) {
    SCOPED_TRACE(call.role + " (" + call.point.target.name + " #" + std::to_string(call.point.nth) + ") answering " +
                 sweep::hex(status) + " at threshold " + std::to_string(threshold));
    sweep_machine m(threshold, stale_key, partial_shutdown);
    m.fw.fail(call.point, status);
    efi_status result = m.boot();
    EXPECT_EQ(m.fw.injected_failures(), stale_key ? 2u : 1u);
    sweep::block_names names(m.fw, sweep_machine::command_line_bytes);
    sweep::expect_outcome(m.fw, names, result == kernel_entered, result, whole_boot_outcome(call.role, status, stale_key && partial_shutdown),
                          threshold);
}

void sweep_whole_boot(bool stale_key, bool partial_shutdown) {
    std::vector<sweep::swept_call> calls;
    std::vector<std::string> baseline_pieces;
    {
        sweep_machine m(10, stale_key, partial_shutdown);
        ASSERT_EQ(m.boot(), kernel_entered) << m.fw.console.text();
        sweep::outcome want = through_sequence({}, {}, sweep::handover_baseline());
        sweep::expect_outcome(m.fw, sweep::block_names(m.fw, sweep_machine::command_line_bytes), true, 0, want, 10);
        calls = sweep::match_roles(m.fw, whole_boot_calls(stale_key));
        baseline_pieces = sweep::pieces_at(want.lines, 10);
        ASSERT_EQ(m.fw.count(sim::svc::OutputString), baseline_pieces.size());
    }
    sweep::for_each_failure(calls, stale_key, [&](const sweep::swept_call& call, efi_status status, int32_t threshold) {
        expect_whole_boot(call, status, threshold, stale_key, partial_shutdown);
    });
    if (stale_key) return;
    // A lost console write loses its text and nothing else.
    for (uint64_t nth = 1; nth <= baseline_pieces.size(); nth++) {
        SCOPED_TRACE("OutputString #" + std::to_string(nth));
        sweep_machine m(10, false, false);
        m.fw.fail(sim::svc::OutputString, nth, EFI_DEVICE_ERROR);
        ASSERT_EQ(m.boot(), kernel_entered);
        std::vector<std::string> pieces = baseline_pieces;
        pieces.erase(pieces.begin() + long(nth - 1));
        EXPECT_EQ(m.fw.console.text(), sweep::joined(pieces));
    }
}

TEST(Entry, EveryFirmwareCallFailedInTurn) { sweep_whole_boot(false, false); }

// The exit's retry: a stale key first, then each later call failed in turn, with a firmware
// that keeps boot services in the table and with one that takes them out.
TEST(Entry, EveryCallOfTheExitRetryFailedInTurn) {
    for (bool partial_shutdown : {false, true}) {
        SCOPED_TRACE(partial_shutdown ? "boot services taken out of the table" : "boot services kept");
        sweep_whole_boot(true, partial_shutdown);
    }
}

}  // namespace
