/*
 * Converts text between UTF-16 and UTF-8, one code point at a time. utf8 puts U+FFFD in place of
 * an unpaired surrogate, while utf16 expects well-formed input and does not check it.
 */
#include "tests/sim/text.h"

#include <cstdint>

namespace sim {

std::string utf8(std::u16string_view text) {
    std::string result;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t code_point = text[i];
        if (code_point >= 0xD800 && code_point <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra i++ then skips the low
            // half.
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (code_point >= 0xD800 && code_point <= 0xDFFF) {
            code_point = 0xFFFD;
        }
        if (code_point < 0x80) {
            result += char(code_point);
        } else if (code_point < 0x800) {
            result += char(0xC0 | code_point >> 6);
            result += char(0x80 | (code_point & 0x3F));
        } else if (code_point < 0x10000) {
            // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
            result += char(0xE0 | code_point >> 12);
            result += char(0x80 | ((code_point >> 6) & 0x3F));
            result += char(0x80 | (code_point & 0x3F));
        } else {
            result += char(0xF0 | code_point >> 18);
            result += char(0x80 | ((code_point >> 12) & 0x3F));
            result += char(0x80 | ((code_point >> 6) & 0x3F));
            result += char(0x80 | (code_point & 0x3F));
        }
    }
    return result;
}

std::u16string utf16(std::string_view text) {
    std::u16string result;
    for (size_t i = 0; i < text.size();) {
        uint8_t lead = uint8_t(text[i]);
        uint32_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The mask drops the length bits of the lead byte: for length 3 it is 0x0F, so E2 leaves
        // 2.
        uint32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
        // The bound on i + k keeps a sequence cut off at the end from reading past the text.
        for (uint32_t k = 1; k < length && i + k < text.size(); k++)
            code_point = code_point << 6 | (uint8_t(text[i + k]) & 0x3F);
        i += length;
        if (code_point < 0x10000) {
            result += char16_t(code_point);
        } else {
            result += char16_t(0xD800 + ((code_point - 0x10000) >> 10));
            // Subtracting 0x10000 would not change the low 10 bits, so it is left out here.
            result += char16_t(0xDC00 + (code_point & 0x3FF));
        }
    }
    return result;
}

}  // namespace sim
