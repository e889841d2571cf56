// What reached the simulated console, one message per line, without the "EFI stub: " prefix.
#pragma once

#include <string>
#include <vector>

#include "tests/sim/sim.h"

namespace sim {

inline std::vector<std::string> console_lines(const firmware& fw) {
    std::vector<std::string> lines;
    std::string text = fw.console.text();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string prefix = "EFI stub: ";
        if (line.compare(0, prefix.size(), prefix) == 0) line.erase(0, prefix.size());
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace sim
