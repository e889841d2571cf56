// The payload behind include/image_layout.h in host builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

struct fake_image {
    // The zstd frame and, right behind it, the memory size as a 4-byte little-endian
    // trailer. The frame starts at an odd address and the trailer is not 4-byte aligned,
    // as in the real image; the storage ends exactly at the trailer.
    void set_payload(const std::vector<uint8_t>& frame, uint32_t memory_size);
    // Size of the kernel's executable part.
    uint32_t code_size = 0;

    const uint8_t* payload_start() const { return storage.data() + frame_offset; }
    const uint8_t* trailer_end() const { return storage.data() + storage.size(); }
    void reset();

    std::vector<uint8_t> storage;
    std::size_t frame_offset = 0;
};

// Reset by every sim::firmware at construction: an empty frame, memory size 0, code size 0.
fake_image& image();

}  // namespace sim
