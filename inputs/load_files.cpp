#include "inputs/load_files.h"

#include <stddef.h>

#include "cmdline/command_line.h"
#include "console/console.h"
#include "include/message_levels.h"
#include "include/system_table.h"
#include "lib/string.h"
#include "memory/memory.h"

efi_device_path_from_text_protocol* device_path_from_text_cache = nullptr;

namespace {

constexpr uint64_t name_capacity = 256;  // units, the NUL included
constexpr uint64_t longest_name = name_capacity - 1;
constexpr uint64_t granule_bytes = page_granule_bytes;
// The largest total that still rounds up to a granule without wrapping.
constexpr uint64_t largest_total = ~0ull - (granule_bytes - 1);

// One EFI_FILE_INFO with room for a 255-unit name. The name being parsed and opened lives in
// FileName until GetInfo overwrites it.
struct file_scratch {
    efi_file_info info;
    char16_t name[name_capacity];
};
static_assert(sizeof(file_scratch) == 592, "scratch area layout");
static_assert(offsetof(file_scratch, name) == sizeof(efi_file_info), "the name is the record's FileName");

// The options still to scan. They are read byte by byte: nothing promises that LoadOptions
// is aligned for UTF-16 units.
struct options_cursor {
    const uint8_t* bytes;
    uint64_t units;
};

// reserved is the size the block was last taken for; its pages are reserved rounded up to
// 64 KiB, which is what total rounds up to once the current file is in.
struct joined_block {
    efi_physical_address address;
    uint64_t total;
    uint64_t reserved;
};

struct address_limits {
    uint64_t soft;
    uint64_t hard;
};

char16_t unit_at(const options_cursor& cursor, uint64_t index) {
    return char16_t(cursor.bytes[2 * index] | (cursor.bytes[2 * index + 1] << 8));
}

bool is_slash(char16_t unit) { return unit == u'\\' || unit == u'/'; }

bool ends_name(char16_t unit) { return unit == 0 || unit == u'\n' || unit == u' '; }

// Finds the next occurrence of the option that has at least one unit after it, copies the
// name it gives into name with a NUL and moves the cursor past what the name consumed.
// False when no occurrence is left.
bool take_next_name(options_cursor& cursor, const uint8_t* option, uint64_t option_units, char16_t* name) {
    if (cursor.units <= option_units) return false;
    uint64_t position = 0;
    while (mem_compare(cursor.bytes + 2 * position, option, 2 * option_units) != 0) {
        if (++position + option_units >= cursor.units) return false;
    }
    uint64_t next = position + option_units;
    while (next < cursor.units && is_slash(unit_at(cursor, next))) next++;
    uint64_t length = 0;
    // After 255 units the name is cut and the unit that follows stays to be scanned.
    while (next < cursor.units && length < longest_name) {
        char16_t unit = unit_at(cursor, next++);
        if (ends_name(unit)) break;
        name[length++] = unit;
    }
    name[length] = 0;
    cursor.bytes += 2 * next;
    cursor.units -= next;
    return true;
}

// Puts the text of a file-path node in place of the name. The copy stops one unit short of
// the buffer, so the name ends inside it whatever the node's Length claims.
void efi_copy_path_text(const efi_device_path_protocol* node, char16_t* name) {
    uint64_t length = uint64_t(node->Length[0]) | uint64_t(node->Length[1]) << 8;
    uint64_t text_bytes = length > sizeof(efi_device_path_protocol) ? length - sizeof(efi_device_path_protocol) : 0;
    if (text_bytes > 2 * longest_name) text_bytes = 2 * longest_name;
    efi_fill_bytes(name, 0, 2 * name_capacity);
    efi_copy_bytes(name, reinterpret_cast<const uint8_t*>(node) + sizeof(efi_device_path_protocol), text_bytes);
}

// A lookup that succeeds without an interface has found no file system, as on a device that
// carries none.
efi_status efi_file_system_of(efi_handle device, efi_simple_file_system_protocol** volume) {
    void* interface = nullptr;
    efi_status status =
        firmware_system_table->BootServices->HandleProtocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
    if (status == EFI_SUCCESS && interface == nullptr) status = EFI_UNSUPPORTED;
    *volume = static_cast<efi_simple_file_system_protocol*>(interface);
    return status;
}

// A volume that opens without a root directory has no file system that can be read.
efi_status efi_open_volume(efi_simple_file_system_protocol* volume, efi_file_protocol** root) {
    *root = nullptr;
    efi_status status = volume->OpenVolume(volume, root);
    if (status == EFI_SUCCESS && *root == nullptr) status = EFI_UNSUPPORTED;
    return status;
}

// Tries the name as device-path text. When it leads to a volume that the path goes on from
// with a file path, *volume is that volume and the name is the path's text; when it leads
// nowhere, *volume stays NULL. EFI_LOAD_ERROR when it leads to a volume but not to a file.
efi_status efi_volume_from_path_text(char16_t* name, efi_simple_file_system_protocol** volume) {
    efi_boot_services* boot = firmware_system_table->BootServices;
    *volume = nullptr;
    if (device_path_from_text_cache == nullptr) {
        efi_status status = boot->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
                                                 reinterpret_cast<void**>(&device_path_from_text_cache));
        if (status != EFI_SUCCESS || device_path_from_text_cache == nullptr) {
            device_path_from_text_cache = nullptr;
            return EFI_SUCCESS;
        }
    }
    efi_device_path_protocol* path = device_path_from_text_cache->ConvertTextToDevicePath(name);
    // LocateDevicePath is not promised to cope with a NULL path; that text leads nowhere.
    if (path == nullptr) return EFI_SUCCESS;

    efi_device_path_protocol* rest = path;
    efi_handle device = nullptr;
    efi_simple_file_system_protocol* found = nullptr;
    efi_status result = EFI_SUCCESS;
    if (boot->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &device) == EFI_SUCCESS &&
        efi_file_system_of(device, &found) == EFI_SUCCESS) {
        if (rest->Type == MEDIA_DEVICE_PATH && rest->SubType == MEDIA_FILEPATH_DP) {
            efi_copy_path_text(rest, name);
            *volume = found;
        } else {
            efi_log(message_level_warning "WARNING: Unexpected device path node type: (%x, %x)\n",
                    unsigned(rest->Type), unsigned(rest->SubType));
            result = EFI_LOAD_ERROR;
        }
    }
    // The converted path is the caller's pool; only its text was needed.
    boot->FreePool(path);
    return result;
}

// The root directory of the volume the name leads to, else of the image's own volume.
efi_status efi_open_root(const efi_loaded_image_protocol* loaded_image, char16_t* name, efi_file_protocol** root) {
    efi_simple_file_system_protocol* volume = nullptr;
    efi_status status = efi_volume_from_path_text(name, &volume);
    if (status != EFI_SUCCESS) return status;
    if (volume != nullptr) {
        status = efi_open_volume(volume, root);
        if (status == EFI_SUCCESS) return status;
        efi_log(message_level_error "ERROR: Failed to open volume\n");
        if (status != EFI_NOT_FOUND && status != EFI_UNSUPPORTED) return status;
    }

    status = efi_file_system_of(loaded_image->DeviceHandle, &volume);
    if (status != EFI_SUCCESS) {
        efi_log(message_level_error "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    status = efi_open_volume(volume, root);
    if (status != EFI_SUCCESS) efi_log(message_level_error "ERROR: Failed to open volume\n");
    return status;
}

// Makes room for file_size more bytes, moving what is loaded into a larger block when the
// total crosses into another 64 KiB granule.
efi_status efi_grow_block(joined_block& block, uint64_t file_size, const address_limits& limits) {
    efi_status status = EFI_OUT_OF_RESOURCES;
    efi_physical_address address = 0;
    // A size that no block can hold fails like a block that cannot be had.
    if (file_size <= largest_total - block.total) {
        uint64_t new_total = block.total + file_size;
        if (round_up_to_granule(new_total) <= round_up_to_granule(block.total)) return EFI_SUCCESS;
        if (limits.soft < limits.hard) {
            status = efi_alloc_pages_below(new_total, &address, limits.soft);
            if (status == EFI_OUT_OF_RESOURCES) status = efi_alloc_pages_below(new_total, &address, limits.hard);
        } else {
            status = efi_alloc_pages_below(new_total, &address, limits.hard);
        }
        if (status == EFI_SUCCESS) {
            if (block.reserved != 0) {
                efi_copy_bytes(reinterpret_cast<void*>(address), reinterpret_cast<const void*>(block.address),
                               block.total);
                efi_release_pages(block.reserved, block.address);
            }
            block.address = address;
            block.reserved = new_total;
            return EFI_SUCCESS;
        }
    }
    efi_log(message_level_error "ERROR: Failed to allocate memory for files\n");
    return status;
}

// Appends the open file to the block.
efi_status efi_append_file(efi_file_protocol* file, file_scratch& scratch, const address_limits& limits,
                           joined_block& block) {
    uint64_t info_size = sizeof scratch;
    efi_status status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, &scratch);
    if (status != EFI_SUCCESS) {
        efi_log(message_level_error "ERROR: Failed to get file info\n");
        return status;
    }
    uint64_t file_size = scratch.info.FileSize;
    status = efi_grow_block(block, file_size, limits);
    if (status != EFI_SUCCESS) return status;

    uint8_t* at = reinterpret_cast<uint8_t*>(block.address) + block.total;
    uint64_t missing = file_size;
    while (missing != 0) {
        uint64_t chunk = missing;
        status = file->Read(file, &chunk, at);
        // A file that ends before its size is not kept: what follows it would be misplaced.
        if (status == EFI_SUCCESS && (chunk == 0 || chunk > missing)) status = EFI_LOAD_ERROR;
        if (status != EFI_SUCCESS) {
            efi_log(message_level_error "ERROR: Failed to read file\n");
            return status;
        }
        at += chunk;
        missing -= chunk;
    }
    block.total += file_size;
    return EFI_SUCCESS;
}

efi_status efi_append_named_file(const efi_loaded_image_protocol* loaded_image, file_scratch& scratch,
                                 const address_limits& limits, joined_block& block) {
    efi_file_protocol* root = nullptr;
    efi_status status = efi_open_root(loaded_image, scratch.name, &root);
    if (status != EFI_SUCCESS) return status;

    for (char16_t* unit = scratch.name; *unit != 0; unit++)
        if (*unit == u'/') *unit = u'\\';
    efi_file_protocol* file = nullptr;
    status = root->Open(root, &file, scratch.name, EFI_FILE_MODE_READ, 0);
    // An Open that succeeds without a file has found none.
    if (status == EFI_SUCCESS && file == nullptr) status = EFI_NOT_FOUND;
    if (status != EFI_SUCCESS) {
        efi_log(message_level_error "ERROR: Failed to open file: %ls\n", scratch.name);
    } else {
        status = efi_append_file(file, scratch, limits, block);
        file->Close(file);
    }
    root->Close(root);
    return status;
}

}  // namespace

efi_status efi_load_option_files(const efi_loaded_image_protocol* loaded_image, const char16_t* option_name,
                                 int32_t option_name_bytes, uint64_t soft_limit, uint64_t hard_limit,
                                 efi_physical_address* load_address, uint64_t* load_size) {
    if (load_address == nullptr || load_size == nullptr) return EFI_INVALID_PARAMETER;

    const char16_t* options = static_cast<const char16_t*>(loaded_image->LoadOptions);
    uint32_t options_size = loaded_image->LoadOptionsSize;
    adjust_load_options(&options, &options_size);
    // Options without an address are taken as empty, whatever size comes with them.
    options_cursor cursor = {reinterpret_cast<const uint8_t*>(options), options != nullptr ? options_size / 2u : 0u};
    const uint64_t option_units = option_name_bytes > 0 ? uint64_t(option_name_bytes) / 2 : 0;
    const address_limits limits = {soft_limit, hard_limit};

    joined_block block = {0, 0, 0};
    file_scratch scratch;
    for (;;) {
        efi_fill_bytes(&scratch, 0, sizeof scratch);
        if (!take_next_name(cursor, reinterpret_cast<const uint8_t*>(option_name), option_units, scratch.name))
            break;
        efi_status status = efi_append_named_file(loaded_image, scratch, limits, block);
        if (status != EFI_SUCCESS) {
            if (block.reserved != 0) efi_release_pages(block.reserved, block.address);
            return status;
        }
    }
    *load_address = block.address;
    *load_size = block.total;
    return block.total != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}
