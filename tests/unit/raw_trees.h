// Flattened device trees laid out byte by byte, so that a test can damage any field that
// libfdt's writers would never get wrong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace raw_tree {

constexpr uint32_t magic = 0xd00dfeed;
constexpr uint32_t begin_node = 1;
constexpr uint32_t end_node = 2;
constexpr uint32_t prop = 3;
constexpr uint32_t nop = 4;
constexpr uint32_t end = 9;

inline void put_be32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    if (bytes.size() < at + 4) bytes.resize(at + 4);
    for (int i = 0; i < 4; i++) bytes[at + i] = uint8_t(value >> (24 - 8 * i));
}

// The blocks of a tree and where they go; every offset and size left at its default follows
// from the blocks, in the usual order: header, reservations, structure, strings.
struct layout {
    std::vector<uint64_t> reservations = {0, 0};  // address, size pairs, the terminator included
    std::vector<uint32_t> structure = {begin_node, 0, end_node, end};
    std::string strings;
    uint32_t version = 17;
    // Gaps before each block, to move it off its natural place.
    uint32_t reservations_gap = 0;
    uint32_t structure_gap = 0;
    // Overrides of the computed header fields, applied last; ~0u keeps the computed value.
    uint32_t totalsize = ~0u;
    uint32_t off_dt_struct = ~0u;
    uint32_t off_dt_strings = ~0u;
    uint32_t off_mem_rsvmap = ~0u;
    uint32_t size_dt_strings = ~0u;
    uint32_t size_dt_struct = ~0u;

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(40, 0);
        uint32_t rsv = 40 + reservations_gap;
        out.resize(rsv, 0);
        for (uint64_t value : reservations) {
            put_be32(out, out.size(), uint32_t(value >> 32));
            put_be32(out, out.size(), uint32_t(value));
        }
        uint32_t st = uint32_t(out.size()) + structure_gap;
        out.resize(st, 0);
        for (uint32_t word : structure) put_be32(out, out.size(), word);
        uint32_t str = uint32_t(out.size());
        out.insert(out.end(), strings.begin(), strings.end());
        auto pick = [](uint32_t override_value, uint32_t computed) { return override_value != ~0u ? override_value : computed; };
        put_be32(out, 0, magic);
        put_be32(out, 4, pick(totalsize, uint32_t(out.size())));
        put_be32(out, 8, pick(off_dt_struct, st));
        put_be32(out, 12, pick(off_dt_strings, str));
        put_be32(out, 16, pick(off_mem_rsvmap, rsv));
        put_be32(out, 20, version);
        put_be32(out, 24, 16);
        put_be32(out, 28, 0);
        put_be32(out, 32, pick(size_dt_strings, uint32_t(strings.size())));
        put_be32(out, 36, pick(size_dt_struct, uint32_t(4 * structure.size())));
        return out;
    }
};

// A node name or string packed into structure words, NUL-padded to a whole word.
inline std::vector<uint32_t> name_words(const std::string& name) {
    std::vector<uint32_t> words((name.size() + 4) / 4, 0);
    for (size_t i = 0; i < name.size(); i++) words[i / 4] |= uint32_t(uint8_t(name[i])) << (24 - 8 * (i % 4));
    return words;
}

// The tree that hung the image: a reservation entry of size 1 and no terminating entry
// before totalsize.
inline std::vector<uint8_t> unterminated_reservations() {
    layout tree;
    tree.reservations = {0, 1};
    return tree.bytes();
}

// A terminated reservation block 4 bytes past a multiple of 8.
inline std::vector<uint8_t> misaligned_reservations() {
    layout tree;
    tree.reservations_gap = 4;
    return tree.bytes();
}

// A reservation block that libfdt ends at an entry of size 0 whose address is not 0.
inline std::vector<uint8_t> reservations_ended_by_an_address() {
    layout tree;
    tree.reservations = {0x50000000, 0};
    return tree.bytes();
}

// A version-16 tree whose property name lies past the strings block's size, still inside
// totalsize: version 16 gives libfdt no reason to look at that size.
inline std::vector<uint8_t> version_16_name_past_the_strings() {
    layout tree;
    tree.version = 16;
    tree.strings = std::string("ab\0", 3);
    tree.size_dt_strings = 1;
    tree.structure = {begin_node, 0, prop, 0, 1, end_node, end};
    return tree.bytes();
}

// A header alone, as long as its totalsize (but never shorter than the word that gives it):
// every block offset at its end, so that libfdt's header check accepts field after field and
// reads each one it knows for the version.
inline std::vector<uint8_t> header_only(uint32_t version, uint32_t totalsize) {
    std::vector<uint8_t> bytes = layout{}.bytes();
    put_be32(bytes, 4, totalsize);
    put_be32(bytes, 8, totalsize);
    put_be32(bytes, 12, totalsize);
    put_be32(bytes, 16, totalsize);
    put_be32(bytes, 20, version);
    put_be32(bytes, 24, version < 16 ? version : 16);
    put_be32(bytes, 32, 0);
    put_be32(bytes, 36, 0);
    size_t length = totalsize < 8 ? 8 : totalsize;
    if (bytes.size() < length) bytes.resize(length, 0);
    // A fresh vector, whose heap block ends where the bytes end.
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(length));
}

// A version-2 header of its own 32 bytes: libfdt's header check reads the strings block's
// size behind it.
inline std::vector<uint8_t> version_2_header_of_32_bytes() { return header_only(2, 32); }

}  // namespace raw_tree
