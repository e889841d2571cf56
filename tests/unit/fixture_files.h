// Files that the host build generates for the tests (see cmake/host.cmake).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::vector<uint8_t> read_fixture(const char* name) {
    std::ifstream file(std::string(ORVEK_FIXTURE_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline uint32_t round_to_granule(size_t size) { return uint32_t((size + 0xffff) & ~size_t(0xffff)); }
