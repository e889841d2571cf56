// libFuzzer target for the "efifb:" value parser: one or more texts parsed in sequence on top
// of any starting request, each compared field by field with the model of
// efifb_request_model.h. Every text lies in a block of exactly its size, so that a read past its
// NUL faults.
//
// Input: 17 bytes of starting request (kind, number, height, format, depth), one control byte,
// then the texts, separated by NUL bytes. Control bit 0: every byte stands for one of the
// pieces of the grammar below (so that the runs reach its corners and their combinations
// quickly).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "graphics/efifb_options.h"
#include "lib/little_endian.h"
#include "tests/fuzz/efifb_request_model.h"
#include "tests/fuzz/token_text.h"
#include "tests/sim/option_settings.h"

namespace {

[[noreturn]] void fail() { abort(); }

constexpr size_t header_size = 18;

// A 0xFF byte (a NUL) starts the next text.
const char* const pieces[] = {"mode=", "auto", "list", ",",    "x",   "X",  "-",   "rgb",
                              "bgr",   "0",    "1",    "7",    "8",   "9",  "a",   "F",
                              "0x",    "0X",   "1024", "768",  "300", " ",  "RGB", "4294967296"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < header_size) return 0;
    graphics_request_record start{};
    start.request_kind = read_le32(data);
    start.mode_number = read_le32(data + 4);
    start.height = read_le32(data + 8);
    start.pixel_format = int32_t(read_le32(data + 12));
    start.depth = data[16];
    const std::string input = (data[17] & 1) != 0
                                  ? token_text(pieces, data + header_size, size - header_size)
                                  : std::string(reinterpret_cast<const char*>(data + header_size), size - header_size);

    graphics_request = start;
    graphics_request_record want = start;
    size_t from = 0;
    for (;;) {
        size_t nul = input.find('\0', from);
        if (nul == std::string::npos) nul = input.size();
        const std::string text = input.substr(from, nul - from);
        char* block = static_cast<char*>(malloc(text.size() + 1));
        memcpy(block, text.c_str(), text.size() + 1);
        parse_efifb_options(block);
        free(block);
        want = efifb_model::apply(want, text);
        if (!(graphics_request == want)) fail();
        if (nul == input.size()) break;
        from = nul + 1;
    }
    return 0;
}
