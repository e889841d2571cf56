/*
 * Simulates graphics output devices whose modes, failures and odd answers a test writes down
 * beforehand. install_graphics_device fills in the protocol with the QueryMode and SetMode thunks,
 * which turn `self` back into the device and answer from its modes list. SetMode and the installer
 * both go through select, which copies one mode into the record that Mode points at, so that
 * record is the state shared with the code under test. QueryMode reads the list and leaves the
 * current mode alone.
 */
#include "tests/sim/graphics_model.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "graphics/graphics_output.h"
#include "tests/sim/firmware.h"

namespace sim {
namespace {

// A pixels_per_line of 0 means no padding: 800x600 gives a line of 800 and a frame buffer of
// 1,920,000 bytes, while a line of 1024 gives 2,457,600. The product is widened to 64 bits before
// multiplying, so large modes don't wrap.
graphics_mode direct_mode(int32_t format, uint32_t width, uint32_t height, uint32_t pixels_per_line) {
    graphics_mode mode;
    mode.info.HorizontalResolution = width;
    mode.info.VerticalResolution = height;
    mode.info.PixelFormat = format;
    mode.info.PixelsPerScanLine = pixels_per_line != 0 ? pixels_per_line : width;
    mode.frame_buffer_base = default_frame_buffer_base;
    mode.frame_buffer_size = uint64_t{mode.info.PixelsPerScanLine} * height * 4;
    return mode;
}

// The cast holds only while protocol is the first member of graphics_device. A NULL self is
// recorded as a problem, and the callers then answer EFI_INVALID_PARAMETER.
graphics_device* device_of(efi_graphics_output_protocol* self, const char* what) {
    if (self == nullptr) {
        live().problem(std::string(what) + " called with a NULL protocol");
        return nullptr;
    }
    return reinterpret_cast<graphics_device*>(self);
}

efi_status QueryMode(efi_graphics_output_protocol* self, uint32_t mode_number, uint64_t* size_of_info,
                     efi_graphics_output_mode_information** info) {
    call_scope call(svc::GopQueryMode, self, mode_number, size_of_info, info);
    return call.run([&] {
        graphics_device* device = device_of(self, svc::GopQueryMode.name);
        if (device == nullptr || size_of_info == nullptr || info == nullptr) return EFI_INVALID_PARAMETER;
        if (mode_number >= device->modes.size()) return EFI_INVALID_PARAMETER;
        const graphics_mode& mode = device->modes[mode_number];
        // A plain failure leaves the caller's size and pointer untouched. With
        // information_with_failure the block is allocated and handed over first, and the status is
        // returned only after that, so the caller then holds a pool block despite the error.
        if (mode.query_failure != EFI_SUCCESS && !mode.information_with_failure) return mode.query_failure;
        const information_answer& answer = mode.queried;
        void* copy = nullptr;
        if (!answer.none) {
            // The pool block has exactly the size reported. When that is more than the whole
            // information, the copy stops at the structure's end and the rest keeps the fill
            // pattern of fresh pool. The allocation also changes the memory map key.
            copy = live().memory.firmware_pool(EfiBootServicesData, answer.size);
            std::memcpy(copy, &mode.info, std::min<uint64_t>(answer.size, sizeof mode.info));
        }
        *size_of_info = answer.size;
        *info = static_cast<efi_graphics_output_mode_information*>(copy);
        if (mode.query_failure != EFI_SUCCESS) return mode.query_failure;
        call.output(*size_of_info).output(as_argument(*info));
        return EFI_SUCCESS;
    });
}

efi_status SetMode(efi_graphics_output_protocol* self, uint32_t mode_number) {
    call_scope call(svc::GopSetMode, self, mode_number);
    return call.run([&] {
        graphics_device* device = device_of(self, svc::GopSetMode.name);
        if (device == nullptr) return EFI_INVALID_PARAMETER;
        // A mode past the list is EFI_UNSUPPORTED here but EFI_INVALID_PARAMETER in QueryMode.
        // Neither this nor a set_failure changes the current mode.
        if (mode_number >= device->modes.size()) return EFI_UNSUPPORTED;
        const graphics_mode& mode = device->modes[mode_number];
        if (mode.set_failure != EFI_SUCCESS) return mode.set_failure;
        device->select(mode_number);
        return EFI_SUCCESS;
    });
}

}  // namespace

graphics_mode rgb_mode(uint32_t width, uint32_t height, uint32_t pixels_per_line) {
    return direct_mode(PixelRedGreenBlueReserved8BitPerColor, width, height, pixels_per_line);
}

graphics_mode bgr_mode(uint32_t width, uint32_t height, uint32_t pixels_per_line) {
    return direct_mode(PixelBlueGreenRedReserved8BitPerColor, width, height, pixels_per_line);
}

graphics_mode bitmask_mode(uint32_t width, uint32_t height, uint32_t red, uint32_t green, uint32_t blue,
                           uint32_t reserved, uint32_t pixels_per_line) {
    graphics_mode mode = direct_mode(PixelBitMask, width, height, pixels_per_line);
    mode.info.PixelInformation = {red, green, blue, reserved};
    return mode;
}

graphics_mode blt_only_mode(uint32_t width, uint32_t height, int32_t format) {
    graphics_mode mode = direct_mode(format, width, height, 0);
    // direct_mode has already put in the default address and a size, so both are cleared again;
    // the resolution and scan line stay.
    mode.frame_buffer_base = 0;
    mode.frame_buffer_size = 0;
    return mode;
}

void graphics_device::select(uint32_t mode) {
    if (mode >= modes.size()) {
        live().problem("graphics mode " + std::to_string(mode) + " selected past the device's modes");
        return;
    }
    mode_record.Mode = mode;
    current_info = modes[mode].info;
    // SizeOfInfo follows the answer even when Info is NULL, so a test can pair a full size with no
    // block.
    const information_answer& answer = modes[mode].current;
    mode_record.SizeOfInfo = answer.size;
    mode_record.Info = &current_info;
    if (answer.none) {
        mode_record.Info = nullptr;
    } else if (answer.size < sizeof current_info) {
        // A heap block of just the short size lets a memory checker catch reads beyond it.
        // Replacing it frees the block of an earlier short mode, so Info has to be read afresh
        // after each mode change.
        short_info_ = std::make_unique<uint8_t[]>(answer.size);
        std::memcpy(short_info_.get(), &current_info, answer.size);
        mode_record.Info = reinterpret_cast<efi_graphics_output_mode_information*>(short_info_.get());
    }
    mode_record.FrameBufferBase = modes[mode].frame_buffer_base;
    mode_record.FrameBufferSize = modes[mode].frame_buffer_size;
}

// Needs the handle, which install_graphics_device sets last.
void graphics_device::mark_console_out() { live().protocols.add(handle, console_out_marker_guid, nullptr); }

efi_edid_protocol& graphics_device::add_edid(const efi_guid& which, const std::vector<uint8_t>& bytes) {
    // Blocks and protocols are held through pointers, so adding another EDID may grow the vectors
    // without moving what the firmware or a test already points at.
    edid_blocks_.push_back(std::make_unique<uint8_t[]>(bytes.size()));
    std::memcpy(edid_blocks_.back().get(), bytes.data(), bytes.size());
    edid_protocols_.push_back(std::make_unique<efi_edid_protocol>());
    efi_edid_protocol& edid = *edid_protocols_.back();
    edid.SizeOfEdid = uint32_t(bytes.size());
    edid.Edid = bytes.empty() ? nullptr : edid_blocks_.back().get();
    live().protocols.add(handle, which, &edid);
    return edid;
}

graphics_device& install_graphics_device(firmware& fw, std::vector<graphics_mode> modes, uint32_t current) {
    graphics_device& device = fw.make<graphics_device>();
    device.modes = std::move(modes);
    device.protocol.QueryMode = QueryMode;
    device.protocol.SetMode = SetMode;
    device.protocol.Mode = &device.mode_record;
    // These values stand for a device without modes. select is skipped then, since index 0 would
    // already be past the list and be reported as a problem.
    device.mode_record.MaxMode = uint32_t(device.modes.size());
    device.mode_record.Info = &device.current_info;
    device.mode_record.SizeOfInfo = sizeof device.current_info;
    if (!device.modes.empty()) device.select(current);
    device.handle = fw.protocols.add(fw.protocols.new_handle("graphics"), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                     &device.protocol);
    return device;
}

}  // namespace sim
