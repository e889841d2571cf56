// The initial RAM disk: taken from the firmware's device on a fixed vendor media path, or
// else from the "initrd=" files, measured into PCR 9 and published to the kernel as a table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "include/efi.h"

// Both the vendor node of the media path and the kernel's table carry it.
constexpr efi_guid ORVEK_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// The table the kernel reads: where the disk lies and how long it is.
struct initrd_table {
    uint64_t initrd_base;
    uint64_t initrd_size;
};
static_assert(offsetof(initrd_table, initrd_base) == 0, "initrd_table layout");
static_assert(offsetof(initrd_table, initrd_size) == 8, "initrd_table layout");
static_assert(sizeof(initrd_table) == 16, "initrd_table layout");

// A vendor media node with the GUID, then the end node: 24 bytes, no padding.
#pragma pack(push, 1)
struct initrd_media_path {
    efi_device_path_protocol vendor;
    efi_guid vendor_guid;
    efi_device_path_protocol end;
};
#pragma pack(pop)
static_assert(offsetof(initrd_media_path, vendor_guid) == 4, "initrd media path layout");
static_assert(offsetof(initrd_media_path, end) == 20, "initrd media path layout");
static_assert(sizeof(initrd_media_path) == 24, "initrd media path layout");

extern const initrd_media_path initrd_media_device_path;

// Unless "noinitrd" was given, loads the disk into EfiLoaderData pages whose last byte is at
// or below hard_limit (the files first try below soft_limit), measures it, and installs its
// initrd_table; *table_address (when not NULL) then holds the table. EFI_SUCCESS also when
// there is no disk at all. On failure the error line is printed and nothing of the disk is
// left; the pages and the table of a success are the kernel's.
efi_status efi_acquire_initrd(const efi_loaded_image_protocol* loaded_image, uint64_t soft_limit,
                              uint64_t hard_limit, initrd_table** table_address);
