/*
 * Turns the option text into the one global graphics_request. parse_efifb_options walks the items
 * and offers each to the readers in turn; a reader checks the whole item before it stores
 * anything, so a bad item leaves the previous request standing. A later valid item overwrites
 * request_kind, and fields of an earlier kind may keep old values, so they mean something only
 * together with request_kind.
 */
#include "graphics/efifb_options.h"

#include "include/efi.h"
#include "lib/string.h"

graphics_request_record graphics_request;

namespace {

bool ends_item(char c) { return c == ',' || c == '\0'; }

// The byte after `word` when the text starts with it, else NULL. Stops at the text's NUL.
const char* after_word(const char* text, const char* word) {
    // Only a prefix is compared, so "automatic" also passes for "auto"; the callers reject it with
    // ends_item.
    const uint64_t length = str_length(word);
    return str_bounded_compare(text, word, length) == 0 ? text + length : nullptr;
}

// A base-10 number that must start right here; NULL when there is no digit.
const char* read_decimal(const char* text, uint64_t* value) {
    const char* end;
    *value = parse_unsigned(text, &end, 10);
    return end == text ? nullptr : end;
}

// Each reader takes one whole item or writes nothing, and gives where the item ended.

const char* read_mode_item(const char* item) {
    const char* p = after_word(item, "mode=");
    if (p == nullptr) return nullptr;
    // No digits at all read as mode 0.
    const uint64_t number = parse_unsigned(p, &p, 0);
    if (!ends_item(*p)) return nullptr;
    graphics_request.request_kind = graphics_request_mode;
    graphics_request.mode_number = static_cast<uint32_t>(number);
    return p;
}

// "1024x768" accepts any format and depth, "1024x768-bgr" fixes the format, and "1024x768-32"
// fixes the depth. "1024x768-rgb32" is refused, as nothing may follow the word.
const char* read_resolution_item(const char* item) {
    uint64_t width, height, depth = 0;
    int32_t pixel_format = -1;
    const char* p = read_decimal(item, &width);
    if (p == nullptr || *p != 'x') return nullptr;
    p = read_decimal(p + 1, &height);
    if (p == nullptr) return nullptr;
    if (*p == '-') {
        p++;
        if (const char* after = after_word(p, "rgb")) {
            pixel_format = PixelRedGreenBlueReserved8BitPerColor;
            p = after;
        } else if (const char* after_bgr = after_word(p, "bgr")) {
            pixel_format = PixelBlueGreenRedReserved8BitPerColor;
            p = after_bgr;
        } else {
            p = read_decimal(p, &depth);
            if (p == nullptr) return nullptr;
        }
    }
    if (!ends_item(*p)) return nullptr;
    graphics_request.request_kind = graphics_request_resolution;
    graphics_request.width = static_cast<uint32_t>(width);
    graphics_request.height = static_cast<uint32_t>(height);
    graphics_request.pixel_format = pixel_format;
    graphics_request.depth = static_cast<uint8_t>(depth);
    return p;
}

const char* read_word_item(const char* item, const char* word, uint32_t kind) {
    const char* p = after_word(item, word);
    if (p == nullptr || !ends_item(*p)) return nullptr;
    graphics_request.request_kind = kind;
    return p;
}

}  // namespace

void parse_efifb_options(const char* text) {
    const char* p = text;
    while (*p != '\0') {
        const char* end = read_mode_item(p);
        if (end == nullptr) end = read_resolution_item(p);
        if (end == nullptr) end = read_word_item(p, "auto", graphics_request_auto);
        if (end == nullptr) end = read_word_item(p, "list", graphics_request_list);
        if (end == nullptr) {
            // An item that no reader took is passed over up to its comma.
            end = p;
            while (!ends_item(*end)) end++;
        }
        // Stepping past the comma moves p on even for an empty item; at the NUL p stays and the
        // loop ends.
        p = *end == ',' ? end + 1 : end;
    }
}
