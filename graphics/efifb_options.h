// The request that a "video=efifb:" option leaves for the graphics set-up.
#pragma once

#include <stdint.h>

constexpr uint32_t graphics_request_none = 0;
constexpr uint32_t graphics_request_mode = 1;
constexpr uint32_t graphics_request_resolution = 2;
constexpr uint32_t graphics_request_auto = 3;
constexpr uint32_t graphics_request_list = 4;

struct graphics_request_record {
    uint32_t request_kind;
    // The mode number of a mode request, the width of a resolution request.
    union {
        uint32_t mode_number;
        uint32_t width;
    };
    uint32_t height;
    int32_t pixel_format;  // -1 for any
    uint8_t depth;         // 0 for any
};

// Zero at load: no request. Written only by the parser, never reset.
extern graphics_request_record graphics_request;

// The text after "efifb:": items separated by ','; the last valid one decides. Prints nothing,
// cannot fail; what it does not understand it skips.
void parse_efifb_options(const char* text);
