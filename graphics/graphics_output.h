// Choosing the graphics device and its mode, and describing it for the kernel.
#pragma once

#include <stdint.h>

#include "graphics/framebuffer_info.h"
#include "include/efi.h"

// The protocol the firmware places on console-output handles; only its presence is tested.
constexpr efi_guid console_out_marker_guid = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

constexpr uint64_t graphics_list_wait_microseconds = 10000000;

// The running choice of an "auto" request.
struct best_mode_record {
    uint32_t mode;
    uint32_t area;
    uint8_t depth;
};

// Bit 0 of the answer accepts the mode.
typedef int (*graphics_mode_callback)(const efi_graphics_output_mode_information* info, uint32_t mode_number,
                                      uint64_t context);

int match_requested_resolution(const efi_graphics_output_mode_information* info, uint32_t mode_number,
                               uint64_t context);
// The context is the address of a best_mode_record.
int track_largest_mode(const efi_graphics_output_mode_information* info, uint32_t mode_number,
                       uint64_t context);
// The context is the current mode number.
int print_mode_line(const efi_graphics_output_mode_information* info, uint32_t mode_number, uint64_t context);

// The first mode the callback accepts, else the context's low 32 bits. Modes whose query fails,
// or hands over less than whole information, are passed over.
uint32_t efi_scan_graphics_modes(efi_graphics_output_protocol* device, graphics_mode_callback callback,
                                 uint64_t context);

// EFI_SUCCESS with the key, EFI_TIMEOUT, EFI_UNSUPPORTED without console input, or the status
// of the firmware call that failed.
efi_status efi_await_keypress(uint64_t timeout_microseconds, efi_input_key* key);

// Chooses the device, applies graphics_request, fills the record and copies the EDID (each
// when given). Fails only without a usable device, or with one whose mode then lacks whole
// information (EFI_NOT_FOUND), or when the handles cannot be listed.
efi_status efi_configure_graphics_output(framebuffer_info_record* record, uint8_t* edid);
