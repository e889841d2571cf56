/*
 * Runs efi_stop_pci_dma against simulated PCI functions and checks which controllers are
 * disconnected, which bridges lose bus mastering, what reaches the console and whether the handle
 * buffer is released. The expected work has two passes over the handles, with disconnections first
 * and Command register writes second. A table covers device topologies and failing accesses, and
 * separate tests cover odd handle lookups, failing protocol lookups and the call made while
 * leaving boot services. Call records are cleared after the devices are installed, so the counts
 * describe only the code under test.
 */
#include "platform/pci_dma.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot/exit.h"
#include "include/options.h"
#include "tests/sim/console_lines.h"
#include "tests/sim/pci_io_model.h"
#include "tests/sim/sim.h"

namespace {

using sim::pci_function;

// Class words carry the base class in the high byte and the sub-class in the low byte: 0x0604 is
// base class 0x06, sub-class 0x04. Only that pair is expected to have its Command register
// written; 0x0600 and 0x0601 share the base class and are left alone.
constexpr uint16_t vga = 0x0300;
constexpr uint16_t other_display = 0x0380;
constexpr uint16_t network = 0x0200;
constexpr uint16_t storage = 0x0100;
constexpr uint16_t host_bridge = 0x0600;
constexpr uint16_t pci_bridge = 0x0604;

// Compared as whole console lines, so a change to either message has to be made here as well.
const std::string locate_error = "ERROR: Failed to locate PCI I/O handles";
const std::string write_error = "ERROR: Failed to disable PCI busmastering";

// The one access of a function that is made to fail.
enum class fault { none, location, class_read, command_read, write };

// The fields after command have defaults, so a row spells out only as much as differs from a
// working device on segment 0 that nothing happens to.
struct function_spec {
    uint64_t bus;
    uint16_t class_word;
    uint16_t command;
    fault failing = fault::none;
    uint64_t segment = 0;
    // Expected.
    bool disconnected = false;
    // Also set when the write is attempted but fails. The type is wider than the 16-bit register,
    // so -1 cannot be mistaken for a real value.
    int written = -1;  // the Command value written, -1 for none
};

// Bus mastering is bit 0x0004 of the Command word. A bridge with 0x0547 is therefore expected to
// be written 0x0543, all other bits kept, while one that already reads 0xfffb has the bit clear
// and gets no write.
struct topology_case {
    const char* name;
    std::vector<function_spec> functions;
    // How many times the write error is expected on the console.
    int write_errors = 0;
};

// Per function the expected disconnection and Command write; the Command left in the
// function is the written value or the one it had.
const topology_case topology_cases[] = {
    {"VgaOffBus0KeepsItsDrivers", {{3, vga, 0x0007}}},
    {"OtherDisplayOffBus0IsDisconnected", {{3, other_display, 0x0007, fault::none, 0, true}}},
    {"AnyDeviceOnBus0KeepsDriversAndBusMastering",
     {{0, network, 0x0007}, {0, storage, 0x0006}, {0, other_display, 0x0007}}},
    {"OnBus0OfAnotherSegmentKeepsItsDrivers", {{0, network, 0x0007, fault::none, 1}}},
    {"BridgeOnBus0ChangesOnlyBusMaster", {{0, pci_bridge, 0x0547, fault::none, 0, false, 0x0543}}},
    {"BridgeOffBus0DisconnectedAndCleared", {{1, pci_bridge, 0x0007, fault::none, 0, true, 0x0003}}},
    {"BridgeWithBusMasterOffIsNotWritten", {{0, pci_bridge, 0xfffb}, {2, pci_bridge, 0x0003, fault::none, 0, true}}},
    {"AllOtherBitsKept", {{0, pci_bridge, 0xffff, fault::none, 0, false, 0xfffb}}},
    {"OtherBridgeSubClassUntouched", {{0, host_bridge, 0x0007}, {0, 0x0601, 0x0007}}},
    {"FailedLocationNotDisconnected",
     {{2, network, 0x0007, fault::location}, {2, pci_bridge, 0x0007, fault::location, 0, false, 0x0003}}},
    {"FailedClassReadSkipsBothPasses",
     {{2, network, 0x0007, fault::class_read}, {0, pci_bridge, 0x0007, fault::class_read}}},
    {"FailedCommandReadNotWritten", {{0, pci_bridge, 0x0007, fault::command_read}}},
    {"FailedWriteReportedAndTheNextBridgeStillCleared",
     {{0, pci_bridge, 0x0007, fault::write, 0, false, 0x0003},
      {1, network, 0x0006, fault::none, 0, true},
      {0, pci_bridge, 0x0004, fault::none, 0, false, 0x0000}},
     1},
    {"MixedTopology",
     {{0, host_bridge, 0x0006},
      {0, pci_bridge, 0x0007, fault::none, 0, false, 0x0003},
      {1, pci_bridge, 0x0007, fault::none, 0, true, 0x0003},
      {2, storage, 0x0007, fault::none, 0, true},
      {2, vga, 0x0007},
      {2, network, 0x0006, fault::none, 0, true}}},
};

class PciDmaTopology : public ::testing::TestWithParam<topology_case> {
  protected:
    sim::firmware fw;
};

TEST_P(PciDmaTopology, DisconnectsAndWritesAsExpected) {
    const topology_case& c = GetParam();
    std::vector<pci_function*> functions;
    for (const function_spec& spec : c.functions) {
        pci_function& f = sim::install_pci_function(fw, spec.bus, spec.class_word, spec.command);
        f.segment = spec.segment;
        if (spec.failing == fault::location) f.location_failure = EFI_DEVICE_ERROR;
        // Offset 0x0a holds the class word and 0x04 the Command word. Failing one offset leaves
        // the other readable, so each fault is tested alone.
        if (spec.failing == fault::class_read) f.failing_read_offset = 0x0a;
        if (spec.failing == fault::command_read) f.failing_read_offset = 0x04;
        if (spec.failing == fault::write) f.write_failure = EFI_DEVICE_ERROR;
        // Kept in row order, so that functions[i] belongs to c.functions[i] in the checks below.
        functions.push_back(&f);
    }
    // Taken after the installation, so that the leak report speaks only of what the call below
    // leaves behind.
    fw.mark_baseline();
    fw.forget_calls();

    efi_stop_pci_dma();

    for (size_t i = 0; i < functions.size(); i++) {
        const function_spec& spec = c.functions[i];
        SCOPED_TRACE("function " + std::to_string(i));
        EXPECT_EQ(functions[i]->disconnects, spec.disconnected ? 1 : 0);
        // A failed write leaves the register as it was: the first bridge of the failed-write row
        // expects an attempt with 0x0003 but still reads 0x0007.
        bool performed = spec.written >= 0 && spec.failing != fault::write;
        EXPECT_EQ(functions[i]->command(), performed ? spec.written : spec.command);
    }
    // Every write is the Command word, one 16-bit item, with the expected value.
    std::vector<std::pair<uint64_t, uint64_t>> writes, expected_writes;
    for (const sim::call_record* call : fw.calls_of(sim::svc::PciWrite)) {
        EXPECT_EQ(call->arg(1), uint64_t(EfiPciIoWidthUint16));
        EXPECT_EQ(call->arg(2), 0x04u);
        EXPECT_EQ(call->arg(3), 1u);
        // A record without data becomes ~0, which no 16-bit expectation equals, so it fails the
        // comparison instead of indexing an empty list.
        writes.push_back({call->arg(0), call->inputs.empty() ? ~0ull : call->inputs[0]});
    }
    for (size_t i = 0; i < functions.size(); i++)
        if (c.functions[i].written >= 0)
            expected_writes.push_back({reinterpret_cast<uint64_t>(&functions[i]->protocol), c.functions[i].written});
    // Compares number, order, target and value together, so a write to a device that should be
    // left alone shows up as an extra element.
    EXPECT_EQ(writes, expected_writes);
    for (const sim::call_record* call : fw.calls_of(sim::svc::PciRead)) {
        EXPECT_EQ(call->arg(1), uint64_t(EfiPciIoWidthUint16));
        EXPECT_EQ(call->arg(3), 1u);
    }
    // The first pass ends before the second begins.
    std::vector<std::string> order = fw.sequence();
    // The start values make the check below hold when a row has no disconnection or no write. When
    // both occur their positions differ, so "less or equal" means strictly earlier.
    size_t last_disconnect = 0, first_write = order.size();
    for (size_t i = 0; i < order.size(); i++) {
        if (order[i] == "DisconnectController") last_disconnect = i;
        if (order[i] == "PciIo.Pci.Write" && first_write == order.size()) first_write = i;
    }
    EXPECT_LE(last_disconnect, first_write);

    // Only failed writes are reported. Rows whose location, class or Command read fails expect an
    // empty console.
    std::vector<std::string> expected_lines(c.write_errors, write_error);
    EXPECT_EQ(sim::console_lines(fw), expected_lines);
    EXPECT_EQ(fw.count(sim::svc::LocateHandleBuffer), 1u);
    EXPECT_EQ(fw.nth(sim::svc::LocateHandleBuffer, 1).arg(0), uint64_t(ByProtocol));
    // The search key, which a lookup by protocol does not use.
    EXPECT_EQ(fw.nth(sim::svc::LocateHandleBuffer, 1).arg(2), 0u);
    EXPECT_EQ(fw.leak_report(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, PciDmaTopology, ::testing::ValuesIn(topology_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class PciDmaStop : public ::testing::Test {
  protected:
    sim::firmware fw;
};

// With no device installed the lookup itself fails and prints the error. A lookup that succeeds
// with zero handles stays silent, as the rows of odd_lookup_cases show.
TEST_F(PciDmaStop, NoPciDevicesGivesTheLocateErrorAlone) {
    fw.forget_calls();
    efi_stop_pci_dma();
    EXPECT_EQ(sim::console_lines(fw), std::vector<std::string>{locate_error});
    EXPECT_EQ(fw.count(sim::svc::HandleProtocol), 0u);
    EXPECT_EQ(fw.count(sim::svc::DisconnectController), 0u);
    EXPECT_EQ(fw.count(sim::svc::FreePool), 0u);
}

// A firmware may hand a buffer back with a failure or with no handles; it is returned.
struct odd_lookup_case {
    const char* name;
    efi_status status;
    uint64_t count;
    bool leaves_buffer;
    bool error_line;
};

// The first row reports one handle together with a failure, so the count must not be acted on when
// the status is an error, although the buffer still has to be released.
const odd_lookup_case odd_lookup_cases[] = {
    {"FailureWithABuffer", EFI_OUT_OF_RESOURCES, 1, true, true},
    {"FailureWithoutABuffer", EFI_OUT_OF_RESOURCES, 0, false, true},
    {"NoHandlesWithABuffer", EFI_SUCCESS, 0, true, false},
    {"NoHandlesWithoutABuffer", EFI_SUCCESS, 0, false, false},
};

class PciDmaOddLookup : public ::testing::TestWithParam<odd_lookup_case> {
  protected:
    sim::firmware fw;
};

// The replacement below is a plain function pointer with a fixed signature, so the row reaches it
// through this variable, which must be set before the call.
const odd_lookup_case* current_lookup = nullptr;

efi_status odd_locate_handle_buffer(efi_locate_search_type, const efi_guid*, void*, uint64_t* count,
                                    efi_handle** buffer) {
    *count = current_lookup->count;
    *buffer = nullptr;
    // Allocated through the simulated service, so that its release appears in the FreePool count
    // and a missing one in the leak report.
    if (current_lookup->leaves_buffer)
        sim::live().boot_services().AllocatePool(EfiBootServicesData, 8, reinterpret_cast<void**>(buffer));
    return current_lookup->status;
}

TEST_P(PciDmaOddLookup, ReturnsWhateverBufferItGot) {
    const odd_lookup_case& c = GetParam();
    current_lookup = &c;
    // Off bus 0 and with bus mastering on, this bridge would be changed by both passes, so its
    // untouched state shows that neither reached it.
    sim::pci_function& bridge = sim::install_pci_function(fw, 1, pci_bridge, 0x0007);
    fw.boot_services().LocateHandleBuffer = odd_locate_handle_buffer;
    fw.mark_baseline();
    fw.forget_calls();

    efi_stop_pci_dma();

    EXPECT_EQ(fw.leak_report(), "");
    EXPECT_EQ(fw.count(sim::svc::FreePool), c.leaves_buffer ? 1u : 0u);
    EXPECT_EQ(fw.count(sim::svc::HandleProtocol), 0u);
    EXPECT_EQ(bridge.command(), 0x0007);
    EXPECT_EQ(bridge.disconnects, 0);
    std::vector<std::string> lines;
    if (c.error_line) lines.push_back(locate_error);
    EXPECT_EQ(sim::console_lines(fw), lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, PciDmaOddLookup, ::testing::ValuesIn(odd_lookup_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PciDmaStop, HandlesWithoutAnInterfaceAreSkippedInBothPasses) {
    sim::pci_function& bridge = sim::install_pci_function(fw, 1, pci_bridge, 0x0007);
    // Adds a handle that carries the protocol with a null interface, so the lookup can succeed and
    // still give nothing to call through.
    fw.protocols.add(nullptr, EFI_PCI_IO_PROTOCOL_GUID, nullptr);
    efi_handle broken = fw.protocols.handles_with(EFI_PCI_IO_PROTOCOL_GUID).back();
    fw.forget_calls();

    efi_stop_pci_dma();

    EXPECT_EQ(bridge.disconnects, 1);
    EXPECT_EQ(bridge.command(), 0x0003);
    for (const sim::call_record* call : fw.calls_of(sim::svc::DisconnectController))
        EXPECT_NE(call->arg(0), reinterpret_cast<uint64_t>(broken));
    EXPECT_EQ(sim::console_lines(fw), std::vector<std::string>{});
}

// Each pass looks the protocol up again for each handle, so two handles make four calls: 1 and 2
// in the first pass, 3 and 4 in the second. Failing calls 1 and 4 costs the first bridge its
// disconnection and the second its Command write, and nothing else.
TEST_F(PciDmaStop, FailedProtocolLookupSkipsTheHandle) {
    sim::pci_function& first = sim::install_pci_function(fw, 1, pci_bridge, 0x0007);
    sim::pci_function& second = sim::install_pci_function(fw, 1, pci_bridge, 0x0007);
    fw.forget_calls();
    fw.fail(sim::svc::HandleProtocol, 1, EFI_UNSUPPORTED);  // first pass, first handle
    fw.fail(sim::svc::HandleProtocol, 4, EFI_UNSUPPORTED);  // second pass, second handle

    efi_stop_pci_dma();

    EXPECT_EQ(first.disconnects, 0);
    EXPECT_EQ(first.command(), 0x0003);
    EXPECT_EQ(second.disconnects, 1);
    EXPECT_EQ(second.command(), 0x0007);
    EXPECT_EQ(sim::console_lines(fw), std::vector<std::string>{});
}

TEST_F(PciDmaStop, DisconnectionFailureIsIgnored) {
    sim::pci_function& bridge = sim::install_pci_function(fw, 1, pci_bridge, 0x0007);
    fw.forget_calls();
    // The failed disconnection must not keep the second pass from clearing the bridge, and it
    // prints nothing.
    fw.fail(sim::svc::DisconnectController, 1, EFI_DEVICE_ERROR);
    efi_stop_pci_dma();
    EXPECT_EQ(bridge.command(), 0x0003);
    EXPECT_EQ(sim::console_lines(fw), std::vector<std::string>{});
}

// Accepts whatever map it is given, so that leaving boot services can run through to success.
efi_status accept_map(memory_map_record*, void*) { return EFI_SUCCESS; }

// The stop runs once, before the final map is taken, and only with the setting.
class PciDmaExit : public ::testing::TestWithParam<uint8_t> {
  protected:
    sim::firmware fw;
};

TEST_P(PciDmaExit, StopsDmaOnlyWithTheSetting) {
    // Being 0 or 1, the setting also serves as the expected number of lookups and disconnections.
    uint8_t setting = GetParam();
    sim::pci_function& bridge = sim::install_pci_function(fw, 2, pci_bridge, 0x0007);
    early_pci_dma_disabled = setting;
    fw.forget_calls();

    EXPECT_EQ(efi_leave_boot_services(fw.image_handle(), nullptr, accept_map), EFI_SUCCESS);

    EXPECT_EQ(fw.count(sim::svc::LocateHandleBuffer), setting);
    EXPECT_EQ(bridge.disconnects, setting);
    EXPECT_EQ(bridge.command(), setting ? 0x0003 : 0x0007);
    std::vector<std::string> order = fw.sequence();
    if (setting) {
        ASSERT_FALSE(order.empty());
        // Stopping DMA has to be the first firmware call of the exit, ahead of anything else it
        // asks for.
        EXPECT_EQ(order.front(), "LocateHandleBuffer");
        auto write = std::find(order.begin(), order.end(), "PciIo.Pci.Write");
        auto map = std::find(order.begin(), order.end(), "GetMemoryMap");
        // If no write was recorded, the iterator is end() and this fails too.
        EXPECT_LT(write, map);
    }
}

INSTANTIATE_TEST_SUITE_P(Setting, PciDmaExit, ::testing::Values(uint8_t(0), uint8_t(1)));

}  // namespace
