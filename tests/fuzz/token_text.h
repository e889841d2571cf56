// Fuzz input read as pieces of a grammar, so that runs reach its corners quickly: 0xFF stands
// for a NUL, any other byte for the piece its value picks, modulo the number of pieces.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

template <size_t N>
std::string token_text(const char* const (&pieces)[N], const uint8_t* bytes, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; i++) {
        if (bytes[i] == 0xFF)
            text += '\0';
        else
            text += pieces[bytes[i] % N];
    }
    return text;
}
