#include "include/image_layout.h"

// Placed by tools/pack-image: the frame, the trailer right behind it, the code size in
// read-only data.
extern "C" const uint8_t compressed_payload[];
extern "C" const uint8_t image_size_trailer_limit[];
extern "C" const uint32_t image_executable_size;

const uint8_t* image_payload_start() { return compressed_payload; }
const uint8_t* image_size_trailer_end() { return image_size_trailer_limit; }
uint32_t image_code_size() { return image_executable_size; }
