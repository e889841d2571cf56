/*
 * Creates, fills and removes the record that carries the screen description to the kernel.
 * Installing publishes a zeroed record through firmware_system_table, and filling later writes the
 * current mode into that same memory, so the table needs no second installation. Filling only ORs
 * bits into capability_flags and relies on the zeroed start. Creation needs live boot services,
 * while removal checks for them.
 */
#include "graphics/framebuffer_info.h"

#include "graphics/pixel_masks.h"
#include "include/system_table.h"
#include "memory/memory.h"

efi_guid framebuffer_info_table_guid = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

namespace {

void set_channels(framebuffer_info_record* record, channel_layout red, channel_layout green,
                  channel_layout blue, channel_layout reserved) {
    record->red_bits = red.bits;
    record->red_shift = red.shift;
    record->green_bits = green.bits;
    record->green_shift = green.shift;
    record->blue_bits = blue.bits;
    record->blue_shift = blue.shift;
    record->reserved_bits = reserved.bits;
    record->reserved_shift = reserved.shift;
}

}  // namespace

framebuffer_info_record* efi_create_framebuffer_info() { return efi_install_framebuffer_info(); }

// Either the record is both allocated and installed, or nothing remains and the result is NULL.
// The firmware keeps the pointer, not a copy, so the block must live as long as the table entry.
framebuffer_info_record* efi_install_framebuffer_info() {
    efi_boot_services* services = firmware_system_table->BootServices;
    void* block = nullptr;
    if (services->AllocatePool(EfiACPIReclaimMemory, sizeof(framebuffer_info_record), &block) != EFI_SUCCESS)
        return nullptr;
    // AllocatePool does not clear memory, and the record becomes reachable with the next call.
    efi_fill_bytes(block, 0, sizeof(framebuffer_info_record));
    if (services->InstallConfigurationTable(&framebuffer_info_table_guid, block) != EFI_SUCCESS) {
        services->FreePool(block);
        return nullptr;
    }
    return static_cast<framebuffer_info_record*>(block);
}

void efi_remove_framebuffer_info(framebuffer_info_record* record) {
    if (record == nullptr) return;
    // After an exit attempt that shut the boot services down, the table and its pool stay
    // together: freeing the pool alone would leave the table pointing at nothing.
    efi_boot_services* services = firmware_system_table->BootServices;
    if (services == nullptr) return;
    // A NULL table deletes the entry for this GUID; doing so first means no entry points at freed
    // memory.
    services->InstallConfigurationTable(&framebuffer_info_table_guid, nullptr);
    services->FreePool(record);
}

void efi_fill_framebuffer_info(framebuffer_info_record* record, const efi_graphics_output_protocol* device) {
    const efi_graphics_output_protocol_mode* mode = device->Mode;
    const efi_graphics_output_mode_information* info = mode->Info;
    const uint64_t base = mode->FrameBufferBase;

    record->video_kind = framebuffer_video_kind;
    record->frame_width = static_cast<uint16_t>(info->HorizontalResolution);
    record->frame_height = static_cast<uint16_t>(info->VerticalResolution);
    // A base of 0x480000000 is stored as low 0x80000000 and high 4, and the flag tells that the
    // high half counts.
    record->frame_base_low = static_cast<uint32_t>(base);
    record->frame_base_high = static_cast<uint32_t>(base >> 32);
    if (record->frame_base_high != 0) record->capability_flags |= framebuffer_capability_base_high;
    record->page_count = 1;

    if (info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor) {
        // Each pair is bits, then shift: red takes the lowest byte here and the third byte in the
        // blue-green-red case.
        set_channels(record, {8, 0}, {8, 8}, {8, 16}, {8, 24});
        record->bits_per_pixel = 32;
        record->line_bytes = static_cast<uint16_t>(info->PixelsPerScanLine * 4);
    } else if (info->PixelFormat == PixelBitMask) {
        const efi_pixel_bitmask& masks = info->PixelInformation;
        const channel_layout red = mask_layout(masks.RedMask), green = mask_layout(masks.GreenMask),
                             blue = mask_layout(masks.BlueMask), reserved = mask_layout(masks.ReservedMask);
        set_channels(record, red, green, blue, reserved);
        // The depth is the sum of the channel widths: 5, 6, 5 and 0 bits give 16, and 1024 pixels
        // per scan line then take 2048 bytes.
        record->bits_per_pixel = static_cast<uint16_t>(red.bits + green.bits + blue.bits + reserved.bits);
        record->line_bytes = static_cast<uint16_t>(info->PixelsPerScanLine * uint32_t{record->bits_per_pixel} / 8);
    } else {
        // Blue-green-red, and any format the firmware should not have left current.
        set_channels(record, {8, 16}, {8, 8}, {8, 0}, {8, 24});
        record->bits_per_pixel = 32;
        record->line_bytes = static_cast<uint16_t>(info->PixelsPerScanLine * 4);
    }
    // The firmware's FrameBufferSize may cover more than the visible lines.
    record->frame_size = uint32_t{record->frame_height} * uint32_t{record->line_bytes};
    record->capability_flags |= framebuffer_capability_filled;
}
