// EFI_GRAPHICS_OUTPUT_PROTOCOL devices, each on a handle of its own, made in the order the
// firmware lists them:
//   sim::graphics_device& screen = sim::install_graphics_device(
//       fw, {sim::bgr_mode(800, 600), sim::bgr_mode(1024, 768)}, 0);
//   screen.mark_console_out();
//   screen.add_edid(EFI_EDID_ACTIVE_PROTOCOL_GUID, bytes);
// QueryMode hands out a pool copy of the mode's information, which the caller frees; SetMode
// makes the mode current (Mode, Info, SizeOfInfo, FrameBufferBase and FrameBufferSize). Either
// may hand over less than whole information (graphics_mode's queried and current).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "include/efi.h"
#include "tests/sim/calls.h"

namespace sim {

class firmware;

namespace svc {
inline constexpr service GopQueryMode{"Gop.QueryMode"};
inline constexpr service GopSetMode{"Gop.SetMode"};
}  // namespace svc

// How much of a mode's information the firmware hands over: a block of exactly its first
// `size` bytes, the size it reports too, or with `none` a NULL block.
struct information_answer {
    uint64_t size = sizeof(efi_graphics_output_mode_information);
    bool none = false;
};

struct graphics_mode {
    efi_graphics_output_mode_information info{};
    efi_physical_address frame_buffer_base = 0;
    uint64_t frame_buffer_size = 0;
    // Answered by QueryMode and by SetMode for this mode, without performing the call.
    efi_status query_failure = EFI_SUCCESS;
    efi_status set_failure = EFI_SUCCESS;
    // The query_failure comes with the information block all the same.
    bool information_with_failure = false;
    information_answer queried;  // by QueryMode
    information_answer current;  // in Mode->Info and Mode->SizeOfInfo while the mode is current
};

// Modes as firmware describes them: PixelsPerScanLine is the width unless given, the frame
// buffer lies at 0x80000000 unless given, its size is 4 bytes per pixel of the scan lines.
graphics_mode rgb_mode(uint32_t width, uint32_t height, uint32_t pixels_per_line = 0);
graphics_mode bgr_mode(uint32_t width, uint32_t height, uint32_t pixels_per_line = 0);
graphics_mode bitmask_mode(uint32_t width, uint32_t height, uint32_t red, uint32_t green, uint32_t blue,
                           uint32_t reserved, uint32_t pixels_per_line = 0);
// PixelBltOnly, or any other format value: no frame buffer.
graphics_mode blt_only_mode(uint32_t width, uint32_t height, int32_t format = PixelBltOnly);

constexpr efi_physical_address default_frame_buffer_base = 0x80000000;

// Blt stays NULL: nothing here draws.
struct graphics_device {
    efi_graphics_output_protocol protocol{};  // first: the protocol pointer is the device
    efi_graphics_output_protocol_mode mode_record{};
    efi_graphics_output_mode_information current_info{};  // what Mode->Info points at when whole
    std::vector<graphics_mode> modes;
    efi_handle handle = nullptr;

    uint32_t current() const { return mode_record.Mode; }
    // Makes the mode current without a call, as a firmware's own set-up does.
    void select(uint32_t mode);
    // Puts the console-out marker on the handle.
    void mark_console_out();
    // EFI_EDID_ACTIVE_PROTOCOL or EFI_EDID_DISCOVERED_PROTOCOL on the handle, over a block of
    // exactly the bytes; SizeOfEdid is their count. The protocol returned may be changed (a
    // NULL Edid, another SizeOfEdid).
    efi_edid_protocol& add_edid(const efi_guid& which, const std::vector<uint8_t>& bytes);

  private:
    std::unique_ptr<uint8_t[]> short_info_;  // what Mode->Info points at when short
    std::vector<std::unique_ptr<efi_edid_protocol>> edid_protocols_;
    std::vector<std::unique_ptr<uint8_t[]>> edid_blocks_;
};

// A device on a new handle with the modes given (MaxMode is their count) and the mode given
// current. Without modes, Info describes a blank mode; a current mode past the list is a problem.
graphics_device& install_graphics_device(firmware& fw, std::vector<graphics_mode> modes, uint32_t current = 0);

}  // namespace sim
