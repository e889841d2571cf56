// Where the build placed the kernel payload and its two build-time sizes. The image reads
// them at their link-time places; host tests supply their own.
#pragma once

#include <stdint.h>

// First byte of the zstd frame.
const uint8_t* image_payload_start();
// One past the 4-byte size trailer that follows the frame.
const uint8_t* image_size_trailer_end();
// Size of the kernel's executable part, counted from its first byte.
uint32_t image_code_size();
