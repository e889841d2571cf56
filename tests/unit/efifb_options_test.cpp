#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cmdline/options.h"
#include "graphics/efifb_options.h"
#include "tests/sim/option_settings.h"
#include "tests/sim/sim.h"

// For readable failures of EXPECT_EQ on two requests.
void PrintTo(const graphics_request_record& r, std::ostream* os) {
    *os << "{kind " << r.request_kind << ", number/width " << r.mode_number << ", height " << r.height
        << ", format " << r.pixel_format << ", depth " << unsigned{r.depth} << "}";
}

namespace {

graphics_request_record request(uint32_t kind, uint32_t number, uint32_t height, int32_t format, uint8_t depth) {
    graphics_request_record r{};
    r.request_kind = kind;
    r.mode_number = number;
    r.height = height;
    r.pixel_format = format;
    r.depth = depth;
    return r;
}

// What earlier options left: every field set, so that a field an item must not write shows.
const graphics_request_record earlier = request(graphics_request_list, 77, 55, 1, 16);

class EfifbOptionsTest : public ::testing::Test {
  protected:
    // The fixture saves and restores the request with the other option settings.
    void SetUp() override { graphics_request = earlier; }

    // Each text from an exactly-sized buffer, so that a read past its NUL faults.
    void parse(const std::string& text) {
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        parse_efifb_options(buffer.data());
    }

    sim::firmware fw;
};

struct grammar_case {
    std::vector<std::string> texts;  // parsed in this order
    graphics_request_record want;
};

constexpr uint32_t mode = graphics_request_mode;
constexpr uint32_t resolution = graphics_request_resolution;
constexpr uint32_t automatic = graphics_request_auto;
constexpr uint32_t list = graphics_request_list;

// Columns of a request: kind, mode number or width, height, pixel format, depth. Every text
// starts from `earlier` = {list, 77, 55, 1, 16}.
const grammar_case grammar_cases[] = {
    {{""}, earlier},
    {{","}, earlier},
    // The last valid item decides; "auto" and "list" write the kind alone.
    {{"auto,list"}, request(list, 77, 55, 1, 16)},
    {{"list,auto"}, request(automatic, 77, 55, 1, 16)},
    {{",,auto"}, request(automatic, 77, 55, 1, 16)},
    {{"auto,"}, request(automatic, 77, 55, 1, 16)},
    {{"bogus,auto"}, request(automatic, 77, 55, 1, 16)},
    {{"auto,bogus"}, request(automatic, 77, 55, 1, 16)},
    // Resolutions write all four of their fields.
    {{"1024x768"}, request(resolution, 1024, 768, -1, 0)},
    {{"1024x768-bgr"}, request(resolution, 1024, 768, 1, 0)},
    {{"1024x768-rgb"}, request(resolution, 1024, 768, 0, 0)},
    {{"1024x768-32"}, request(resolution, 1024, 768, -1, 32)},
    {{"1024x768-300"}, request(resolution, 1024, 768, -1, 44)},
    {{"1x1-256"}, request(resolution, 1, 1, -1, 0)},
    {{"0x0"}, request(resolution, 0, 0, -1, 0)},
    // Always base 10: neither a leading 0 nor "0x" changes it.
    {{"010x08-010"}, request(resolution, 10, 8, -1, 10)},
    {{"1024x768-0x20"}, earlier},
    {{"0x400x300"}, earlier},
    // Mode numbers take their base from the prefix and write the number alone.
    {{"mode=7"}, request(mode, 7, 55, 1, 16)},
    {{"mode=0x10"}, request(mode, 16, 55, 1, 16)},
    {{"mode=0XfF"}, request(mode, 255, 55, 1, 16)},
    {{"mode=010"}, request(mode, 8, 55, 1, 16)},
    {{"mode=0"}, request(mode, 0, 55, 1, 16)},
    {{"mode="}, request(mode, 0, 55, 1, 16)},
    {{"mode=,bogus"}, request(mode, 0, 55, 1, 16)},
    {{"mode=08"}, earlier},
    {{"mode=0x"}, earlier},
    {{"mode=0xg"}, earlier},
    {{"mode=12a"}, earlier},
    {{"mode=a"}, earlier},
    {{"mode=-1"}, earlier},
    {{"mode=+1"}, earlier},
    {{"mode= 1"}, earlier},
    {{"MODE=1"}, earlier},
    {{"mode"}, earlier},
    // 64-bit accumulation without an overflow check, stored as the low 32 bits.
    {{"mode=4294967297"}, request(mode, 1, 55, 1, 16)},
    {{"mode=0x1ffffffff"}, request(mode, 0xffffffff, 55, 1, 16)},
    {{"mode=18446744073709551617"}, request(mode, 1, 55, 1, 16)},
    {{"4294967296x4294967297-65535"}, request(resolution, 0, 1, -1, 255)},
    // Malformed resolutions and words.
    {{"1024X768"}, earlier},
    {{"1024x768-"}, earlier},
    {{"1024x768--32"}, earlier},
    {{"1024x768-rgbx"}, earlier},
    {{"1024x768-rg"}, earlier},
    {{"1024x768-RGB"}, earlier},
    {{"1024x768-32-rgb"}, earlier},
    {{"1024x768x5"}, earlier},
    {{"1024x"}, earlier},
    {{"x768"}, earlier},
    {{"1024"}, earlier},
    {{"-1024x768"}, earlier},
    {{"1024x-32"}, earlier},
    {{"1024x768 "}, earlier},
    {{"autox"}, earlier},
    {{" auto"}, earlier},
    {{"auto "}, earlier},
    {{"AUTO"}, earlier},
    {{"lis"}, earlier},
    {{"\xb2x1"}, earlier},
    // Later items overwrite what earlier ones wrote; invalid ones change nothing.
    {{"mode=2,1024x768"}, request(resolution, 1024, 768, -1, 0)},
    {{"1024x768,mode=2"}, request(mode, 2, 768, -1, 0)},
    {{"1024x768-rgb,bogus"}, request(resolution, 1024, 768, 0, 0)},
    {{"1024x768-rgb,auto"}, request(automatic, 1024, 768, 0, 0)},
    {{"mode=5,1024X768"}, request(mode, 5, 55, 1, 16)},
    {{"800x600-24,640x480"}, request(resolution, 640, 480, -1, 0)},
    // Several texts, as several options give them: the fields carry over from one to the next.
    {{"mode=1", "auto"}, request(automatic, 1, 55, 1, 16)},
    {{"auto", "mode=1"}, request(mode, 1, 55, 1, 16)},
    {{"1024x768-32", "mode=3"}, request(mode, 3, 768, -1, 32)},
    {{"800x600-bgr", "bogus", ""}, request(resolution, 800, 600, 1, 0)},
    {{"1024x768-24", "list", "mode=0x"}, request(list, 1024, 768, -1, 24)},
};

TEST_F(EfifbOptionsTest, Grammar) {
    for (const grammar_case& c : grammar_cases) {
        std::string context;
        for (const std::string& text : c.texts) context += "'" + text + "' ";
        SCOPED_TRACE(context);
        graphics_request = earlier;
        for (const std::string& text : c.texts) parse(text);
        EXPECT_EQ(graphics_request, c.want);
    }
}

// From the command line: each "video=efifb:" value in turn, the prefix stripped.
TEST_F(EfifbOptionsTest, CommandLineOptions) {
    const struct {
        const char* line;
        graphics_request_record want;
    } cases[] = {
        {"video=efifb:mode=1 video=efifb:auto", request(automatic, 1, 55, 1, 16)},
        {"video=efifb:auto video=efifb:mode=1", request(mode, 1, 55, 1, 16)},
        {"video=efifb:1024x768-32 quiet video=efifb:mode=2", request(mode, 2, 768, -1, 32)},
        {"\"video=efifb:800x600\"", request(resolution, 800, 600, -1, 0)},
        // An empty value, and values without the exact prefix, change nothing.
        {"video=efifb:", earlier},
        {"video=efifb: auto", earlier},
        {"video=efifb:efifb:auto", earlier},
        {"video=auto video=1024x768 video=vesafb:auto video=EFIFB:auto video=efifb video= video", earlier},
        {"-- video=efifb:auto", earlier},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        graphics_request = earlier;
        std::vector<char> line(c.line, c.line + std::string(c.line).size() + 1);
        ASSERT_EQ(efi_apply_command_line(line.data()), EFI_SUCCESS);
        EXPECT_EQ(graphics_request, c.want);
    }
}

}  // namespace
