#include "tests/sim/fake_image.h"

#include "include/image_layout.h"

namespace sim {

fake_image& image() {
    static fake_image state;
    return state;
}

void fake_image::set_payload(const std::vector<uint8_t>& frame, uint32_t memory_size) {
    // Odd start; of the two odd offsets, the one that leaves the trailer unaligned.
    frame_offset = (1 + frame.size()) % 4 == 0 ? 3 : 1;
    storage.assign(frame_offset, 0xEE);
    storage.insert(storage.end(), frame.begin(), frame.end());
    for (int shift = 0; shift < 32; shift += 8) storage.push_back(uint8_t(memory_size >> shift));
}

void fake_image::reset() {
    set_payload({}, 0);
    code_size = 0;
}

}  // namespace sim

const uint8_t* image_payload_start() { return sim::image().payload_start(); }

const uint8_t* image_size_trailer_end() { return sim::image().trailer_end(); }

uint32_t image_code_size() { return sim::image().code_size; }
