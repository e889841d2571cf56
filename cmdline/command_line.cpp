#include "cmdline/command_line.h"

#include "cmdline/options.h"
#include "console/console.h"
#include "console/format.h"
#include "include/message_levels.h"
#include "include/system_table.h"
#include "inputs/measure.h"
#include "lib/char_class.h"

const char fallback_command_line[] = "";

namespace {

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// How much of the options goes into the line: the byte limit handed to the formatter, and the
// bytes it writes within that limit, which size the block and the truncation message.
struct line_extent {
    uint64_t precision;
    uint64_t length;
};

// The formatter writes a high surrogate only while a pair would still fit, so a lone one
// whose U+FFFD would end right at the limit is left out of the line.
line_extent extent_up_to(uint64_t limit, bool ends_in_lone_high_surrogate) {
    return {limit, ends_in_lone_high_surrogate ? limit - 3 : limit};
}

// The UTF-8 length of the units up to the first NUL or line feed, sized as the formatter
// writes them (a lone surrogate as U+FFFD). A line that reaches the limit is cut back to
// its last white space outside double quotes, which is always a character boundary.
line_extent command_line_length(const char16_t* units, uint64_t count) {
    uint64_t length = 0;
    uint64_t cut = 0;
    bool inside_quotes = false;
    bool lone_high_surrogate = false;  // the last character counted
    bool cut_after_lone_high_surrogate = false;
    for (uint64_t i = 0; i < count;) {
        const char16_t unit = units[i++];
        bool lone_high = false;
        if (unit < 0x80) {
            if (unit == 0 || unit == u'\n') break;
            if (unit == u'"') {
                inside_quotes = !inside_quotes;
            } else if (!inside_quotes && char_is_white_space(char(unit))) {
                cut = length;
                cut_after_lone_high_surrogate = lone_high_surrogate;
            }
            length += 1;
        } else if (unit < 0x800) {
            length += 2;
        } else if (is_high_surrogate(unit)) {
            // A high surrogate that ends the options is left out: its partner is missing.
            if (i == count) break;
            if (is_low_surrogate(units[i])) {
                i++;
                length += 4;
            } else {
                length += 3;
                lone_high = true;
            }
        } else {
            length += 3;
        }
        lone_high_surrogate = lone_high;
        if (length >= command_line_limit) {
            const line_extent extent = extent_up_to(cut, cut_after_lone_high_surrogate);
            efi_log(message_level_error "ERROR: Command line is too long: truncated to %d bytes\n",
                    int(extent.length));
            return extent;
        }
    }
    return extent_up_to(length, lone_high_surrogate);
}

void release_line(char* line) { firmware_system_table->BootServices->FreePool(line); }

}  // namespace

char* efi_transcode_load_options(const efi_loaded_image_protocol* loaded_image) {
    const uint32_t options_size = loaded_image->LoadOptionsSize;
    const char16_t* options = static_cast<const char16_t*>(loaded_image->LoadOptions);

    // The whole buffer is measured, odd byte and anything after the line's end included.
    // A size without a buffer is not handed to the firmware to read from address 0.
    if (options_size != 0 && options != nullptr)
        efi_measure_into_pcr(options, options_size, tagged_event_load_options);

    const line_extent extent = options != nullptr ? command_line_length(options, options_size / 2) : line_extent{};
    const uint64_t length = extent.length;

    void* block = nullptr;
    efi_status status = firmware_system_table->BootServices->AllocatePool(EfiLoaderData, length + 1, &block);
    if (status != EFI_SUCCESS) return nullptr;
    char* line = static_cast<char*>(block);
    format_bounded(line, length + 1, "%.*ls", int(extent.precision), options);
    return line;
}

efi_status efi_obtain_command_line(const efi_loaded_image_protocol* loaded_image, char** command_line) {
    char* line = efi_transcode_load_options(loaded_image);
    if (line == nullptr) {
        efi_log(message_level_error "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }

    efi_status status = efi_apply_command_line(line);
    if (status != EFI_SUCCESS) {
        efi_log(message_level_error "ERROR: Failed to parse EFI load options\n");
        release_line(line);
        return status;
    }

    // The kernel still gets the empty line; only the options come from the built-in one.
    if (line[0] == '\0') {
        status = efi_apply_command_line(fallback_command_line);
        if (status != EFI_SUCCESS) {
            efi_log(message_level_error "ERROR: Failed to parse built-in command line\n");
            release_line(line);
            return status;
        }
    }

    *command_line = line;
    return EFI_SUCCESS;
}

void adjust_load_options(const char16_t** load_options, uint32_t* load_options_size) {
    (void)load_options;
    (void)load_options_size;
}
