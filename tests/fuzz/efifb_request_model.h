// A model of the "efifb:" value's rules for the fuzzers, written over whole items with
// std::string rather than by walking the text as the parser does.
#pragma once

#include <stdint.h>

#include <string>

#include "graphics/efifb_options.h"

namespace efifb_model {

inline bool decimal(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
    if (decimal(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The whole of `digits` in the base, wrapping at 64 bits; false when any byte is not a digit.
inline bool whole_number(const std::string& digits, unsigned base, uint64_t* value) {
    uint64_t v = 0;
    for (char c : digits) {
        const int d = hex_value(c);
        if (d < 0 || unsigned(d) >= base) return false;
        v = v * base + unsigned(d);
    }
    *value = v;
    return true;
}

// A non-empty run of decimal digits and nothing else.
inline bool whole_decimal(const std::string& digits, uint64_t* value) {
    return !digits.empty() && whole_number(digits, 10, value);
}

inline bool mode_item(const std::string& item, graphics_request_record* r) {
    if (item.compare(0, 5, "mode=") != 0) return false;
    const std::string n = item.substr(5);
    uint64_t value;
    bool valid;
    if (n.size() >= 3 && n[0] == '0' && (n[1] == 'x' || n[1] == 'X') && hex_value(n[2]) >= 0)
        valid = whole_number(n.substr(2), 16, &value);
    else if (!n.empty() && n[0] == '0')
        valid = whole_number(n, 8, &value);
    else
        valid = whole_number(n, 10, &value);  // "" is mode 0
    if (!valid) return false;
    r->request_kind = graphics_request_mode;
    r->mode_number = uint32_t(value);
    return true;
}

inline bool resolution_item(const std::string& item, graphics_request_record* r) {
    const size_t x = item.find('x');
    if (x == std::string::npos) return false;
    size_t dash = item.find('-', x);
    if (dash == std::string::npos) dash = item.size();
    uint64_t width, height, depth = 0;
    if (!whole_decimal(item.substr(0, x), &width) || !whole_decimal(item.substr(x + 1, dash - x - 1), &height))
        return false;
    int32_t format = -1;
    if (dash < item.size()) {
        const std::string suffix = item.substr(dash + 1);
        if (suffix == "rgb")
            format = 0;
        else if (suffix == "bgr")
            format = 1;
        else if (!whole_decimal(suffix, &depth))
            return false;
    }
    r->request_kind = graphics_request_resolution;
    r->width = uint32_t(width);
    r->height = uint32_t(height);
    r->pixel_format = format;
    r->depth = uint8_t(depth);
    return true;
}

// The record after the text (which holds no NUL) is parsed on top of `r`.
inline graphics_request_record apply(graphics_request_record r, const std::string& text) {
    size_t from = 0;
    while (from < text.size()) {
        size_t comma = text.find(',', from);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(from, comma - from);
        if (!mode_item(item, &r) && !resolution_item(item, &r)) {
            if (item == "auto")
                r.request_kind = graphics_request_auto;
            else if (item == "list")
                r.request_kind = graphics_request_list;
        }
        from = comma + 1;
    }
    return r;
}

}  // namespace efifb_model
