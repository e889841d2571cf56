// A channel's place in a pixel, from its mask.
#pragma once

#include <stdint.h>

struct channel_layout {
    uint8_t bits;   // from the lowest to the highest set bit, gaps counted
    uint8_t shift;  // the lowest set bit
};

inline channel_layout mask_layout(uint32_t mask) {
    if (mask == 0) return {0, 0};
    uint8_t low = 0;
    while ((mask & (1u << low)) == 0) low++;
    uint8_t high = 31;
    while ((mask & (1u << high)) == 0) high--;
    return {static_cast<uint8_t>(high - low + 1), low};
}
