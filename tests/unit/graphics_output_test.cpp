/*
 * Runs efi_configure_graphics_output, and the mode scan, mode line and key wait beneath it,
 * against simulated firmware, and checks the status, console text, filled record, EDID buffer and
 * firmware calls. A test installs its devices in fw, writes the global graphics_request, makes the
 * call and then reads the call log; devices and injected failures must be in place before the
 * call. Most tests are tables of cases whose names become the test names. Memory and events are
 * checked when a fixture is torn down, so an early return that forgets a free fails whichever test
 * takes it. The sweep at the end repeats whole set-ups with one firmware call failing at a time.
 */
#include "graphics/graphics_output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "graphics/efifb_options.h"
#include "include/options.h"
#include "tests/sim/console_lines.h"
#include "tests/sim/graphics_model.h"
#include "tests/sim/sim.h"

namespace {

using sim::graphics_device;
using sim::graphics_mode;

// EFI timers count in units of 100 ns, so a wait of 5000 microseconds has to reach SetTimer as
// 50000.
constexpr uint64_t ticks_per_microsecond = 10;
// The simulated clock is compared in ticks, while Stall takes microseconds. Tests of the pause
// therefore use this value for now() and the unconverted constant for Stall's argument.
constexpr uint64_t list_wait_ticks = graphics_list_wait_microseconds * ticks_per_microsecond;

// These are the texts as lines() gives them. In screen() a message also carries "EFI stub: " in
// front and a newline behind, which a test has to add itself.
const std::string invalid_mode = "ERROR: Requested mode is invalid";
const std::string no_information = "ERROR: Couldn't get mode information";
const std::string invalid_format = "ERROR: Invalid PixelFormat";
const std::string set_failed = "ERROR: Failed to set requested mode";
const std::string key_failed = "ERROR: Unable to read key, continuing in 10 seconds";

// The braced member holds the mode number here and the width in a resolution request, so the
// request kind decides how it is read.
graphics_request_record mode_request(uint32_t n) { return {graphics_request_mode, {n}, 0, -1, 0}; }
// A format of -1 and a depth of 0 leave that property open: with both defaults a 1024x768 request
// takes the first mode of that size, whatever its pixel layout.
graphics_request_record resolution_request(uint32_t width, uint32_t height, int32_t format = -1,
                                           uint8_t depth = 0) {
    return {graphics_request_resolution, {width}, height, format, depth};
}
constexpr graphics_request_record auto_request = {graphics_request_auto, {0}, 0, -1, 0};
constexpr graphics_request_record list_request = {graphics_request_list, {0}, 0, -1, 0};

// The mode comes in by value, so the caller's description stays as it was and the changed copy is
// returned. The same holds for the other helpers that adjust a mode.
graphics_mode with_base(graphics_mode mode, efi_physical_address base) {
    mode.frame_buffer_base = base;
    return mode;
}
// This affects QueryMode alone. The device can still be in such a mode and describe it through
// Mode->Info, which the Auto cases with failing queries rely on to get a filled record.
graphics_mode query_failing(graphics_mode mode) {
    mode.query_failure = EFI_DEVICE_ERROR;
    return mode;
}
// A failed query that hands a block back all the same, which the image must free.
graphics_mode query_failing_with_information(graphics_mode mode) {
    mode = query_failing(mode);
    mode.information_with_failure = true;
    return mode;
}
// A 16-bit 5:6:5 mode and a 24-bit one without a reserved channel.
graphics_mode mode_565(uint32_t w, uint32_t h) { return sim::bitmask_mode(w, h, 0xf800, 0x07e0, 0x001f, 0); }
// The three masks together cover bits 0 to 23, so the depth is 24; the 5:6:5 masks cover bits 0 to
// 15 and give 16.
graphics_mode mode_888(uint32_t w, uint32_t h) { return sim::bitmask_mode(w, h, 0xff0000, 0x00ff00, 0x0000ff, 0); }

// googletest builds a new fixture for each test, so devices, call log and clock start afresh. The
// request is a global that outlives the fixture, which is why the constructor clears it.
class GraphicsTest : public ::testing::Test {
  protected:
    // The firmware puts the request back as it found it.
    GraphicsTest() { graphics_request = {}; }
    // Every path gives back the handle buffer, each mode information record and the timer.
    void TearDown() override { EXPECT_EQ(fw.leak_report(), ""); }

    // `current` is an index into `modes`. Installing a further device leaves earlier references
    // usable, and the order of installation is the order in which the image meets the devices.
    graphics_device& device(std::vector<graphics_mode> modes, uint32_t current = 0) {
        return sim::install_graphics_device(fw, std::move(modes), current);
    }
    // Argument 0 of SetMode is the protocol itself, so the mode number is argument 1. Calls that
    // fail are listed too, which lets a test tell a refused mode from one that was not asked for.
    std::vector<uint64_t> set_mode_calls() const {
        std::vector<uint64_t> modes;
        for (const sim::call_record* call : fw.calls_of(sim::svc::GopSetMode)) modes.push_back(call->arg(1));
        return modes;
    }
    std::vector<std::string> lines() const { return sim::console_lines(fw); }
    // The console's text with the line ends as the image wrote them.
    std::string screen() const {
        std::string text = fw.console.text(), result;
        // Dropping the carriage returns turns "a\r\nb" into "a\nb", so expected text can be
        // written with plain newlines.
        for (char c : text)
            if (c != '\r') result += c;
        return result;
    }

    // TearDown runs before the members are destroyed, so the leak check still sees the pool and
    // the events of this firmware.
    sim::firmware fw;
    // Starts as zeros, so a video_kind of 0 after a call shows that the record was not filled.
    framebuffer_info_record record{};
};

// --- the model itself ---

TEST_F(GraphicsTest, ModelListsDevicesInInstallationOrderAndCopiesModeInformation) {
    // The devices differ in size and the second starts in its mode 1, so a mix-up of devices, or
    // of current and queried modes, shows in the numbers.
    graphics_device& first = device({sim::bgr_mode(800, 600)});
    graphics_device& second = device({sim::rgb_mode(640, 480), sim::bgr_mode(1024, 768)}, 1);
    efi_boot_services* services = fw.system_table()->BootServices;
    uint64_t count = 0;
    efi_handle* handles = nullptr;
    // The service allocates the handle array and the caller owns it, hence the FreePool below.
    ASSERT_EQ(services->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count, &handles),
              EFI_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(handles[0], first.handle);
    EXPECT_EQ(handles[1], second.handle);
    services->FreePool(handles);

    efi_graphics_output_protocol* gop = &second.protocol;
    EXPECT_EQ(gop->Mode->MaxMode, 2u);
    EXPECT_EQ(gop->Mode->Info->HorizontalResolution, 1024u);
    uint64_t size = 0;
    efi_graphics_output_mode_information* info = nullptr;
    ASSERT_EQ(gop->QueryMode(gop, 0, &size, &info), EFI_SUCCESS);
    EXPECT_EQ(size, sizeof *info);
    // The queried record has to be a block of its own: the caller frees it, which must not touch
    // the record that describes the current mode.
    EXPECT_NE(info, gop->Mode->Info);
    EXPECT_EQ(info->HorizontalResolution, 640u);
    // The report must name the block still held here. Without this the empty reports expected
    // elsewhere would prove nothing.
    EXPECT_NE(fw.leak_report(), "");
    services->FreePool(info);
    // With two modes, number 2 is the first invalid one. QueryMode and SetMode refuse it with
    // different statuses, so the two checks can't share an expected value.
    EXPECT_EQ(gop->QueryMode(gop, 2, &size, &info), EFI_INVALID_PARAMETER);

    EXPECT_EQ(gop->SetMode(gop, 2), EFI_UNSUPPORTED);
    // Changing the list after installation has to take effect, since other tests alter modes of a
    // device that is already installed.
    second.modes[0].frame_buffer_base = 0x123000;
    ASSERT_EQ(gop->SetMode(gop, 0), EFI_SUCCESS);
    EXPECT_EQ(gop->Mode->Mode, 0u);
    EXPECT_EQ(gop->Mode->Info->HorizontalResolution, 640u);
    EXPECT_EQ(gop->Mode->FrameBufferBase, 0x123000u);
    // Four bytes a pixel: 640 * 480 * 4 = 1228800.
    EXPECT_EQ(gop->Mode->FrameBufferSize, 640u * 480 * 4);
    // A refused SetMode leaves the device in mode 0, which it entered above.
    second.modes[1].set_failure = EFI_DEVICE_ERROR;
    EXPECT_EQ(gop->SetMode(gop, 1), EFI_DEVICE_ERROR);
    EXPECT_EQ(gop->Mode->Mode, 0u);
}

// Checks the model's incomplete answers, on which the ShortInformation tests rest. `queried`
// shapes what QueryMode hands out and `current` what Mode->Info shows once the device is in that
// mode, so one can be short while the other is whole.
TEST_F(GraphicsTest, ModelHandsOverInformationAsShortAsAsked) {
    graphics_mode short_mode = sim::bgr_mode(1024, 768);
    short_mode.queried = {4, false};
    short_mode.current = {12, false};
    graphics_mode missing = sim::bgr_mode(800, 600);
    missing.queried.none = true;
    missing.current.none = true;
    graphics_device& d = device({short_mode, missing, query_failing_with_information(sim::bgr_mode(640, 480))});
    efi_graphics_output_protocol* gop = &d.protocol;
    efi_boot_services* services = fw.system_table()->BootServices;

    EXPECT_EQ(gop->Mode->SizeOfInfo, 12u);
    // A shortened record lives in a block apart from the device's full one. If Info pointed at the
    // full record, reading beyond byte 12 would find valid data and go unnoticed.
    EXPECT_NE(gop->Mode->Info, &d.current_info);
    EXPECT_EQ(std::memcmp(gop->Mode->Info, &short_mode.info, 12), 0);
    uint64_t size = 0;
    efi_graphics_output_mode_information* info = nullptr;
    ASSERT_EQ(gop->QueryMode(gop, 0, &size, &info), EFI_SUCCESS);
    EXPECT_EQ(size, 4u);
    ASSERT_NE(fw.memory.find_pool(info), nullptr);
    // The pool block itself is 4 bytes long, not a whole record labelled as 4, so the missing
    // bytes really are absent.
    EXPECT_EQ(fw.memory.find_pool(info)->size, 4u);
    EXPECT_EQ(std::memcmp(info, &short_mode.info, 4), 0);
    services->FreePool(info);

    // Success with a null pointer and the size of a whole record: a caller that checks the status
    // and the size alone would go on to read through null.
    ASSERT_EQ(gop->QueryMode(gop, 1, &size, &info), EFI_SUCCESS);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(size, sizeof *info);
    // select() moves the device without a SetMode call, so the mode can change here without going
    // through the service.
    d.select(1);
    EXPECT_EQ(gop->Mode->Info, nullptr);
    EXPECT_EQ(gop->Mode->SizeOfInfo, sizeof *info);

    // The failure still hands over a complete record, and the caller has to free it as after a
    // success.
    EXPECT_EQ(gop->QueryMode(gop, 2, &size, &info), EFI_DEVICE_ERROR);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->HorizontalResolution, 640u);
    services->FreePool(info);
    d.select(2);
    // A mode with no shortening is described by the device's own record, at full size.
    EXPECT_EQ(gop->Mode->Info, &d.current_info);
    EXPECT_EQ(gop->Mode->SizeOfInfo, sizeof *info);
}

// --- choosing the device ---

struct device_spec {
    // A plain integer rather than the enumeration, because the cases also need values outside it
    // such as 7 and -1.
    int32_t format;
    // Whether the handle also carries the console-out marker, which takes precedence over the
    // order of installation among usable devices.
    bool marked = false;
};

// A row lists the devices in installation order and the index expected to win; the rows with a
// failing lookup depend on the order in which the image asks for protocols.
struct choice_case {
    const char* name;
    std::vector<device_spec> devices;
    int chosen;                   // index, or -1 for none
    uint64_t failing_lookup = 0;  // the HandleProtocol call that fails, 0 for none
};
// googletest finds this by the argument's type and prints the name when a case fails, where it
// would otherwise dump the bytes of the struct. It has to stay in the namespace of the type.
void PrintTo(const choice_case& c, std::ostream* out) { *out << c.name; }

// Device i's current mode is (640 + i) x 480, so the record tells which one was chosen.
const choice_case choice_cases[] = {
    {"OnlyOne", {{PixelBlueGreenRedReserved8BitPerColor}}, 0},
    {"MarkerOnTheSecond", {{PixelBlueGreenRedReserved8BitPerColor}, {PixelRedGreenBlueReserved8BitPerColor, true}}, 1},
    {"BothMarkedTakesTheFirst", {{PixelBitMask, true}, {PixelBlueGreenRedReserved8BitPerColor, true}}, 0},
    {"NoMarkerTakesTheFirstUsable", {{PixelBltOnly}, {PixelBitMask}, {PixelBlueGreenRedReserved8BitPerColor}}, 1},
    {"MarkedBltOnlyNeverChosen", {{PixelBltOnly, true}, {PixelBlueGreenRedReserved8BitPerColor}}, 1},
    {"FormatAboveBltOnlyUnusable", {{7, true}, {PixelBlueGreenRedReserved8BitPerColor}}, 1},
    {"NegativeFormatCountsAsUsable", {{-1, true}, {PixelBlueGreenRedReserved8BitPerColor}}, 0},
    {"OnlyBltOnly", {{PixelBltOnly, true}, {PixelBltOnly}}, -1},
    // Lookups: 1 the first's protocol, 2 its marker, 3 the second's protocol, 4 its marker.
    {"FailingLookupSkipsTheHandle",
     {{PixelBlueGreenRedReserved8BitPerColor, true}, {PixelBlueGreenRedReserved8BitPerColor}}, 1, 1},
    {"FailingMarkerLookupCountsAsUnmarked",
     {{PixelBlueGreenRedReserved8BitPerColor}, {PixelBlueGreenRedReserved8BitPerColor, true}}, 0, 4},
    {"OnlyDeviceFailingLookup", {{PixelBlueGreenRedReserved8BitPerColor}}, -1, 1},
};

class DeviceChoice : public GraphicsTest, public ::testing::WithParamInterface<choice_case> {};

// Installs the devices of the row and reads the winner back from the width: if index 1 is chosen
// the record holds 641.
TEST_P(DeviceChoice, Chooses) {
    const choice_case& c = GetParam();
    for (size_t i = 0; i < c.devices.size(); i++) {
        graphics_mode mode = sim::bgr_mode(640 + uint32_t(i), 480);
        // Just the format number is replaced; size and the rest stay those of a BGR mode, so the
        // format alone decides whether a device is usable.
        mode.info.PixelFormat = c.devices[i].format;
        graphics_device& d = device({mode});
        if (c.devices[i].marked) d.mark_console_out();
    }
    if (c.failing_lookup != 0) fw.fail(sim::svc::HandleProtocol, c.failing_lookup, EFI_UNSUPPORTED);
    // Auto queries every mode of the chosen device, so nothing is queried without one.
    graphics_request = auto_request;

    efi_status status = efi_configure_graphics_output(&record, nullptr);
    if (c.chosen < 0) {
        EXPECT_EQ(status, EFI_NOT_FOUND);
        EXPECT_EQ(uint32_t(record.video_kind), 0u) << "the record was filled";
        EXPECT_EQ(fw.count(sim::svc::GopQueryMode), 0u);
    } else {
        EXPECT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(uint32_t(record.frame_width), 640u + c.chosen);
    }
    // A device here has a single mode and is already in it, so even the automatic choice finds
    // nothing to change.
    EXPECT_EQ(fw.count(sim::svc::GopSetMode), 0u);
    EXPECT_EQ(fw.console.text(), "");
}

// The case name becomes part of the test name, so it must be unique within the table and consist
// of letters and digits, with no spaces or hyphens.
INSTANTIATE_TEST_SUITE_P(All, DeviceChoice, ::testing::ValuesIn(choice_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GraphicsTest, NoGraphicsHandlesIsNotFound) {
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_NOT_FOUND);
    // With no handles the call ends before it looks up a protocol.
    EXPECT_EQ(fw.count(sim::svc::HandleProtocol), 0u);
    EXPECT_EQ(uint32_t(record.video_kind), 0u);
}

// The warning is in the list because it is neither EFI_SUCCESS nor an error in EFI terms. The
// image must return it like an error and must not use the handle list.
TEST_F(GraphicsTest, FailingHandleListIsItsStatus) {
    device({sim::bgr_mode(800, 600)});
    for (efi_status failure : {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, sim::warn_stale_data}) {
        // Clears the log so that the counts below belong to this round.
        fw.forget_calls();
        fw.fail(sim::svc::LocateHandleBuffer, 1, failure);
        EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), failure);
        EXPECT_EQ(fw.count(sim::svc::HandleProtocol), 0u);
        EXPECT_EQ(fw.count(sim::svc::FreePool), 0u) << "nothing was handed out";
    }
    EXPECT_EQ(uint32_t(record.video_kind), 0u);
    EXPECT_EQ(fw.console.text(), "");
}

// A firmware may hand a buffer back with a failure or with no handles; it is returned too.
efi_status locate_answer = EFI_SUCCESS;
// A firmware service is a plain function pointer and can't carry captured state, so the status to
// answer comes from the global above, set before each call.
efi_status odd_locate_handle_buffer(efi_locate_search_type, const efi_guid*, void*, uint64_t* count,
                                    efi_handle** buffer) {
    *count = 0;
    // Allocates through the live firmware's own service, so the block is in the simulated pool and
    // the leak report notices if the image keeps it.
    sim::live().boot_services().AllocatePool(EfiBootServicesData, 8, reinterpret_cast<void**>(buffer));
    return locate_answer;
}

// The free must depend on the pointer, not on the status or the count. An empty list with success
// becomes EFI_NOT_FOUND, while a failure keeps its own status; both free exactly one block.
TEST_F(GraphicsTest, BufferHandedBackWithNoHandlesIsFreed) {
    device({sim::bgr_mode(800, 600)});
    // Replaces the table entry, so the device installed above is there but doesn't get reported.
    fw.boot_services().LocateHandleBuffer = odd_locate_handle_buffer;
    for (efi_status answer : {EFI_SUCCESS, EFI_OUT_OF_RESOURCES}) {
        locate_answer = answer;
        fw.forget_calls();
        EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), answer == EFI_SUCCESS ? EFI_NOT_FOUND : answer);
        EXPECT_EQ(fw.count(sim::svc::FreePool), 1u);
        EXPECT_EQ(fw.leak_report(), "");
    }
    EXPECT_EQ(uint32_t(record.video_kind), 0u);
}

// The first handle has the protocol with a null interface. A lookup can thus succeed and still
// give nothing to use, and the width of 800 shows that the search went on to the next handle.
TEST_F(GraphicsTest, LookupWithoutInterfaceSkipsTheHandle) {
    fw.protocols.add(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
    device({sim::bgr_mode(800, 600)});
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(uint32_t(record.frame_width), 800u);
}

TEST_F(GraphicsTest, NoRequestLeavesTheModeAndFillsTheRecord) {
    // The scan line is longer than the visible width: 1056 * 4 = 4224 bytes against 1024 * 4 =
    // 4096, so a record computed from the width would be caught. The base lies above 4 GiB and
    // must split into 1 and 0x20000000.
    device({sim::bgr_mode(800, 600), with_base(sim::rgb_mode(1024, 768, 1056), 0x120000000)}, 1);
    for (uint32_t kind : {graphics_request_none, 5u, 0xffffffffu}) {
        // Begins as a request for mode 0 while mode 1 is current. If an unknown kind were handled
        // as a mode request, a query or a SetMode call would appear.
        graphics_request = mode_request(0);
        graphics_request.request_kind = kind;
        record = {};
        fw.forget_calls();
        EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
        EXPECT_EQ(fw.count(sim::svc::GopQueryMode), 0u);
        EXPECT_EQ(fw.count(sim::svc::GopSetMode), 0u);
        EXPECT_EQ(uint32_t(record.video_kind), framebuffer_video_kind);
        EXPECT_EQ(uint32_t(record.frame_width), 1024u);
        EXPECT_EQ(uint32_t(record.frame_height), 768u);
        EXPECT_EQ(uint32_t(record.line_bytes), 1056u * 4);
        EXPECT_EQ(uint32_t(record.frame_base_low), 0x20000000u);
        EXPECT_EQ(uint32_t(record.frame_base_high), 1u);
    }
    EXPECT_EQ(fw.console.text(), "");
}

TEST_F(GraphicsTest, WithoutRecordNothingIsFilled) {
    device({sim::bgr_mode(800, 600), sim::bgr_mode(1024, 768)});
    graphics_request = mode_request(1);
    // A null record skips the filling and nothing else; the requested mode is still set.
    EXPECT_EQ(efi_configure_graphics_output(nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(set_mode_calls(), std::vector<uint64_t>{1});
}

// --- the requests ---

struct request_case {
    const char* name;
    std::vector<graphics_mode> modes;
    // Index of the mode the device is in before the call. It is also the mode expected afterwards
    // when set_modes is empty.
    uint32_t current;
    graphics_request_record request;
    // Empty means that SetMode must not be called at all, not merely that the mode ends up
    // unchanged.
    std::vector<uint64_t> set_modes;  // the SetMode calls
    std::vector<std::string> lines;   // the messages
};
void PrintTo(const request_case& c, std::ostream* out) { *out << c.name; }

// A request that can't be met is not an error of the set-up: the call succeeds and the device
// stays in its mode. Mode numbers run below the count, so with two modes number 2 is already
// refused. Auto compares areas first: 1024x768 gives 786432 and beats 480000 for 800x600. 768x1024
// has the same area, so depth and then the lower number settle it. If no query succeeds, Auto ends
// with mode 0, which means a SetMode call unless the device is already there.
const request_case request_cases[] = {
    // Mode numbers.
    {"ModeIsCurrent", {sim::bgr_mode(800, 600), sim::bgr_mode(1024, 768)}, 1, mode_request(1), {}, {}},
    {"ModeOther", {sim::bgr_mode(800, 600), sim::bgr_mode(1024, 768)}, 1, mode_request(0), {0}, {}},
    {"ModeAtMaxMode", {sim::bgr_mode(800, 600), sim::bgr_mode(1024, 768)}, 0, mode_request(2), {}, {invalid_mode}},
    {"ModeFarPastMaxMode", {sim::bgr_mode(800, 600)}, 0, mode_request(0xffffffff), {}, {invalid_mode}},
    {"ModeQueryFails", {sim::bgr_mode(800, 600), query_failing(sim::bgr_mode(1024, 768))}, 0, mode_request(1), {},
     {no_information}},
    // The block is freed all the same: the fixture's leak check fails otherwise.
    {"ModeQueryFailsHandingBackInformation",
     {sim::bgr_mode(800, 600), query_failing_with_information(sim::bgr_mode(1024, 768))}, 0, mode_request(1), {},
     {no_information}},
    {"ModeBltOnly", {sim::bgr_mode(800, 600), sim::blt_only_mode(1024, 768)}, 0, mode_request(1), {},
     {invalid_format}},
    {"ModeFormatAboveBltOnly", {sim::bgr_mode(800, 600), sim::blt_only_mode(1024, 768, 9)}, 0, mode_request(1), {},
     {invalid_format}},
    {"ModeBitMask", {sim::bgr_mode(800, 600), mode_565(1024, 768)}, 0, mode_request(1), {1}, {}},
    // Resolutions.
    {"ResolutionOfCurrentEvenWhenALowerModeFits",
     {sim::bgr_mode(800, 600), sim::bgr_mode(1024, 768), sim::rgb_mode(1024, 768)}, 2,
     resolution_request(1024, 768), {}, {}},
    {"ResolutionLowestFittingMode",
     {sim::bgr_mode(800, 600), sim::bgr_mode(1024, 768), sim::rgb_mode(1024, 768)}, 0,
     resolution_request(1024, 768), {1}, {}},
    {"ResolutionPassesOverAFailedQueryAndFreesItsBlock",
     {sim::bgr_mode(800, 600), query_failing_with_information(sim::bgr_mode(1024, 768))}, 0,
     resolution_request(1024, 768), {}, {}},
    {"ResolutionNoneFits", {sim::bgr_mode(800, 600), sim::bgr_mode(1024, 768)}, 1, resolution_request(1280, 1024),
     {}, {}},
    {"ResolutionHeightMustMatch", {sim::bgr_mode(800, 600), sim::bgr_mode(1024, 600)}, 0,
     resolution_request(1024, 768), {}, {}},
    {"ResolutionPixelFormat", {sim::bgr_mode(800, 600), sim::bgr_mode(1024, 768), sim::rgb_mode(1024, 768)}, 0,
     resolution_request(1024, 768, PixelRedGreenBlueReserved8BitPerColor), {2}, {}},
    {"ResolutionCurrentOfOtherFormatIsLeft",
     {sim::rgb_mode(1024, 768), sim::bgr_mode(1024, 768)}, 0,
     resolution_request(1024, 768, PixelBlueGreenRedReserved8BitPerColor), {1}, {}},
    {"ResolutionDepth32", {mode_565(1024, 768), mode_888(1024, 768), sim::bgr_mode(1024, 768)}, 0,
     resolution_request(1024, 768, -1, 32), {2}, {}},
    {"ResolutionDepth24", {sim::bgr_mode(1024, 768), mode_565(1024, 768), mode_888(1024, 768)}, 0,
     resolution_request(1024, 768, -1, 24), {2}, {}},
    // 0xff and 0xff0000: a span of 24 bits, though the channels hold 16.
    {"ResolutionDepthIsTheSpanOfTheMasks",
     {sim::bgr_mode(1024, 768), sim::bitmask_mode(1024, 768, 0xff, 0, 0xff0000, 0)}, 0,
     resolution_request(1024, 768, -1, 24), {1}, {}},
    {"ResolutionDepthNeverFitsBltOnly", {sim::bgr_mode(800, 600), sim::blt_only_mode(1024, 768)}, 0,
     resolution_request(1024, 768), {}, {}},
    {"ResolutionSkipsModeWhoseQueryFails",
     {sim::bgr_mode(800, 600), query_failing(sim::bgr_mode(1024, 768)), sim::bgr_mode(1024, 768)}, 0,
     resolution_request(1024, 768), {2}, {}},
    {"ResolutionBitMaskFormatNumber", {sim::bgr_mode(800, 600), mode_565(1024, 768)}, 0,
     resolution_request(1024, 768, PixelBitMask), {1}, {}},
    // Auto.
    {"AutoLargestArea", {sim::bgr_mode(800, 600), sim::bgr_mode(1024, 768), sim::bgr_mode(640, 480)}, 0,
     auto_request, {1}, {}},
    {"AutoEqualAreaGreatestDepth", {sim::bgr_mode(800, 600), mode_565(1024, 768), sim::rgb_mode(1024, 768)}, 0,
     auto_request, {2}, {}},
    // The depth only settles a tie of areas.
    {"AutoLaterSmallerButDeeperModeLoses", {mode_565(1024, 768), sim::bgr_mode(800, 600)}, 1, auto_request, {0}, {}},
    {"AutoEqualAreaAndDepthLowestNumber",
     {sim::bgr_mode(800, 600), sim::rgb_mode(1024, 768), sim::bgr_mode(768, 1024), mode_888(1024, 768)}, 0,
     auto_request, {1}, {}},
    {"AutoLargestIsCurrent", {sim::bgr_mode(800, 600), sim::bgr_mode(1920, 1080)}, 1, auto_request, {}, {}},
    {"AutoIgnoresUnusableModes", {sim::bgr_mode(800, 600), sim::blt_only_mode(1920, 1080)}, 0, auto_request, {}, {}},
    {"AutoSkipsModeWhoseQueryFails", {sim::bgr_mode(800, 600), query_failing(sim::bgr_mode(1920, 1080))}, 0,
     auto_request, {}, {}},
    // 65536 x 65536 wraps to an area of 0 in 32 bits.
    {"AutoAreaIn32Bits", {sim::bgr_mode(800, 600), sim::bgr_mode(65536, 65536)}, 0, auto_request, {}, {}},
    {"AutoEveryQueryFailingAsksForModeZero",
     {query_failing(sim::bgr_mode(800, 600)), query_failing(sim::bgr_mode(1024, 768))}, 1, auto_request, {0}, {}},
    {"AutoEveryQueryFailingOnModeZero",
     {query_failing(sim::bgr_mode(800, 600)), query_failing(sim::bgr_mode(1024, 768))}, 0, auto_request, {}, {}},
};

// Holds the check apart from the tests, so the same table runs at the default threshold and at 4.
class Request : public GraphicsTest, public ::testing::WithParamInterface<request_case> {
  protected:
    void expect_request() {
        const request_case& c = GetParam();
        std::vector<graphics_mode> modes = c.modes;
        // Gives each mode its own base, 16 MiB apart: mode 2 starts at 0x42000000. The base in the
        // record thus identifies the mode even where two modes have the same size.
        for (size_t i = 0; i < modes.size(); i++) modes[i].frame_buffer_base = 0x40000000 + 0x1000000 * i;
        graphics_device& d = device(modes, c.current);
        graphics_request = c.request;

        EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
        EXPECT_EQ(set_mode_calls(), c.set_modes);
        EXPECT_EQ(lines(), c.lines);
        // The mode the device must end in: the last one set, or the starting one if none was.
        // Device and record are both held against it, so a record filled before the switch would
        // fail.
        const uint32_t expected = c.set_modes.empty() ? c.current : uint32_t(c.set_modes.back());
        EXPECT_EQ(d.current(), expected);
        EXPECT_EQ(uint32_t(record.frame_width), uint16_t(c.modes[expected].info.HorizontalResolution));
        EXPECT_EQ(uint32_t(record.frame_base_low), 0x40000000u + 0x1000000 * expected);
        EXPECT_EQ(graphics_request.request_kind, c.request.request_kind) << "the request is never reset";
    }
};

TEST_P(Request, SetsTheModeAndReports) { expect_request(); }

// The messages are errors: threshold 4 hides a warning, not them.
TEST_P(Request, ErrorsShowAtThresholdFour) {
    // Set before the call because the threshold is consulted when a message is printed.
    log_threshold = 4;
    expect_request();
}

INSTANTIATE_TEST_SUITE_P(All, Request, ::testing::ValuesIn(request_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A request for the current mode is settled by its number, before any mode information is fetched.
TEST_F(GraphicsTest, ModeSameAsCurrentMakesNoQuery) {
    device({sim::bgr_mode(800, 600), sim::bgr_mode(1024, 768)}, 1);
    graphics_request = mode_request(1);
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.count(sim::svc::GopQueryMode), 0u);
}

// Makes two calls on one device, for two different messages: number 7 is past the last mode, then
// mode 1 is valid but refused by the device. The single SetMode call in the log belongs to the
// second.
TEST_F(GraphicsTest, QuietHidesTheErrors) {
    log_threshold = 3;
    graphics_device& d = device({sim::bgr_mode(800, 600), sim::bgr_mode(1024, 768)});
    graphics_request = mode_request(7);
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    graphics_request = mode_request(1);
    d.modes[1].set_failure = EFI_DEVICE_ERROR;
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(set_mode_calls(), std::vector<uint64_t>{1});
    EXPECT_EQ(fw.console.text(), "");
}

TEST_F(GraphicsTest, FailingSetModeFillsFromTheModeTheDeviceReports) {
    graphics_device& d = device({sim::bgr_mode(800, 600), sim::rgb_mode(1024, 768)});
    // A firmware that gives up halfway: the device ends in a mode other than either.
    fw.before(sim::svc::GopSetMode, [&](const sim::call_record&) { d.select(2); });
    // The mode that the hook selects is added after the device was installed, so MaxMode must be
    // raised by hand to match. The hook holds the device by reference and runs during the call,
    // when the third mode exists.
    d.modes.push_back(sim::rgb_mode(640, 480));
    d.mode_record.MaxMode = 3;
    // The failure comes on top of the hook: the device has moved to mode 2 although SetMode
    // reports an error.
    fw.fail(sim::svc::GopSetMode, 1, EFI_DEVICE_ERROR);
    graphics_request = mode_request(1);

    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(set_mode_calls(), std::vector<uint64_t>{1});
    EXPECT_EQ(lines(), std::vector<std::string>{set_failed});
    // 640 is neither the old width, 800, nor the requested one, 1024, so it can only come from
    // reading the device again after the failure.
    EXPECT_EQ(uint32_t(record.frame_width), 640u);
    EXPECT_EQ(uint32_t(record.frame_height), 480u);
    // In an RGB mode red is in the lowest byte, shift 0; in the BGR mode the device started in, it
    // would be 16.
    EXPECT_EQ(uint32_t(record.red_shift), 0u) << "the layout of the mode it reports";
}

TEST_F(GraphicsTest, ScanAnswersTheContextsLowBitsWhenNoModeIsAccepted) {
    graphics_device& d = device({sim::bgr_mode(800, 600), query_failing(sim::bgr_mode(1024, 768)),
                                 sim::bgr_mode(1280, 1024), sim::bgr_mode(1920, 1080)});
    // The callback has no captures, so what it records must have static storage. It is cleared
    // before use because it keeps its contents between calls.
    static std::vector<uint32_t> seen;
    seen.clear();
    auto accept_1280 = [](const efi_graphics_output_mode_information* info, uint32_t n, uint64_t context) {
        // The context reaches the callback with all 64 bits, although the scan's own answer uses
        // just the low 32.
        EXPECT_EQ(context, 0x100000005u);
        seen.push_back(n);
        // 3 and 2 are both nonzero, so a scan that tested the whole value would stop at mode 0.
        return info->HorizontalResolution == 1280 ? 3 : 2;  // only bit 0 accepts
    };
    // Mode 0 is declined, the query of mode 1 fails and mode 2 is accepted. That makes three
    // queries but two callbacks, and mode 3 is not reached.
    EXPECT_EQ(efi_scan_graphics_modes(&d.protocol, accept_1280, 0x100000005u), 2u);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(fw.count(sim::svc::GopQueryMode), 3u);

    seen.clear();
    // Now no width is 1280, so the scan runs to the end and answers 5, the low half of
    // 0x100000005. A caller can thus pass the current mode as the context and get it back when
    // nothing fits.
    d.modes[2].info.HorizontalResolution = 1281;
    EXPECT_EQ(efi_scan_graphics_modes(&d.protocol, accept_1280, 0x100000005u), 5u);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 2, 3}));

    // With no modes the loop has nothing to query and the answer is again the context.
    graphics_device& empty = device({});
    fw.forget_calls();
    EXPECT_EQ(efi_scan_graphics_modes(&empty.protocol, accept_1280, 0x100000005u), 5u);
    EXPECT_EQ(fw.count(sim::svc::GopQueryMode), 0u);
}

// --- the mode line ---

struct line_case {
    const char* name;
    graphics_mode mode;
    uint32_t number;
    // 64 bits wide because the scan passes it as the context.
    uint64_t current;
    const char* line;
};
void PrintTo(const line_case& c, std::ostream* out) { *out << c.name; }

// The number is padded to three places and simply grows beyond that, as with 1000. A star marks
// the current mode and a minus an unusable one. Formats are compared as signed numbers, so -1 lies
// below BltOnly and counts as usable, though it has no name and prints as xxx. With masks the
// depth is printed instead, and empty masks leave nothing after the hyphen.
const line_case line_cases[] = {
    {"RgbCurrent", sim::rgb_mode(1024, 768), 0, 0, "Mode   0 * : Resolution 1024x768-rgb\n"},
    {"Bgr", sim::bgr_mode(800, 600), 12, 0, "Mode  12   : Resolution 800x600-bgr\n"},
    {"BitMask565", mode_565(640, 480), 1, 0, "Mode   1   : Resolution 640x480-16\n"},
    {"BitMask888", mode_888(640, 480), 1, 1, "Mode   1 * : Resolution 640x480-24\n"},
    {"BitMask32", sim::bitmask_mode(640, 480, 0xff, 0xff00, 0xff0000, 0xff000000), 2, 0,
     "Mode   2   : Resolution 640x480-32\n"},
    {"BitMaskWithGap", sim::bitmask_mode(640, 480, 0xff, 0, 0xff0000, 0), 2, 0, "Mode   2   : Resolution 640x480-24\n"},
    {"BitMaskEmpty", sim::bitmask_mode(640, 480, 0, 0, 0, 0), 3, 0, "Mode   3   : Resolution 640x480-\n"},
    {"BltOnly", sim::blt_only_mode(1024, 768), 3, 3, "Mode   3 *-: Resolution 1024x768-blt\n"},
    {"OtherUnusable", sim::blt_only_mode(1024, 768, 4), 4, 0, "Mode   4  -: Resolution 1024x768-xxx\n"},
    {"NegativeFormatUsable", sim::blt_only_mode(320, 200, -1), 5, 0, "Mode   5   : Resolution 320x200-xxx\n"},
    {"WideNumber", sim::bgr_mode(800, 600), 1000, 1000, "Mode 1000 * : Resolution 800x600-bgr\n"},
    // The context's low 32 bits are the current mode.
    {"CurrentFromLowBits", sim::bgr_mode(800, 600), 7, 0x700000007, "Mode   7 * : Resolution 800x600-bgr\n"},
};

class ModeLine : public GraphicsTest, public ::testing::WithParamInterface<line_case> {};

// Calls the line printer directly, with the arguments a scan would give it.
TEST_P(ModeLine, Prints) {
    const line_case& c = GetParam();
    log_threshold = 3;  // no level: printed whatever the threshold
    // Bit 0 is what ends a scan. Were it set here, the listing would stop after its first line.
    EXPECT_EQ(print_mode_line(&c.mode.info, c.number, c.current) & 1, 0);
    EXPECT_EQ(screen(), c.line);
}

INSTANTIATE_TEST_SUITE_P(All, ModeLine, ::testing::ValuesIn(line_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the listing ---

const std::string listing =
    "Available graphics modes are 0-4\n"
    "  * = current mode\n"
    "  - = unusable mode\n"
    "Mode   0   : Resolution 800x600-bgr\n"
    "Mode   1 * : Resolution 1024x768-rgb\n"
    "Mode   3  -: Resolution 640x480-blt\n"
    "Mode   4   : Resolution 320x240-16\n"
    "\n"
    "Press any key to continue (or wait 10 seconds)\n";

// The parameter is the log threshold. The listing is expected in full at all of them, and just the
// error about the key depends on it.
class Listing : public GraphicsTest, public ::testing::WithParamInterface<int32_t> {
  protected:
    graphics_device& listed() {
        log_threshold = GetParam();
        graphics_request = list_request;
        // Five modes give the range 0-4, yet mode 2 gets no line because its query fails. Mode 3
        // is listed although it can't be set, with the minus that says so.
        return device({sim::bgr_mode(800, 600), sim::rgb_mode(1024, 768), query_failing(sim::bgr_mode(1280, 1024)),
                       sim::blt_only_mode(640, 480), mode_565(320, 240)},
                      1);
    }
};

TEST_P(Listing, KeyEndsThePause) {
    graphics_device& d = listed();
    // The key arrives after 2500000 ticks, a quarter of a second, well inside the pause. The clock
    // must stand at that moment afterwards, which shows that the pause ended with the key.
    fw.console.queue_key(u'q', 0, 2500000);
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(screen(), listing);
    EXPECT_EQ(fw.events.now(), 2500000u);
    // A key that was noticed but left in the queue would reach whatever reads the console next.
    EXPECT_FALSE(fw.console.key_available()) << "the key was read";
    EXPECT_EQ(fw.count(sim::svc::Stall), 0u);
    EXPECT_EQ(fw.count(sim::svc::GopSetMode), 0u);
    EXPECT_EQ(d.current(), 1u);
    EXPECT_EQ(uint32_t(record.frame_width), 1024u);
}

// No key is queued, so the timer ends the pause. Running out of time is a normal end: it prints no
// error and must not add a Stall, which would double the wait.
TEST_P(Listing, GoesOnAfterTenSeconds) {
    listed();
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(screen(), listing);
    EXPECT_EQ(fw.events.now(), list_wait_ticks);
    EXPECT_EQ(fw.count(sim::svc::Stall), 0u);
}

TEST_P(Listing, UnreadableKeyStallsTenSeconds) {
    listed();
    fw.fail(sim::svc::WaitForEvent, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    // The error shows at 5 and 4 but not at 3. The pause that follows is the same in all three
    // cases.
    const std::string error = GetParam() > 3 ? "EFI stub: " + key_failed + "\n" : "";
    EXPECT_EQ(screen(), listing + error);
    ASSERT_EQ(fw.count(sim::svc::Stall), 1u);
    EXPECT_EQ(fw.nth(sim::svc::Stall, 1).arg(0), graphics_list_wait_microseconds);
    // The failed wait took no time, so the whole ten seconds come from Stall.
    EXPECT_EQ(fw.events.now(), list_wait_ticks);
}

// At 4 an error shows and a warning does not.
INSTANTIATE_TEST_SUITE_P(Thresholds, Listing, ::testing::Values(5, 4, 3), [](const auto& info) {
    return std::string(info.param == 3 ? "Quiet" : info.param == 4 ? "ErrorsOnly" : "Loud");
});

TEST_F(GraphicsTest, ListingOfNoModes) {
    device({});
    graphics_request = list_request;
    fw.console.queue_key(u' ');
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    // The last number is the count less one in 32-bit unsigned arithmetic, so a count of 0 wraps
    // to 4294967295.
    EXPECT_EQ(screen(), "Available graphics modes are 0-4294967295\n"
                        "  * = current mode\n"
                        "  - = unusable mode\n"
                        "\n"
                        "Press any key to continue (or wait 10 seconds)\n");
}

struct fallback_case {
    const char* name;
    sim::service failing;
    // Whether the image must report the key as unreadable and pass the time with Stall instead.
    bool stalls;
};
void PrintTo(const fallback_case& c, std::ostream* out) { *out << c.name; }

// The first four services are needed to get a key, so a failure of one means falling back.
// CloseEvent comes after the key was read, and its status must not turn a key press into an error.
const fallback_case fallback_cases[] = {
    {"CreateEvent", sim::svc::CreateEvent, true},
    {"SetTimer", sim::svc::SetTimer, true},
    {"WaitForEvent", sim::svc::WaitForEvent, true},
    {"ReadKeyStroke", sim::svc::ReadKeyStroke, true},
    {"CloseEventIsNotConsulted", sim::svc::CloseEvent, false},
};

class ListingFallback : public GraphicsTest, public ::testing::WithParamInterface<fallback_case> {};

TEST_P(ListingFallback, StallsOnlyWhenTheKeyCannotBeRead) {
    const fallback_case& c = GetParam();
    device({sim::bgr_mode(800, 600)});
    graphics_request = list_request;
    // The key comes at 1000 ticks, before the time-out, so that the wait gets as far as
    // ReadKeyStroke in the rows where nothing earlier fails.
    fw.console.queue_key(u'x', 0, 1000);
    fw.fail(c.failing, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    const std::vector<std::string> shown = lines();
    const bool reported = !shown.empty() && shown.back() == key_failed;
    EXPECT_EQ(reported, c.stalls);
    EXPECT_EQ(fw.count(sim::svc::Stall), c.stalls ? 1u : 0u);
    // The injected failure left the timer open; the firmware, not the image, kept it.
    if (std::string(c.failing.name) == sim::svc::CloseEvent.name)
        fw.events.close(reinterpret_cast<efi_event>(fw.nth(sim::svc::CreateEvent, 1).outputs.at(0)));
}

INSTANTIATE_TEST_SUITE_P(All, ListingFallback, ::testing::ValuesIn(fallback_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GraphicsTest, ListingWithoutConsoleInputStalls) {
    device({sim::bgr_mode(800, 600)});
    graphics_request = list_request;
    fw.system_table()->ConIn = nullptr;
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(lines().back(), key_failed);
    // Without a console input there is nothing to wait for, so no timer is made and the fallback
    // starts at once.
    EXPECT_EQ(fw.count(sim::svc::CreateEvent), 0u);
    EXPECT_EQ(fw.count(sim::svc::Stall), 1u);
}

// --- waiting for a key ---

class KeyWait : public GraphicsTest {
  protected:
    // The event array belongs to the caller of WaitForEvent and may be gone when the call returns,
    // so the hook copies it while the call is under way. Argument 0 is the number of events,
    // argument 1 the array.
    KeyWait() {
        fw.before(sim::svc::WaitForEvent, [this](const sim::call_record& call) {
            const efi_event* events = call.pointer<efi_event>(1);
            waited.assign(events, events + call.arg(0));
        });
    }
    // CreateEvent returns the event through a pointer, so it is found among the recorded outputs.
    // There must have been such a call before this is used.
    efi_event timer() const { return reinterpret_cast<efi_event>(fw.nth(sim::svc::CreateEvent, 1).outputs.at(0)); }
    std::vector<efi_event> waited;
    // Filled with a value that no test queues, so an untouched key can be told from one that was
    // read.
    efi_input_key key{0xffff, 0xffff};
};

TEST_F(KeyWait, KeyBeforeTheTimeOut) {
    // 30000 ticks lie before the time-out of 5000 microseconds, which is 50000 ticks.
    fw.console.queue_key(u'k', 0x17, 30000);
    EXPECT_EQ(efi_await_keypress(5000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'k');
    EXPECT_EQ(key.ScanCode, 0x17);
    EXPECT_EQ(fw.events.now(), 30000u);

    const sim::call_record& create = fw.nth(sim::svc::CreateEvent, 1);
    // A bare timer event: the zeros are the notify level, function and context, as the image waits
    // for the event rather than being called back.
    EXPECT_EQ(create.arg(0), EVT_TIMER);
    EXPECT_EQ(create.arg(1), 0u);
    EXPECT_EQ(create.arg(2), 0u);
    EXPECT_EQ(create.arg(3), 0u);
    const sim::call_record& set = fw.nth(sim::svc::SetTimer, 1);
    EXPECT_EQ(set.arg(0), sim::as_argument(timer()));
    EXPECT_EQ(set.arg(1), uint64_t(TimerRelative));
    EXPECT_EQ(set.arg(2), 50000u);
    // The order matters, because the index that WaitForEvent answers is a position in this array:
    // 0 for the key, 1 for the timer.
    EXPECT_EQ(waited, (std::vector<efi_event>{fw.system_table()->ConIn->WaitForKey, timer()}));
    EXPECT_EQ(fw.nth(sim::svc::CloseEvent, 1).arg(0), sim::as_argument(timer()));
}

TEST_F(KeyWait, TimeOut) {
    // One tick after the timer fires at 50000, so the time-out wins by the smallest margin.
    fw.console.queue_key(u'k', 0, 50001);
    EXPECT_EQ(efi_await_keypress(5000, &key), EFI_TIMEOUT);
    EXPECT_EQ(fw.events.now(), 50000u);
    // ReadKeyStroke must not be tried after a time-out; the timer still has to be closed.
    EXPECT_EQ(fw.count(sim::svc::ReadKeyStroke), 0u);
    EXPECT_EQ(fw.count(sim::svc::CloseEvent), 1u);
    EXPECT_EQ(key.UnicodeChar, 0xffff) << "no key was written";
}

TEST_F(KeyWait, NoConsoleInput) {
    fw.system_table()->ConIn = nullptr;
    EXPECT_EQ(efi_await_keypress(5000, &key), EFI_UNSUPPORTED);
    // The missing input is noticed before the first firmware call, so there is no event to close
    // either.
    EXPECT_TRUE(fw.calls().empty());
}

// Only the timer can be the other event; an index past both is not taken for a key.
efi_status wait_answering_index_2(uint64_t, efi_event*, uint64_t* index) {
    *index = 2;
    return EFI_SUCCESS;
}

TEST_F(KeyWait, IndexPastBothEventsIsATimeOut) {
    // A key is waiting, so an image that took any index other than 1 for a key would read it and
    // succeed.
    fw.console.queue_key(u'k');
    fw.boot_services().WaitForEvent = wait_answering_index_2;
    EXPECT_EQ(efi_await_keypress(5000, &key), EFI_TIMEOUT);
    EXPECT_EQ(fw.count(sim::svc::ReadKeyStroke), 0u);
    EXPECT_EQ(fw.count(sim::svc::CloseEvent), 1u);
}

struct wait_failure_case {
    const char* name;
    sim::service failing;
    efi_status status;
    // Expected CloseEvent calls: 0 when the timer could not be created, since there is no event to
    // give back, and 1 for failures after that point.
    uint64_t closes;
};
void PrintTo(const wait_failure_case& c, std::ostream* out) { *out << c.name; }

const wait_failure_case wait_failure_cases[] = {
    {"CreateEvent", sim::svc::CreateEvent, EFI_OUT_OF_RESOURCES, 0},
    {"SetTimer", sim::svc::SetTimer, EFI_INVALID_PARAMETER, 1},
    {"WaitForEvent", sim::svc::WaitForEvent, EFI_DEVICE_ERROR, 1},
    {"WaitForEventWarning", sim::svc::WaitForEvent, sim::warn_stale_data, 1},
    {"ReadKeyStroke", sim::svc::ReadKeyStroke, EFI_DEVICE_ERROR, 1},
    {"ReadKeyStrokeNotReady", sim::svc::ReadKeyStroke, EFI_NOT_READY, 1},
};

class KeyWaitFailure : public KeyWait, public ::testing::WithParamInterface<wait_failure_case> {};

// The status of the failing call must come back unchanged, a warning included, and closing the
// timer must not replace it.
TEST_P(KeyWaitFailure, AnswersTheFailingStatus) {
    const wait_failure_case& c = GetParam();
    // Ten ticks are early enough for the key to win against the timer, so the ReadKeyStroke rows
    // reach their call.
    fw.console.queue_key(u'k', 0, 10);
    fw.fail(c.failing, 1, c.status);
    EXPECT_EQ(efi_await_keypress(5000, &key), c.status);
    EXPECT_EQ(fw.count(sim::svc::CloseEvent), c.closes);
    // The lookup needs a recorded close, which the CreateEvent row doesn't have.
    if (c.closes != 0) EXPECT_EQ(fw.nth(sim::svc::CloseEvent, 1).arg(0), sim::as_argument(timer()));
}

INSTANTIATE_TEST_SUITE_P(All, KeyWaitFailure, ::testing::ValuesIn(wait_failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- information short of a whole record ---

struct short_information_case {
    const char* name;
    sim::information_answer answer;
};
void PrintTo(const short_information_case& c, std::ostream* out) { *out << c.name; }

// The lengths stop at different fields. One byte short still cuts the last one, PixelsPerScanLine,
// although size, format and masks are all there. NoBlock reports a whole record's size with a null
// pointer, so the length alone doesn't settle whether there is something to read.
const short_information_case short_information_cases[] = {
    {"NoBytes", {0, false}},
    {"FourBytes", {4, false}},
    {"TwelveBytes", {12, false}},  // ends where PixelFormat begins
    {"OneByteShort", {sizeof(efi_graphics_output_mode_information) - 1, false}},
    {"NoBlock", {sizeof(efi_graphics_output_mode_information), true}},
};

// The firmware's blocks end where its bytes end, so any read past them faults.
class ShortInformation : public GraphicsTest, public ::testing::WithParamInterface<short_information_case> {
  protected:
    // Shortens the answer to QueryMode alone, for tests where the device's current mode is
    // described in full.
    graphics_mode queried_short(graphics_mode mode) const {
        mode.queried = GetParam().answer;
        return mode;
    }
    // Shortens what Mode->Info shows while the device is in this mode; a query for it still gives
    // the whole record.
    graphics_mode current_short(graphics_mode mode) const {
        mode.current = GetParam().answer;
        return mode;
    }
};

// A short answer comes with EFI_SUCCESS, yet must lead to the same message and the same unchanged
// mode as a failed query.
TEST_P(ShortInformation, RequestedModeIsOneWhoseQueryFailed) {
    device({sim::bgr_mode(800, 600), queried_short(sim::bgr_mode(1024, 768))});
    graphics_request = mode_request(1);
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(set_mode_calls(), std::vector<uint64_t>{});
    EXPECT_EQ(lines(), std::vector<std::string>{no_information});
    EXPECT_EQ(uint32_t(record.frame_width), 800u);
}

// Modes 1 and 2 both have the requested size and the lower number would win, so SetMode(2) shows
// that the short one was passed over.
TEST_P(ShortInformation, ResolutionScanPassesTheModeOver) {
    device({sim::bgr_mode(800, 600), queried_short(sim::bgr_mode(1024, 768)), sim::rgb_mode(1024, 768)});
    graphics_request = resolution_request(1024, 768);
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(set_mode_calls(), std::vector<uint64_t>{2});
}

// The short mode would win on area if its size were believed.
TEST_P(ShortInformation, AutoPassesTheModeOver) {
    device({sim::bgr_mode(800, 600), queried_short(sim::bgr_mode(1920, 1080))});
    graphics_request = auto_request;
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(set_mode_calls(), std::vector<uint64_t>{});
    EXPECT_EQ(uint32_t(record.frame_width), 800u);
}

// The range in the heading still counts the short mode, 0-2, while its line is left out.
TEST_P(ShortInformation, ListingLeavesTheModeOut) {
    device({sim::bgr_mode(800, 600), queried_short(sim::bgr_mode(1024, 768)), sim::rgb_mode(640, 480)});
    graphics_request = list_request;
    fw.console.queue_key(u' ');
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(screen(), "Available graphics modes are 0-2\n"
                        "  * = current mode\n"
                        "  - = unusable mode\n"
                        "Mode   0 * : Resolution 800x600-bgr\n"
                        "Mode   2   : Resolution 640x480-rgb\n"
                        "\n"
                        "Press any key to continue (or wait 10 seconds)\n");
}

TEST_P(ShortInformation, CurrentModeMakesTheDeviceUnusable) {
    // The marker would make this device the first choice, so being marked must not excuse the
    // missing information.
    device({current_short(sim::bgr_mode(1024, 768))}).mark_console_out();
    graphics_request = auto_request;
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(fw.count(sim::svc::GopQueryMode), 0u);
    EXPECT_EQ(uint32_t(record.video_kind), 0u) << "the record was filled";

    // Adds an unmarked device with whole information to the same firmware. It is now taken,
    // although it comes second.
    device({sim::bgr_mode(800, 600)});
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    EXPECT_EQ(uint32_t(record.frame_width), 800u);
    EXPECT_EQ(fw.console.text(), "");
}

// The query describes the mode whole, the device once in it does not.
TEST_P(ShortInformation, ModeLeftWithoutInformationFailsTheSetUp) {
    device({sim::bgr_mode(800, 600), current_short(sim::bgr_mode(1024, 768))});
    graphics_request = mode_request(1);
    // Filled with 0xee, so both copying and zeroing would show.
    std::vector<uint8_t> edid(128, 0xee);
    // The mode has been switched by the time the information turns out to be unusable. The call
    // then fails before writing to either buffer.
    EXPECT_EQ(efi_configure_graphics_output(&record, edid.data()), EFI_NOT_FOUND);
    EXPECT_EQ(set_mode_calls(), std::vector<uint64_t>{1});
    // Compares all bytes of the record, so a single field written before the failure is enough to
    // fail the test.
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&record), reinterpret_cast<uint8_t*>(&record + 1)),
              std::vector<uint8_t>(sizeof record, 0));
    EXPECT_EQ(edid, std::vector<uint8_t>(128, 0xee));
    EXPECT_EQ(fw.console.text(), "");
}

INSTANTIATE_TEST_SUITE_P(All, ShortInformation, ::testing::ValuesIn(short_information_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the EDID ---

enum class edid_kind { none, full, long_block, short_block, null_edid };

struct edid_case {
    const char* name;
    edid_kind active;
    edid_kind discovered;
    int copied;  // 0 zeros, 1 the active EDID, 2 the discovered one
    // Whether the discovered EDID may be looked up at all. It is a fallback for a missing active
    // protocol, not for one with unusable contents.
    bool discovered_asked;
};
void PrintTo(const edid_case& c, std::ostream* out) { *out << c.name; }

// Once the active protocol is found it is final: if its block is short or null the buffer is
// zeroed, even with a good discovered EDID at hand. 127 bytes are one too few, and of 256 the
// first 128 are copied.
const edid_case edid_cases[] = {
    {"Active", edid_kind::full, edid_kind::full, 1, false},
    {"ActiveLongerThan128", edid_kind::long_block, edid_kind::none, 1, false},
    {"DiscoveredWithoutActive", edid_kind::none, edid_kind::full, 2, true},
    {"ShortActiveHidesDiscovered", edid_kind::short_block, edid_kind::full, 0, false},
    {"NullActiveHidesDiscovered", edid_kind::null_edid, edid_kind::full, 0, false},
    {"ShortDiscovered", edid_kind::none, edid_kind::short_block, 0, true},
    {"NullDiscovered", edid_kind::none, edid_kind::null_edid, 0, true},
    {"Neither", edid_kind::none, edid_kind::none, 0, true},
};

class Edid : public GraphicsTest, public ::testing::WithParamInterface<edid_case> {
  protected:
    // The values go up in steps of 3 from the seed, modulo 256, and don't repeat within 128 bytes,
    // so a shifted or partial copy shows. Seed 0x10 begins 0x10, 0x13, 0x16.
    static std::vector<uint8_t> bytes(size_t count, uint8_t seed) {
        std::vector<uint8_t> result(count);
        for (size_t i = 0; i < count; i++) result[i] = uint8_t(seed + i * 3);
        return result;
    }
    void add(graphics_device& d, const efi_guid& which, edid_kind kind, uint8_t seed) {
        switch (kind) {
        case edid_kind::none: return;
        case edid_kind::full: d.add_edid(which, bytes(128, seed)); return;
        case edid_kind::long_block: d.add_edid(which, bytes(256, seed)); return;
        case edid_kind::short_block: d.add_edid(which, bytes(127, seed)); return;
        // The size stays 128 and just the pointer is cleared, so the null check is tested apart
        // from the size check.
        case edid_kind::null_edid: d.add_edid(which, bytes(128, seed)).Edid = nullptr; return;
        }
    }
};

TEST_P(Edid, CopiesOrZeroes) {
    const edid_case& c = GetParam();
    // The EDID of the chosen device only: the first one is not marked.
    graphics_device& other = device({sim::bgr_mode(800, 600)});
    // A different seed from those of the chosen device, so bytes copied from the wrong device
    // can't match.
    other.add_edid(EFI_EDID_ACTIVE_PROTOCOL_GUID, bytes(128, 0x77));
    graphics_device& chosen = device({sim::bgr_mode(800, 600)});
    chosen.mark_console_out();
    add(chosen, EFI_EDID_ACTIVE_PROTOCOL_GUID, c.active, 0x10);
    add(chosen, EFI_EDID_DISCOVERED_PROTOCOL_GUID, c.discovered, 0x20);
    std::vector<uint8_t> edid(128, 0xee);

    EXPECT_EQ(efi_configure_graphics_output(nullptr, edid.data()), EFI_SUCCESS);
    // Holds for the long block too: its first 128 bytes are the same as those of a 128-byte block
    // with the same seed.
    const std::vector<uint8_t> expected =
        c.copied == 0 ? std::vector<uint8_t>(128, 0) : bytes(128, c.copied == 1 ? 0x10 : 0x20);
    EXPECT_EQ(edid, expected);
    bool asked_discovered = false;
    for (const sim::call_record* call : fw.calls_of(sim::svc::HandleProtocol)) {
        const efi_guid* guid = call->pointer<const efi_guid>(1);
        const bool discovered = efi_guid_equal(*guid, EFI_EDID_DISCOVERED_PROTOCOL_GUID);
        if (discovered) asked_discovered = true;
        // Both EDID protocols must be asked for on the chosen handle. The bytes alone would not
        // reveal a needless lookup on the other device.
        if (discovered || efi_guid_equal(*guid, EFI_EDID_ACTIVE_PROTOCOL_GUID))
            EXPECT_EQ(call->pointer<void>(0), chosen.handle);
    }
    EXPECT_EQ(asked_discovered, c.discovered_asked);
}

INSTANTIATE_TEST_SUITE_P(All, Edid, ::testing::ValuesIn(edid_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The device has an EDID, so the absence of lookups comes from the null buffer and not from a lack
// of data.
TEST_F(GraphicsTest, NoEdidBufferAsksForNoEdid) {
    graphics_device& d = device({sim::bgr_mode(800, 600)});
    d.add_edid(EFI_EDID_ACTIVE_PROTOCOL_GUID, std::vector<uint8_t>(128, 1));
    EXPECT_EQ(efi_configure_graphics_output(&record, nullptr), EFI_SUCCESS);
    for (const sim::call_record* call : fw.calls_of(sim::svc::HandleProtocol)) {
        EXPECT_FALSE(efi_guid_equal(*call->pointer<const efi_guid>(1), EFI_EDID_ACTIVE_PROTOCOL_GUID));
        EXPECT_FALSE(efi_guid_equal(*call->pointer<const efi_guid>(1), EFI_EDID_DISCOVERED_PROTOCOL_GUID));
    }
}

}  // namespace

// --- every failure of every call ---

struct sweep_scenario {
    const char* name;
    graphics_request_record request;
};

// The requests take different routes through the firmware: the listing adds events, keys and
// console output, and the other three end in SetMode because mode 2 is not the current one.
const sweep_scenario sweep_scenarios[] = {
    {"List", list_request},
    {"Auto", auto_request},
    {"Mode", mode_request(2)},
    {"Resolution", resolution_request(1024, 768)},
};

// The set-up of one machine: a BltOnly device, then a marked one with an EDID.
efi_status configure_machine(sim::firmware& fw, const graphics_request_record& request, framebuffer_info_record* record,
                             uint8_t* edid) {
    sim::install_graphics_device(fw, {sim::blt_only_mode(1024, 768)});
    graphics_device& screen =
        sim::install_graphics_device(fw, {sim::bgr_mode(640, 480), sim::bgr_mode(800, 600), sim::rgb_mode(1024, 768)}, 1);
    screen.mark_console_out();
    // Just the discovered protocol is present, so a run looks for the active one first and both
    // EDID lookups become points that can fail.
    screen.add_edid(EFI_EDID_DISCOVERED_PROTOCOL_GUID, std::vector<uint8_t>(128, 0x5a));
    // Ends the pause of the List scenario. The other requests don't wait for a key.
    fw.console.queue_key(u'k', 0, 1000);
    graphics_request = request;
    return efi_configure_graphics_output(record, edid);
}

// First runs a scenario without failures to learn which calls it makes, then once for each of
// those calls and each status with that call failing.
TEST(GraphicsSweep, EveryFailureLeavesNothingBehind) {
    for (const sweep_scenario& scenario : sweep_scenarios) {
        std::vector<sim::failure_point> points;
        {
            // The inner block destroys this firmware before the loop below builds its own; just
            // the list of points is kept.
            sim::firmware fw;
            framebuffer_info_record record{};
            uint8_t edid[128];
            ASSERT_EQ(configure_machine(fw, scenario.request, &record, edid), EFI_SUCCESS) << scenario.name;
            points = fw.failure_points();
        }
        for (const sim::failure_point& point : points) {
            for (efi_status status : {EFI_DEVICE_ERROR, sim::warn_stale_data}) {
                SCOPED_TRACE(std::string(scenario.name) + ": " + point.target.name + " #" + std::to_string(point.nth) +
                             " answering " + std::to_string(status));
                sim::firmware fw;
                // Armed before the machine is set up, so that calls are counted from the same
                // start as in the run that collected the points.
                fw.fail(point, status);
                framebuffer_info_record record{};
                uint8_t edid[128];
                const efi_status result = configure_machine(fw, scenario.request, &record, edid);
                // Confirms that the run really reached the chosen call. Otherwise the checks below
                // would pass on a run without a failure.
                EXPECT_EQ(fw.injected_failures(), 1u);
                // Only the second lookup, the usable device's graphics protocol, loses the one
                // device there is: the first is the BltOnly device's, the marker's and the
                // EDIDs' come after.
                const bool device_lost =
                    std::string(point.target.name) == sim::svc::HandleProtocol.name && point.nth == 2;
                // Without a handle list nothing can be done, so that status is returned as it is.
                // Failing queries, SetMode, events or frees are absorbed, since the device can
                // still be used in the mode it reports.
                if (std::string(point.target.name) == sim::svc::LocateHandleBuffer.name)
                    EXPECT_EQ(result, status);
                else
                    EXPECT_EQ(result, device_lost ? EFI_NOT_FOUND : EFI_SUCCESS);
                // The record is filled whenever the set-up succeeds.
                EXPECT_EQ(record.video_kind == framebuffer_video_kind, result == EFI_SUCCESS);
                // A close or a free that the firmware refused leaves the block or the timer to it.
                const std::string target = point.target.name;
                if (target == sim::svc::CloseEvent.name)
                    fw.events.close(reinterpret_cast<efi_event>(fw.nth(sim::svc::CreateEvent, 1).outputs.at(0)));
                // The image did call FreePool but the injected failure kept the block, so it is
                // released here by the pointer from that call, leaving just real leaks to report.
                if (target == sim::svc::FreePool.name)
                    fw.memory.free_pool(fw.nth(sim::svc::FreePool, point.nth).pointer<void>(0));
                // This test has no fixture whose TearDown would check, and a new firmware is made
                // for each point, so the report is read inside the loop.
                EXPECT_EQ(fw.leak_report(), "");
            }
        }
    }
}
