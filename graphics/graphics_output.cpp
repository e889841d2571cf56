/*
 * Picks a graphics output device, puts it into the mode the video option asked for, and describes
 * the result in the caller's screen record and EDID buffer. efi_configure_graphics_output drives
 * this: it finds the devices, chooses one whose current mode is usable, and turns graphics_request
 * into a mode number, so the option must be parsed before that call. The resolution, auto and list
 * requests share one scan over the modes and differ in the callback and context they pass. A mode
 * or resolution request that cannot be met keeps the current mode.
 */
#include "graphics/graphics_output.h"

#include "console/console.h"
#include "graphics/efifb_options.h"
#include "graphics/pixel_masks.h"
#include "include/message_levels.h"
#include "include/system_table.h"
#include "memory/memory.h"

namespace {

// The size of an EDID base block. Extension blocks after it are not copied, and the caller's
// buffer must have room for this many bytes.
constexpr uint32_t edid_bytes = 128;

// PixelBltOnly comes after PixelBitMask in the enumeration; such a mode has no linear frame
// buffer, so there would be no address to describe.
bool usable(const efi_graphics_output_mode_information* info) { return info->PixelFormat <= PixelBitMask; }

// Less than a whole record, or none, describes no mode.
bool whole_information(const efi_graphics_output_mode_information* info, uint64_t size) {
    return info != nullptr && size >= sizeof(efi_graphics_output_mode_information);
}

// The device's current mode, or NULL when its Mode record lacks whole information for it.
const efi_graphics_output_mode_information* current_information(const efi_graphics_output_protocol* device) {
    const efi_graphics_output_protocol_mode* mode = device->Mode;
    return whole_information(mode->Info, mode->SizeOfInfo) ? mode->Info : nullptr;
}

// QueryMode, with a success that hands over less than a whole record taken as a failed query.
// A block that comes with a failed query goes back at once, so no caller can leave it behind.
bool query_mode_information(efi_graphics_output_protocol* device, uint32_t mode,
                            efi_graphics_output_mode_information** info) {
    // *info must be NULL on entry, because a failed query frees whatever non-NULL pointer it finds
    // there. After true the block belongs to the caller, who frees it with FreePool; after false
    // *info is NULL.
    uint64_t size = 0;
    if (device->QueryMode(device, mode, &size, info) == EFI_SUCCESS && whole_information(*info, size))
        return true;
    if (*info != nullptr) firmware_system_table->BootServices->FreePool(*info);
    *info = nullptr;
    return false;
}

// Both 8-bit-per-color formats count as 32 bits, their reserved byte included. For PixelBitMask
// the four masks are merged first, so reserved bits count there too.
uint8_t mode_depth(const efi_graphics_output_mode_information* info) {
    if (info->PixelFormat != PixelBitMask) return 32;
    const efi_pixel_bitmask& masks = info->PixelInformation;
    return mask_layout(masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask).bits;
}

// The first usable device with the console-out marker, else the first usable one.
efi_graphics_output_protocol* choose_device(efi_boot_services* services, const efi_handle* handles,
                                            uint64_t count, efi_handle* chosen_handle) {
    // The first usable device is only remembered while the loop goes on, since a later handle may
    // still carry the marker. With no usable device both the result and *chosen_handle are NULL.
    efi_graphics_output_protocol* first = nullptr;
    efi_handle first_handle = nullptr;
    for (uint64_t i = 0; i < count; i++) {
        void* interface = nullptr;
        if (services->HandleProtocol(handles[i], &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &interface) != EFI_SUCCESS)
            continue;
        efi_graphics_output_protocol* device = static_cast<efi_graphics_output_protocol*>(interface);
        // A lookup that succeeds without an interface has nothing to call through.
        if (device == nullptr) continue;
        const efi_graphics_output_mode_information* current = current_information(device);
        if (current == nullptr || !usable(current)) continue;
        void* marker = nullptr;
        // Only the presence of the marker matters; its interface is never used.
        if (services->HandleProtocol(handles[i], &console_out_marker_guid, &marker) == EFI_SUCCESS) {
            *chosen_handle = handles[i];
            return device;
        }
        if (first == nullptr) {
            first = device;
            first_handle = handles[i];
        }
    }
    *chosen_handle = first_handle;
    return first;
}

// Returns the wanted number only after a query has shown the mode to be usable, and the current
// number otherwise. With MaxMode 5 the numbers 0 to 4 can be asked for, and 5 is refused without a
// query.
uint32_t requested_mode_number(efi_graphics_output_protocol* device) {
    const uint32_t current = device->Mode->Mode;
    const uint32_t wanted = graphics_request.mode_number;
    if (wanted == current) return current;
    if (wanted >= device->Mode->MaxMode) {
        efi_log(message_level_error "ERROR: Requested mode is invalid\n");
        return current;
    }
    efi_graphics_output_mode_information* info = nullptr;
    uint32_t target = current;
    if (!query_mode_information(device, wanted, &info))
        efi_log(message_level_error "ERROR: Couldn't get mode information\n");
    else if (!usable(info))
        efi_log(message_level_error "ERROR: Invalid PixelFormat\n");
    else
        target = wanted;
    if (info != nullptr) firmware_system_table->BootServices->FreePool(info);
    return target;
}

uint32_t requested_resolution(efi_graphics_output_protocol* device) {
    const uint32_t current = device->Mode->Mode;
    // The current mode is tried first to avoid a needless switch: if modes 2 and 4 both fit and 4
    // is current, the answer is 4, where a scan would give 2. Mode->Info can be read here because
    // choose_device accepted only devices with whole information.
    if ((match_requested_resolution(device->Mode->Info, current, current) & 1) != 0) return current;
    // The current number travels as the context, which the scan returns when nothing matches.
    return efi_scan_graphics_modes(device, match_requested_resolution, current);
}

uint32_t largest_mode(efi_graphics_output_protocol* device) {
    best_mode_record best = {0, 0, 0};
    // Here the context is the address of best. The scan's return value means nothing in this case,
    // and the answer is read from the record.
    efi_scan_graphics_modes(device, track_largest_mode, reinterpret_cast<uintptr_t>(&best));
    return best.mode;
}

void list_modes(efi_graphics_output_protocol* device) {
    // These lines carry no level marker, so they print without the "EFI stub: " prefix and "quiet"
    // does not hide them.
    efi_log("Available graphics modes are 0-%u\n", device->Mode->MaxMode - 1);
    efi_write_console_utf8("  * = current mode\n  - = unusable mode\n");
    efi_scan_graphics_modes(device, print_mode_line, device->Mode->Mode);
    efi_write_console_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    efi_input_key key = {0, 0};
    efi_status status = efi_await_keypress(graphics_list_wait_microseconds, &key);
    // A timeout is the normal end of the wait. After any other failure the list would vanish at
    // once, so a plain stall keeps it on screen for the same time.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        efi_log(message_level_error "ERROR: Unable to read key, continuing in 10 seconds\n");
        firmware_system_table->BootServices->Stall(graphics_list_wait_microseconds);
    }
}

uint32_t target_mode(efi_graphics_output_protocol* device) {
    switch (graphics_request.request_kind) {
    case graphics_request_mode: return requested_mode_number(device);
    case graphics_request_resolution: return requested_resolution(device);
    case graphics_request_auto: return largest_mode(device);
    // Listing changes no mode; the boot goes on in the current one.
    case graphics_request_list: list_modes(device); return device->Mode->Mode;
    default: return device->Mode->Mode;
    }
}

void copy_edid(efi_boot_services* services, efi_handle handle, uint8_t* edid) {
    void* interface = nullptr;
    // The active EDID is preferred, and the discovered one is looked up only when that lookup
    // fails. A missing or short EDID gives 128 zero bytes, so the buffer is written in either
    // case.
    if (services->HandleProtocol(handle, &EFI_EDID_ACTIVE_PROTOCOL_GUID, &interface) != EFI_SUCCESS &&
        services->HandleProtocol(handle, &EFI_EDID_DISCOVERED_PROTOCOL_GUID, &interface) != EFI_SUCCESS)
        interface = nullptr;
    const efi_edid_protocol* found = static_cast<const efi_edid_protocol*>(interface);
    if (found == nullptr || found->Edid == nullptr || found->SizeOfEdid < edid_bytes)
        efi_fill_bytes(edid, 0, edid_bytes);
    else
        efi_copy_bytes(edid, found->Edid, edid_bytes);
}

// Applies the request to the chosen device and describes the mode it is then in. A mode left
// without whole information has nothing to describe: EFI_NOT_FOUND, as without a device.
efi_status set_up_device(efi_boot_services* services, efi_handle handle, efi_graphics_output_protocol* device,
                         framebuffer_info_record* record, uint8_t* edid) {
    const uint32_t target = target_mode(device);
    // SetMode clears the screen, so it is skipped when the mode is already right. A failure is
    // only reported, and whatever mode the device is in then gets described.
    if (target != device->Mode->Mode && device->SetMode(device, target) != EFI_SUCCESS)
        efi_log(message_level_error "ERROR: Failed to set requested mode\n");
    // Checked again because SetMode may have changed the Mode record since choose_device looked at
    // it.
    if (current_information(device) == nullptr) return EFI_NOT_FOUND;
    if (record != nullptr) efi_fill_framebuffer_info(record, device);
    if (edid != nullptr) copy_edid(services, handle, edid);
    return EFI_SUCCESS;
}

}  // namespace

// Returns 1 on a match, which ends a scan. For example, 1920x1080 with pixel_format -1 and depth
// 32 accepts an RGB or a BGR mode of that size, as mode_depth gives 32 for both.
int match_requested_resolution(const efi_graphics_output_mode_information* info, uint32_t mode_number,
                               uint64_t context) {
    (void)mode_number;
    (void)context;
    const graphics_request_record& request = graphics_request;
    if (!usable(info)) return 0;
    if (info->HorizontalResolution != request.width || info->VerticalResolution != request.height) return 0;
    if (request.pixel_format >= 0 && request.pixel_format != info->PixelFormat) return 0;
    if (request.depth != 0 && request.depth != mode_depth(info)) return 0;
    return 1;
}

// The answer is always 0, so the scan visits every mode. Depth decides only between equal areas,
// and a full tie keeps the lower mode number because both comparisons are strict.
int track_largest_mode(const efi_graphics_output_mode_information* info, uint32_t mode_number, uint64_t context) {
    best_mode_record* best = reinterpret_cast<best_mode_record*>(static_cast<uintptr_t>(context));
    if (!usable(info)) return 0;
    const uint32_t area = info->HorizontalResolution * info->VerticalResolution;
    const uint8_t depth = mode_depth(info);
    if (area > best->area || (area == best->area && depth > best->depth)) {
        best->mode = mode_number;
        best->area = area;
        best->depth = depth;
    }
    return 0;
}

int print_mode_line(const efi_graphics_output_mode_information* info, uint32_t mode_number, uint64_t context) {
    const int32_t format = info->PixelFormat;
    // Chosen by branches: the image keeps no tables of pointers to strings in its data.
    const char* label = "xxx";
    uint8_t depth = 0;
    if (format == PixelRedGreenBlueReserved8BitPerColor) {
        label = "rgb";
    } else if (format == PixelBlueGreenRedReserved8BitPerColor) {
        label = "bgr";
    } else if (format == PixelBitMask) {
        label = "";
        depth = mode_depth(info);
    } else if (format == PixelBltOnly) {
        label = "blt";
    }
    // The precision of 0 makes a zero depth print as nothing, so a mode ends in either a label or
    // a depth: "1024x768-rgb", or "1024x768-16" for a bit mask of 16 bits.
    efi_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode_number,
            mode_number == static_cast<uint32_t>(context) ? '*' : ' ', usable(info) ? ' ' : '-',
            info->HorizontalResolution, info->VerticalResolution, label, depth);
    return 0;
}

// Calls the callback for each mode that can be queried and returns the number of the first one
// answered with bit 0 set, else the low 32 bits of the context.
uint32_t efi_scan_graphics_modes(efi_graphics_output_protocol* device, graphics_mode_callback callback,
                                 uint64_t context) {
    efi_boot_services* services = firmware_system_table->BootServices;
    const uint32_t count = device->Mode->MaxMode;
    for (uint32_t n = 0; n < count; n++) {
        efi_graphics_output_mode_information* info = nullptr;
        if (!query_mode_information(device, n, &info)) continue;
        const int answer = callback(info, n, context);
        // The block is freed right after the callback, which therefore must copy what it wants to
        // keep.
        services->FreePool(info);
        if ((answer & 1) != 0) return n;
    }
    return static_cast<uint32_t>(context);
}

// Waits for a key or the timer, whichever comes first. *key is filled only when EFI_SUCCESS comes
// back; EFI_TIMEOUT means no key. Ten seconds are 10,000,000 microseconds, or 100,000,000 timer
// units.
efi_status efi_await_keypress(uint64_t timeout_microseconds, efi_input_key* key) {
    efi_simple_text_input_protocol* input = firmware_system_table->ConIn;
    if (input == nullptr) return EFI_UNSUPPORTED;
    efi_boot_services* services = firmware_system_table->BootServices;
    efi_event timer = nullptr;
    efi_status status = services->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS) return status;
    // The firmware counts in units of 100 ns.
    status = services->SetTimer(timer, TimerRelative, timeout_microseconds * 10);
    if (status != EFI_SUCCESS) {
        services->CloseEvent(timer);
        return status;
    }
    efi_event events[2] = {input->WaitForKey, timer};
    uint64_t index = 0;
    status = services->WaitForEvent(2, events, &index);
    // Index 0 is the key; the timer is the only other event.
    if (status == EFI_SUCCESS) status = index == 0 ? input->ReadKeyStroke(input, key) : EFI_TIMEOUT;
    // Reached after a key, a timeout or a failed wait, so the timer event is closed in each case.
    services->CloseEvent(timer);
    return status;
}

// record and edid may each be NULL to leave that part out. Neither is written when no usable
// device is found.
efi_status efi_configure_graphics_output(framebuffer_info_record* record, uint8_t* edid) {
    efi_boot_services* services = firmware_system_table->BootServices;
    uint64_t count = 0;
    efi_handle* handles = nullptr;
    efi_status status =
        services->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count, &handles);
    // A successful lookup with no handles is turned into EFI_NOT_FOUND, so the caller never sees
    // success without a device.
    if (status != EFI_SUCCESS || count == 0) {
        if (handles != nullptr) services->FreePool(handles);
        return status != EFI_SUCCESS ? status : EFI_NOT_FOUND;
    }
    efi_handle handle = nullptr;
    efi_graphics_output_protocol* device = choose_device(services, handles, count, &handle);
    const efi_status result =
        device != nullptr ? set_up_device(services, handle, device, record, edid) : EFI_NOT_FOUND;
    // The handle buffer belongs to this function. It is released only after set-up, and the device
    // interface does not live in it.
    services->FreePool(handles);
    return result;
}
