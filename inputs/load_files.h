// Files that options such as "initrd=" and "dtb=" name in the raw UTF-16 load options, read
// from a boot volume and joined into one block of pages.
#pragma once

#include <stdint.h>

#include "include/efi.h"

// Located by the first lookup that succeeds and kept for the rest of the boot; looked up
// again for every file while it is NULL.
extern efi_device_path_from_text_protocol* device_path_from_text_cache;

// Scans the image's load options for every occurrence of the option (UTF-16 with its '=',
// no terminator, option_name_bytes long) and reads each file it names, in order, into one
// block of EfiLoaderData pages: below soft_limit when that is below hard_limit and room is
// there, else below hard_limit.
//   EFI_SUCCESS: at least one byte; *load_address and *load_size hold the block, which the
//                caller owns and gives back with efi_release_pages(*load_size, *load_address).
//   EFI_NOT_READY: no occurrence, or only empty files; address 0 and size 0 are stored.
//   EFI_INVALID_PARAMETER: a result pointer is NULL; nothing else happens.
//   EFI_LOAD_ERROR: a name given as device-path text leads to a volume but not on to a file
//                path, or a file gave fewer bytes than its size.
//   Else the failing firmware call's status. On every failure nothing is stored, the message
//   is printed and nothing is left allocated or open.
efi_status efi_load_option_files(const efi_loaded_image_protocol* loaded_image, const char16_t* option_name,
                                 int32_t option_name_bytes, uint64_t soft_limit, uint64_t hard_limit,
                                 efi_physical_address* load_address, uint64_t* load_size);
