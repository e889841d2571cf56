// The screen-information record the kernel reads from the configuration table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "include/efi.h"

// 64 bytes, little-endian, no padding: the 32-bit fields at 0x36 and 0x3a are unaligned. Bytes
// without a name stay as the creation left them, zero.
struct __attribute__((packed)) framebuffer_info_record {
    uint8_t unused_00[15];
    uint8_t video_kind;
    uint8_t unused_10[2];
    uint16_t frame_width;
    uint16_t frame_height;
    uint16_t bits_per_pixel;
    uint32_t frame_base_low;
    uint32_t frame_size;
    uint8_t unused_20[4];
    uint16_t line_bytes;
    uint8_t red_bits;
    uint8_t red_shift;
    uint8_t green_bits;
    uint8_t green_shift;
    uint8_t blue_bits;
    uint8_t blue_shift;
    uint8_t reserved_bits;
    uint8_t reserved_shift;
    uint8_t unused_2e[4];
    uint16_t page_count;
    uint8_t unused_34[2];
    uint32_t capability_flags;
    uint32_t frame_base_high;
    uint8_t unused_3e[2];
};
static_assert(offsetof(framebuffer_info_record, video_kind) == 0x0f, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, frame_width) == 0x12, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, frame_height) == 0x14, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, bits_per_pixel) == 0x16, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, frame_base_low) == 0x18, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, frame_size) == 0x1c, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, line_bytes) == 0x24, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, red_bits) == 0x26, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, red_shift) == 0x27, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, green_bits) == 0x28, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, green_shift) == 0x29, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, blue_bits) == 0x2a, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, blue_shift) == 0x2b, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, reserved_bits) == 0x2c, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, reserved_shift) == 0x2d, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, page_count) == 0x32, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, capability_flags) == 0x36, "framebuffer_info_record layout");
static_assert(offsetof(framebuffer_info_record, frame_base_high) == 0x3a, "framebuffer_info_record layout");
static_assert(sizeof(framebuffer_info_record) == 64, "framebuffer_info_record layout");

// The kind of a frame buffer of the firmware's graphics output.
constexpr uint8_t framebuffer_video_kind = 0x70;
constexpr uint32_t framebuffer_capability_filled = 1u << 0;
constexpr uint32_t framebuffer_capability_base_high = 1u << 1;

// In writable data: its address is what the firmware keeps as the table's key.
extern efi_guid framebuffer_info_table_guid;

// A zeroed record of EfiACPIReclaimMemory pool, installed as its configuration table, or NULL
// (nothing is printed). The boot's one record.
framebuffer_info_record* efi_create_framebuffer_info();
framebuffer_info_record* efi_install_framebuffer_info();
// Uninstalls the table and frees the record whatever the firmware answers; NULL, or boot
// services already gone, does nothing.
void efi_remove_framebuffer_info(framebuffer_info_record* record);

// Describes the device's current mode, read from its Mode record as it stands now.
void efi_fill_framebuffer_info(framebuffer_info_record* record, const efi_graphics_output_protocol* device);
