// The command line made from the image's UTF-16 load options.
#pragma once

#include <stdint.h>

#include "include/efi.h"

// Parsed for options in place of a command line that comes out empty; the image carries
// the empty string.
extern const char fallback_command_line[];

// The longest command line is one byte shorter.
constexpr uint64_t command_line_limit = 2048;

// Has the raw options measured, makes the UTF-8 command line from them and applies its
// options (or those of fallback_command_line when it is empty). On success *command_line
// holds the line, a pool block that belongs to the caller. On failure the message is
// printed, nothing is left allocated and *command_line is not written.
efi_status efi_obtain_command_line(const efi_loaded_image_protocol* loaded_image, char** command_line);

// The load options as a NUL-terminated UTF-8 line in EfiLoaderData pool, up to the first NUL
// or line feed and shorter than command_line_limit; NULL when the pool block cannot be had.
char* efi_transcode_load_options(const efi_loaded_image_protocol* loaded_image);

// Sees the raw options before the file loader scans its copies of them; leaves both as
// they are.
void adjust_load_options(const char16_t** load_options, uint32_t* load_options_size);
