// UTF-8 and UTF-16 conversions for test expectations.
#pragma once

#include <string>
#include <string_view>

namespace sim {

// Surrogate pairs are joined; a lone surrogate becomes U+FFFD.
std::string utf8(std::u16string_view text);
// Expects valid UTF-8.
std::u16string utf16(std::string_view text);

}  // namespace sim
