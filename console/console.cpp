#include "console/console.h"

#include <stdarg.h>

#include "console/format.h"
#include "include/message_levels.h"
#include "include/options.h"
#include "include/system_table.h"

namespace {

constexpr uint32_t message_buffer_bytes = 256;
constexpr uint32_t console_buffer_units = 128;
// Before a character at most 125 units are buffered; one character adds at most two (CR LF
// or a surrogate pair), so a flush never holds more than 127 units and the terminator.
constexpr uint32_t console_flush_units = 126;

void output(char16_t* units) {
    efi_simple_text_output_protocol* out = firmware_system_table->ConOut;
    out->OutputString(out, units);
}

// The shortest encoding of a code point: longer ones are overlong forms.
uint32_t shortest_length(uint32_t code_point) {
    if (code_point < 0x80) return 1;
    if (code_point < 0x800) return 2;
    if (code_point < 0x10000) return 3;
    return 4;
}

// Appends the units of the character at `text` and returns where the next one starts.
// A byte that begins no valid sequence stands for itself, and decoding resumes after it.
const uint8_t* decode_character(const uint8_t* text, char16_t* units, uint32_t& count) {
    uint8_t lead = text[0];
    if (lead < 0x80) {
        units[count++] = lead;
        return text + 1;
    }
    uint32_t length = 0;
    while (length < 8 && (lead & (0x80u >> length)) != 0) length++;
    if (length >= 2 && length <= 4) {
        uint32_t code_point = lead & (0x7Fu >> length);
        uint32_t taken = 1;
        // Stops at the first byte that is no continuation, a NUL included, so nothing past
        // the end of the text is read.
        while (taken < length && (text[taken] & 0xC0) == 0x80) {
            code_point = code_point << 6 | (text[taken] & 0x3F);
            taken++;
        }
        bool valid = taken == length && code_point <= 0x10FFFF &&
                     !(code_point >= 0xD800 && code_point <= 0xDFFF) && shortest_length(code_point) == length;
        if (valid) {
            if (code_point < 0x10000) {
                units[count++] = char16_t(code_point);
            } else {
                units[count++] = char16_t(0xD800 + ((code_point - 0x10000) >> 10));
                units[count++] = char16_t(0xDC00 + (code_point & 0x3FF));
            }
            return text + length;
        }
    }
    units[count++] = lead;
    return text + 1;
}

}  // namespace

void efi_write_console_utf8(const char* text) {
    char16_t units[console_buffer_units];
    uint32_t count = 0;
    const uint8_t* cursor = reinterpret_cast<const uint8_t*>(text);
    while (*cursor != 0) {
        if (*cursor == '\n') units[count++] = u'\r';
        cursor = decode_character(cursor, units, count);
        if (*cursor == 0 || count >= console_flush_units) {
            units[count] = 0;
            output(units);
            count = 0;
        }
    }
}

efi_status efi_write_console_utf16(const char16_t* text) {
    efi_simple_text_output_protocol* out = firmware_system_table->ConOut;
    return out->OutputString(out, text);
}

int32_t efi_log(const char* format, ...) {
    int32_t level = -1;
    const char* text = format;
    if (format[0] == message_level_marker) {
        char level_char = format[1];
        if (level_char >= '0' && level_char <= '7') {
            level = level_char - '0';
            text = format + 2;
        } else if (level_char == message_level_continue[1]) {
            text = format + 2;
        }
    }
    // Filtered messages are dropped before any argument is read.
    if (level >= log_threshold) return 0;
    if (level >= 0) efi_write_console_utf8("EFI stub: ");

    char message[message_buffer_bytes];
    va_list args;
    va_start(args, format);
    int32_t length = format_bounded_va(message, sizeof message, text, args);
    va_end(args);

    efi_write_console_utf8(message);
    if (uint32_t(length) >= message_buffer_bytes) {
        efi_write_console_utf8("[Message truncated]\n");
        return -1;
    }
    return length;
}
