#include "boot/boot_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/efifb_options.h"
#include "graphics/framebuffer_info.h"
#include "include/options.h"
#include "inputs/initrd.h"
#include "inputs/load_files.h"
#include "tests/sim/file_system_model.h"
#include "tests/sim/graphics_model.h"
#include "tests/sim/measurement_model.h"
#include "tests/sim/sim.h"
#include "tests/sim/smbios_model.h"
#include "tests/unit/boot_sweep.h"

namespace {

// Only handed to the jump; nothing lies there.
constexpr uint64_t image_base = 0x48000000;
const std::string listed_warning = "EFI stub: WARNING: Working around broken SetVirtualAddressMap()\r\n";
const std::string handover_failed = "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n";

class BootSequenceTest : public ::testing::Test {
  protected:
    struct outcome {
        bool entered;
        efi_status status;
    };
    // A jump from the kernel entry comes back as a nonzero return of setjmp and counts as entered.
    // The jump point lies in this frame and is dead once the method returns, so each run arms it
    // anew. After a jump there is no status to report, and EFI_SUCCESS just fills the field.
    outcome run_sequence() {
        if (setjmp(sim::cpu().arm_kernel_entry()) == 0) {
            efi_status status =
                efi_run_boot_sequence(fw.image_handle(), &fw.loaded_image(), image_base, "root=/dev/vda");
            return {false, status};
        }
        return {true, EFI_SUCCESS};
    }

    memreserve_table* installed_memreserve() {
        return static_cast<memreserve_table*>(fw.tables.find(memreserve_table_guid));
    }
    // The pool block after the screen record's, which a machine without a graphics device
    // gives back at once.
    uint64_t memreserve_pool_block() { return fw.nth(sim::svc::AllocatePool, memreserve_pool_call).outputs.at(0); }
    // Calls count from 1: the screen record takes the first pool block, this table the second.
    static constexpr uint64_t memreserve_pool_call = 2;
    framebuffer_info_record* installed_screen() {
        return static_cast<framebuffer_info_record*>(fw.tables.find(framebuffer_info_table_guid));
    }
    void install_runtime_properties(uint32_t supported) {
        efi_rt_properties_table& table = fw.make<efi_rt_properties_table>();
        table = {1, sizeof(efi_rt_properties_table), supported};
        fw.tables.install(EFI_RT_PROPERTIES_TABLE_GUID, &table);
    }
    // A processor that keeps the runtime virtual map on.
    void give_listed_processor() {
        sim::smbios_model& smbios = fw.make<sim::smbios_model>(fw);
        smbios.add_record(sim::processor_record(0x0a160001, "eMAG 8180"));
        smbios.install();
    }

    sim::firmware fw;
};

TEST_F(BootSequenceTest, MemreserveTableIsInstalledEmptyBeforeTheHandover) {
    ASSERT_TRUE(run_sequence().entered);
    memreserve_table* table = installed_memreserve();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->slot_count, 0u);
    EXPECT_EQ(table->used_count, 0u);
    EXPECT_EQ(table->next_table, 0u);

    const sim::pool_block* block = fw.memory.find_pool(table);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 16u);
    EXPECT_EQ(block->type, EfiLoaderData);
    EXPECT_EQ(memreserve_pool_block(), reinterpret_cast<uintptr_t>(table));

    // Installed after the screen record came and went, before the tree's block is taken.
    std::vector<std::string> order = fw.sequence();
    auto installed_at = order.begin();
    // Finds the third installation: the screen record going in, the same one taken out, then this
    // table. From the second round on the search starts one past the last hit, or it would find
    // the same entry again; the assertion keeps that step from passing the end.
    for (uint64_t nth = 1; nth <= 3; nth++) {
        installed_at = std::find(installed_at + (nth > 1), order.end(), "InstallConfigurationTable");
        ASSERT_NE(installed_at, order.end());
    }
    const sim::call_record& install = fw.nth(sim::svc::InstallConfigurationTable, 3);
    efi_guid guid;
    // The recorded inputs are raw bytes starting with the GUID, so it is copied out rather than
    // read through a cast pointer.
    std::memcpy(&guid, install.inputs.data(), sizeof guid);
    EXPECT_TRUE(efi_guid_equal(guid, memreserve_table_guid));
    auto tree_block_at = std::find(order.begin(), order.end(), "AllocatePages");
    EXPECT_LT(installed_at, tree_block_at);
    EXPECT_EQ(fw.console.text(), "");
}

TEST_F(BootSequenceTest, BootGoesOnWithoutPoolForTheMemreserveTable) {
    fw.fail(sim::svc::AllocatePool, memreserve_pool_call, EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(run_sequence().entered);
    EXPECT_EQ(installed_memreserve(), nullptr);
    EXPECT_EQ(fw.console.text(), "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n");
}

TEST_F(BootSequenceTest, RefusedMemreserveTableGoesBackToThePool) {
    // The screen record's installation and removal come first.
    fw.fail(sim::svc::InstallConfigurationTable, 3, EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(run_sequence().entered);
    EXPECT_EQ(installed_memreserve(), nullptr);
    EXPECT_EQ(fw.console.text(), "EFI stub: ERROR: Failed to install memreserve config table!\r\n");
    // The first release is the screen record's, the second this table's.
    ASSERT_GE(fw.count(sim::svc::FreePool), 2u);
    EXPECT_EQ(fw.nth(sim::svc::FreePool, 2).arg(0), memreserve_pool_block());
    EXPECT_EQ(fw.memory.find_pool(reinterpret_cast<void*>(memreserve_pool_block())), nullptr);
}

struct handover_case {
    const char* label;
    void (*arrange)(sim::firmware& fw);
    efi_status status;
    bool screen_stays;  // the exit took the boot services out of the table
};

class BootSequenceHandoverTest : public BootSequenceTest, public ::testing::WithParamInterface<handover_case> {};

// The listed processor keeps the virtual map on, so the runtime-map buffer is allocated and can
// fail. The graphics device keeps the screen record installed until the handover fails.
TEST_P(BootSequenceHandoverTest, FailedHandoverStatusReachesTheCallerAndTheTableStays) {
    give_listed_processor();
    sim::install_graphics_device(fw, {sim::bgr_mode(800, 600)});
    GetParam().arrange(fw);
    outcome result = run_sequence();
    EXPECT_FALSE(result.entered);
    EXPECT_EQ(result.status, GetParam().status);
    memreserve_table* table = installed_memreserve();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->next_table, 0u);
    std::string text = fw.console.text();
    // Without this, a shorter text would wrap the unsigned subtraction below and make substr
    // throw.
    ASSERT_GE(text.size(), handover_failed.size());
    EXPECT_EQ(text.substr(text.size() - handover_failed.size()), handover_failed);
    EXPECT_EQ(installed_screen() != nullptr, GetParam().screen_stays);
    // What stays is what is installed for the kernel.
    EXPECT_EQ(fw.leak_report(true), "");
}

// Only the runtime-map buffer's failure keeps its own status; in the other cases EFI_LOAD_ERROR
// replaces the firmware's answer.
INSTANTIATE_TEST_SUITE_P(
    BootSequence, BootSequenceHandoverTest,
    ::testing::Values(
        // The runtime-map buffer, the handover's first pool block: its status comes back.
        handover_case{"runtime_map_buffer",
                      [](sim::firmware& fw) { fw.fail(sim::svc::AllocatePool, 3, EFI_OUT_OF_RESOURCES); },
                      EFI_OUT_OF_RESOURCES, false},
        handover_case{"exit", [](sim::firmware& fw) { fw.fail(sim::svc::ExitBootServices, 1, EFI_DEVICE_ERROR); },
                      EFI_LOAD_ERROR, false},
        // A firmware that shuts boot services down in part on the stale key: what the step
        // took is released all the same, through the services it kept.
        handover_case{"retry_after_partial_shutdown",
                      [](sim::firmware& fw) {
                          // The first failure acts as a stale key and leads to a second attempt,
                          // which is refused too. With boot services out of the table the screen
                          // record is not removed.
                          fw.partial_shutdown_on_failed_exit = true;
                          fw.fail(sim::svc::ExitBootServices, 1, EFI_INVALID_PARAMETER);
                          fw.fail(sim::svc::ExitBootServices, 2, EFI_INVALID_PARAMETER);
                      },
                      EFI_LOAD_ERROR, true},
        handover_case{"refresh_after_partial_shutdown",
                      [](sim::firmware& fw) {
                          fw.partial_shutdown_on_failed_exit = true;
                          fw.fail(sim::svc::ExitBootServices, 1, EFI_INVALID_PARAMETER);
                          // The fourth GetMemoryMap is the refresh after the stale key: the first
                          // probes for the runtime map, the second and third probe and fill the
                          // final map.
                          fw.fail(sim::svc::GetMemoryMap, 4, EFI_DEVICE_ERROR);
                      },
                      EFI_LOAD_ERROR, true}),
    [](const ::testing::TestParamInfo<handover_case>& info) { return std::string(info.param.label); });

// --- the screen information ---

// A set-up that fails gives the record back at once; the handover's failure after it must not
// give it back again.
TEST_F(BootSequenceTest, FailedSetUpThenFailedHandoverRemovesTheRecordOnce) {
    sim::install_graphics_device(fw, {sim::blt_only_mode(1024, 768)});
    fw.fail(sim::svc::ExitBootServices, 1, EFI_DEVICE_ERROR);
    outcome result = run_sequence();
    EXPECT_FALSE(result.entered);
    EXPECT_EQ(result.status, EFI_LOAD_ERROR);
    EXPECT_EQ(installed_screen(), nullptr);
    const uint64_t screen_block = fw.nth(sim::svc::AllocatePool, 1).outputs.at(0);
    uint64_t screen_table_calls = 0;
    for (const sim::call_record* call : fw.calls_of(sim::svc::InstallConfigurationTable)) {
        efi_guid guid;
        std::memcpy(&guid, call->inputs.data(), sizeof guid);
        if (efi_guid_equal(guid, framebuffer_info_table_guid)) screen_table_calls++;
    }
    EXPECT_EQ(screen_table_calls, 2u) << "installed, then removed once";
    uint64_t screen_frees = 0;
    for (const sim::call_record* call : fw.calls_of(sim::svc::FreePool))
        if (call->arg(0) == screen_block) screen_frees++;
    EXPECT_EQ(screen_frees, 1u);
    EXPECT_EQ(fw.leak_report(true), "");
}

TEST_F(BootSequenceTest, ScreenRecordDescribesTheChosenModeForTheKernel) {
    give_listed_processor();
    sim::install_graphics_device(fw, {sim::bgr_mode(800, 600), sim::bgr_mode(1024, 768)});
    // Options are globals, so leftovers of an earlier test are cleared first. Modes count from 0:
    // number 1 is the 1024 by 768 one.
    graphics_request = {};
    graphics_request.request_kind = graphics_request_mode;
    graphics_request.mode_number = 1;
    ASSERT_TRUE(run_sequence().entered);
    framebuffer_info_record* record = installed_screen();
    ASSERT_NE(record, nullptr);
    const sim::pool_block* block = fw.memory.find_pool(record);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->type, EfiACPIReclaimMemory);
    EXPECT_EQ(record->video_kind, framebuffer_video_kind);
    EXPECT_EQ(uint32_t{record->frame_width}, 1024u);
    EXPECT_EQ(uint32_t{record->frame_height}, 768u);
    EXPECT_EQ(uint32_t{record->capability_flags}, framebuffer_capability_filled);
    // Made right after the processor check, before the event log's lookup.
    std::vector<std::string> order = fw.sequence();
    auto check_at = std::find(order.begin(), order.end(), "Smbios.GetNext");
    auto pool_at = std::find(order.begin(), order.end(), "AllocatePool");
    // Searched from the processor check on, because that check makes a LocateProtocol call of its
    // own. A missing check leaves check_at at the end, and the assertion below catches it.
    auto log_lookup_at = std::find(check_at, order.end(), "LocateProtocol");
    ASSERT_NE(log_lookup_at, order.end());
    EXPECT_LT(check_at, pool_at);
    // The set-up runs in between: the mode is set before the event log is looked up.
    auto handles_at = std::find(pool_at, order.end(), "LocateHandleBuffer");
    auto set_mode_at = std::find(pool_at, order.end(), "Gop.SetMode");
    // A missing call sits at the end of the list and so fails one of these comparisons.
    EXPECT_LT(pool_at, handles_at);
    EXPECT_LT(handles_at, set_mode_at);
    EXPECT_LT(set_mode_at, log_lookup_at);
    EXPECT_EQ(fw.console.text(), listed_warning);
}

// --- the processor check, before anything else is made ---

TEST(BootSequenceProcessorCheck, ComesFirstAndDecidesTheVirtualMap) {
    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "listed" : "unlisted");
        sim::firmware machine;
        sim::smbios_model& smbios = machine.make<sim::smbios_model>(machine);
        // Both machines report the same string, so the number alone decides whether the processor
        // is listed.
        smbios.add_record(sim::processor_record(listed ? 0x0a160002 : 0x000f0d11, "virt-7.2"));
        smbios.install();
        // The unlisted round leaves the flag at 1, which would spoil the listed round's result.
        virtual_map_disabled = 0;
        // Not changed between setjmp and the jump, so its value is defined afterwards without
        // volatile.
        bool entered = false;
        if (setjmp(sim::cpu().arm_kernel_entry()) == 0)
            efi_run_boot_sequence(machine.image_handle(), &machine.loaded_image(), image_base, "root=/dev/vda");
        else
            entered = true;
        ASSERT_TRUE(entered);
        std::vector<std::string> order = machine.sequence();
        ASSERT_GE(order.size(), 2u);
        EXPECT_EQ(order[0], "LocateProtocol");
        EXPECT_EQ(order[1], "Smbios.GetNext");
        EXPECT_EQ(virtual_map_disabled, listed ? 0 : 1);
        EXPECT_EQ(machine.count(sim::svc::SetVirtualAddressMap), listed ? 1u : 0u);
        EXPECT_EQ(machine.console.text().rfind(listed_warning, 0) == 0, listed);
    }
}

// --- the initial RAM disk's limits ---

// The last byte below the image's 1 GiB block plus 128 TiB, the block being 64 KiB aligned.
constexpr uint64_t initrd_page_limit = (1ull << 30) + (1ull << 47) - 1;

// Two "initrd=" files on the image's volume: 10 bytes take a first block, 70 KiB more a
// larger one.
void give_initrd_files(sim::firmware& fw) {
    device_path_from_text_cache = nullptr;
    initrd_disabled = 0;
    sim::file_system_model& volume = fw.make<sim::file_system_model>(fw, "image volume");
    fw.loaded_image().DeviceHandle = volume.install();
    volume.add_file(u"a", std::vector<uint8_t>(10, 0xa1));
    volume.add_file(u"b", std::vector<uint8_t>(70 * 1024, 0xb2));
    fw.set_load_options(u"initrd=a initrd=b");
}

const initrd_table* installed_initrd(const sim::firmware& fw) {
    return static_cast<const initrd_table*>(fw.tables.find(ORVEK_EFI_INITRD_MEDIA_GUID));
}

// The files have no soft limit below the hard one: each block they grow into is asked for
// below the hard limit, never below a lower limit first.
TEST_F(BootSequenceTest, InitrdFilesAreLoadedBelowTheHardLimitAlone) {
    give_initrd_files(fw);
    ASSERT_TRUE(run_sequence().entered);
    device_path_from_text_cache = nullptr;
    const initrd_table* table = installed_initrd(fw);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->initrd_size, 10u + 70 * 1024);
    // The disk's two blocks are the sequence's first pages; the second is the one kept.
    ASSERT_GE(fw.count(sim::svc::AllocatePages), 2u);
    const sim::call_record& kept = fw.nth(sim::svc::AllocatePages, 2);
    EXPECT_LE(kept.outputs.at(0), table->initrd_base);
    EXPECT_LT(table->initrd_base, kept.outputs.at(0) + kept.arg(2) * EFI_PAGE_SIZE);
    for (uint64_t nth : {1, 2}) {
        SCOPED_TRACE(nth);
        EXPECT_EQ(fw.nth(sim::svc::AllocatePages, nth).inputs.at(0), initrd_page_limit);
    }
}

// And a block refused below the hard limit is not asked for again: a soft limit just under the
// hard one would have made that refusal a first try, retried below the same address.
TEST_F(BootSequenceTest, InitrdFilesRefusedBelowTheHardLimitAreNotRetried) {
    give_initrd_files(fw);
    fw.fail(sim::svc::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    ASSERT_TRUE(run_sequence().entered);
    device_path_from_text_cache = nullptr;
    EXPECT_EQ(installed_initrd(fw), nullptr);
    EXPECT_EQ(fw.nth(sim::svc::AllocatePages, 1).inputs.at(0), initrd_page_limit);
}

// --- the runtime-properties table ---

struct properties_case {
    const char* label;
    bool table;
    uint32_t supported;
    uint8_t flag_before;
    uint8_t flag_after;
};

class BootSequencePropertiesTest : public BootSequenceTest, public ::testing::WithParamInterface<properties_case> {};

// A table lacking the bit sets the flag, but one that has it does not clear a flag already set.
// The listed processor keeps the processor check from setting the flag itself.
TEST_P(BootSequencePropertiesTest, TableWithoutSetVirtualAddressMapDisablesTheMap) {
    const properties_case& c = GetParam();
    give_listed_processor();
    if (c.table) install_runtime_properties(c.supported);
    virtual_map_disabled = c.flag_before;
    ASSERT_TRUE(run_sequence().entered);
    EXPECT_EQ(virtual_map_disabled, c.flag_after);
    EXPECT_EQ(fw.count(sim::svc::SetVirtualAddressMap), c.flag_after ? 0u : 1u);
    EXPECT_EQ(fw.console.text(), listed_warning);
}

// 0x3f7f is 0x3fff without 0x80, the bit for SetVirtualAddressMap, so just that service is lacking
// and the flag goes from 0 to 1. In "only_the_bit" the other services are missing and the flag
// stays 0.
INSTANTIATE_TEST_SUITE_P(
    BootSequence, BootSequencePropertiesTest,
    ::testing::Values(properties_case{"no_table", false, 0, 0, 0}, properties_case{"no_table_novamap", false, 0, 1, 1},
                      properties_case{"supported", true, 0x3fff, 0, 0},
                      properties_case{"supported_novamap", true, 0x3fff, 1, 1},
                      properties_case{"only_the_bit", true, EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP, 0, 0},
                      properties_case{"lacking_the_bit", true, 0x3f7f, 0, 1},
                      properties_case{"nothing_supported", true, 0, 0, 1}),
    [](const ::testing::TestParamInfo<properties_case>& info) { return std::string(info.param.label); });

// A table whose Length does not cover the field, in a block of exactly its bytes: the field
// is not there, and the table counts as absent. A longer table's field still counts.
struct properties_length_case {
    const char* label;
    uint16_t length;
    size_t bytes;
    uint8_t flag_after;
};

class BootSequencePropertiesLengthTest : public BootSequenceTest,
                                         public ::testing::WithParamInterface<properties_length_case> {};

TEST_P(BootSequencePropertiesLengthTest, FieldIsConsultedOnlyWhereTheLengthCoversIt) {
    const properties_length_case& c = GetParam();
    give_listed_processor();
    std::vector<uint8_t>& table = fw.make<std::vector<uint8_t>>(c.bytes, uint8_t(0));
    table[0] = 1;  // Version
    table[2] = uint8_t(c.length);
    table[3] = uint8_t(c.length >> 8);
    // Whatever lies where the field would be names no SetVirtualAddressMap.
    for (size_t i = 4; i < c.bytes; i++) table[i] = i == 4 ? 0x7f : 0xff;
    fw.tables.install(EFI_RT_PROPERTIES_TABLE_GUID, table.data());
    ASSERT_TRUE(run_sequence().entered);
    EXPECT_EQ(virtual_map_disabled, c.flag_after);
    EXPECT_EQ(fw.count(sim::svc::SetVirtualAddressMap), c.flag_after ? 0u : 1u);
    EXPECT_EQ(fw.console.text(), listed_warning);
}

INSTANTIATE_TEST_SUITE_P(BootSequence, BootSequencePropertiesLengthTest,
                         ::testing::Values(properties_length_case{"length_4_of_4_bytes", 4, 4, 0},
                                           properties_length_case{"length_7_of_8_bytes", 7, 8, 0},
                                           properties_length_case{"length_0_of_8_bytes", 0, 8, 0},
                                           properties_length_case{"length_8_of_8_bytes", 8, 8, 1},
                                           properties_length_case{"length_12_of_12_bytes", 12, 12, 1}),
                         [](const ::testing::TestParamInfo<properties_length_case>& info) {
                             return std::string(info.param.label);
                         });

// --- every firmware call failed in turn ---

// The sequence alone, with no RNG: the seed's lookup answers EFI_NOT_FOUND and nothing is drawn;
// the seed table holds the "RandomSeed" variable alone.
struct sequence_run {
    bool entered;
    efi_status status;
};

// Does the fixture's run_sequence for a machine the test made itself. Locals changed after setjmp
// are indeterminate after the jump unless volatile, hence the qualifiers; entered starts true and
// turns false only if the sequence returns.
sequence_run run_sequence_on(sim::firmware& fw) {
    volatile bool entered = true;
    volatile efi_status status = EFI_SUCCESS;
    if (setjmp(sim::cpu().arm_kernel_entry()) == 0) {
        status = efi_run_boot_sequence(fw.image_handle(), &fw.loaded_image(), image_base, "root=/dev/vda");
        entered = false;
    }
    return {entered, status};
}

void arrange_sweep(sim::firmware& fw, int32_t threshold, bool stale_key, bool partial_shutdown, bool pci_dma) {
    sweep::arrange_platform(fw, threshold, stale_key, partial_shutdown);
    if (pci_dma) sweep::install_pci_topology(fw);
}

// The first run fails nothing but the stale exit, if asked for, and matches the calls made to
// their roles. Then each chosen call and status is failed on a new machine, and the role gives the
// expected outcome.
void sweep_sequence(bool stale_key, bool partial_shutdown, bool pci_dma = false) {
    std::vector<sweep::swept_call> calls;
    {
        // Scoped so that this machine is gone before the sweep makes its own; only the calls are
        // kept.
        sim::firmware fw;
        arrange_sweep(fw, 10, stale_key, partial_shutdown, pci_dma);
        sequence_run run = run_sequence_on(fw);
        ASSERT_TRUE(run.entered) << fw.console.text();
        // Threshold 10 lies above the message levels 3, 4 and 6, so every message shows. The 0 as
        // command-line size keeps blocks from being named as command lines.
        sweep::expect_outcome(fw, sweep::block_names(fw, 0), true, 0, sweep::handover_baseline(), 10);
        calls = sweep::match_roles(fw, sweep::handover_calls(false, stale_key, pci_dma));
    }
    sweep::for_each_failure(calls, stale_key, [&](const sweep::swept_call& call, efi_status status, int32_t threshold) {
        SCOPED_TRACE(call.role + " answering " + sweep::hex(status) + " at threshold " + std::to_string(threshold));
        sim::firmware fw;
        arrange_sweep(fw, threshold, stale_key, partial_shutdown, pci_dma);
        fw.fail(call.point, status);
        sequence_run run = run_sequence_on(fw);
        // Shows that the planted failure was reached. With a stale key there are two, such as the
        // first exit and then the second exit at ordinal 2.
        EXPECT_EQ(fw.injected_failures(), stale_key ? 2u : 1u);
        sweep::outcome want;
        // A failed assertion leaves just this lambda, so the sweep goes on with the next failure.
        // A role without an expected outcome fails here.
        ASSERT_TRUE(sweep::handover_outcome(call.role, status, &want, stale_key && partial_shutdown)) << call.role;
        sweep::expect_outcome(fw, sweep::block_names(fw, 0), run.entered, run.status, want, threshold);
    });
}

// --- the screen record on machines without a usable device, or without the record ---

// Nothing of the screen's is left: no record and no handle buffer.
void expect_no_screen_pool(const sim::firmware& fw) {
    for (const sim::pool_block& block : fw.pools_left()) {
        EXPECT_FALSE(block.type == EfiACPIReclaimMemory && block.size == sizeof(framebuffer_info_record));
        // The size test guards the index; the second output is the buffer's address.
        for (const sim::call_record* call : fw.calls_of(sim::svc::LocateHandleBuffer))
            EXPECT_FALSE(call->outputs.size() == 2 && call->outputs[1] == reinterpret_cast<uintptr_t>(block.address));
    }
}

TEST(BootSequenceScreen, NoUsableDeviceLeavesNoScreenRecord) {
    for (bool blt_only : {false, true}) {
        SCOPED_TRACE(blt_only ? "BltOnly device" : "no device");
        sim::firmware fw;
        // A BltOnly mode offers no linear framebuffer, so the device is as good as none.
        if (blt_only) sim::install_graphics_device(fw, {sim::blt_only_mode(1024, 768)});
        ASSERT_TRUE(run_sequence_on(fw).entered);
        EXPECT_EQ(fw.tables.find(framebuffer_info_table_guid), nullptr);
        // Installed, then taken out again.
        ASSERT_GE(fw.count(sim::svc::InstallConfigurationTable), 2u);
        // A null table argument removes the entry for the GUID.
        EXPECT_EQ(fw.nth(sim::svc::InstallConfigurationTable, 2).arg(1), 0u);
        EXPECT_EQ(fw.console.text(), "");
        expect_no_screen_pool(fw);
    }
}

TEST(BootSequenceScreen, WithoutARecordNoModeIsListedOrSet) {
    for (sim::service refused : {sim::svc::AllocatePool, sim::svc::InstallConfigurationTable}) {
        SCOPED_TRACE(refused.name);
        sim::firmware fw;
        sim::install_graphics_device(fw, {sim::bgr_mode(800, 600), sim::bgr_mode(1024, 768)});
        graphics_request = {};
        // A list request would query the modes if acted on; the zero counts below show that the
        // set-up is not reached.
        graphics_request.request_kind = graphics_request_list;
        fw.fail(refused, 1, EFI_OUT_OF_RESOURCES);
        ASSERT_TRUE(run_sequence_on(fw).entered);
        EXPECT_EQ(fw.tables.find(framebuffer_info_table_guid), nullptr);
        EXPECT_EQ(fw.count(sim::svc::LocateHandleBuffer), 0u);
        EXPECT_EQ(fw.count(sim::svc::GopQueryMode), 0u);
        EXPECT_EQ(fw.count(sim::svc::Stall), 0u);
        EXPECT_EQ(fw.console.text(), "");
        expect_no_screen_pool(fw);
    }
}

TEST(BootSequenceSweep, EveryFailureEndsInTheKernelOrReleasesWhatWasTaken) { sweep_sequence(false, false); }

// "efi=disable_early_pci_dma": the stop's calls come before the final map.
TEST(BootSequenceSweep, EveryCallOfThePciDmaStopFailedInTurn) { sweep_sequence(false, false, true); }

// Calls up to the stale exit are skipped here, as the first sweep fails them already. The two
// rounds differ in whether a failed exit leaves the screen record installed.
TEST(BootSequenceSweep, EveryCallOfTheExitRetryFailedInTurn) {
    for (bool partial_shutdown : {false, true}) {
        SCOPED_TRACE(partial_shutdown ? "boot services taken out of the table" : "boot services kept");
        sweep_sequence(true, partial_shutdown);
    }
}

}  // namespace
