// A read-only walker of flattened device trees for the test kernel. Header-only so that the
// host unit tests compile the very code the kernel runs; it needs nothing but two C headers.
//
// Nothing in a tree is trusted: every offset and length is checked against the header's
// totalsize before it is followed, so a damaged tree gives a reason instead of a fault.
#ifndef ORVEK_TEST_KERNEL_FDT_READER_H
#define ORVEK_TEST_KERNEL_FDT_READER_H

#include <stddef.h>
#include <stdint.h>

namespace test_kernel {

inline uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t load_be64(const uint8_t* p) { return uint64_t(load_be32(p)) << 32 | load_be32(p + 4); }

constexpr uint32_t tree_magic = 0xd00dfeed;
constexpr uint32_t fdt_header_bytes = 40;
// A tree larger than this is taken for garbage rather than walked.
constexpr uint32_t fdt_size_limit = 64u << 20;
constexpr uint32_t fdt_depth_limit = 64;
constexpr uint32_t fdt_reservation_limit = 4096;

enum fdt_token_kind : uint32_t {
    token_begin_node = 1,
    token_end_node = 2,
    token_prop = 3,
    token_nop = 4,
    token_end = 9,
};

enum class fdt_error {
    none,
    bad_magic,
    bad_totalsize,
    bad_version,
    bad_layout,     // a block lies outside totalsize or is misaligned
    bad_reservations,
    bad_token,
    bad_name,       // a node or property name runs past its block
    bad_property,   // a property value runs past the structure block
    bad_nesting,    // END_NODE without a node, END inside a node, a second root, too deep
    no_end,         // the structure block ends without FDT_END
};

// Names by fdt_error value; a character array rather than a pointer table, which would carry
// absolute addresses.
inline constexpr char fdt_error_names[][20] = {"none", "bad-magic", "bad-totalsize", "bad-version", "bad-layout",
                                               "bad-reservations", "bad-token", "bad-name", "bad-property",
                                               "bad-nesting", "no-end"};
static_assert(sizeof(fdt_error_names) / sizeof(fdt_error_names[0]) == int(fdt_error::no_end) + 1,
              "one name per fdt_error");
inline const char* fdt_error_name(fdt_error error) { return fdt_error_names[int(error)]; }

struct fdt_header_fields {
    uint32_t magic, totalsize, off_dt_struct, off_dt_strings, off_mem_rsvmap, version, last_comp_version,
        boot_cpuid_phys, size_dt_strings, size_dt_struct;
};

struct fdt_tree {
    const uint8_t* base;
    fdt_header_fields header;
    uint32_t struct_end;      // offsets from base
    uint32_t strings_end;
    uint32_t reservation_count;
};

// The header as stored; meaningful only when at least the magic matched.
inline fdt_header_fields fdt_read_header(const uint8_t* base) {
    fdt_header_fields h;
    uint32_t* fields[] = {&h.magic, &h.totalsize, &h.off_dt_struct, &h.off_dt_strings, &h.off_mem_rsvmap,
                          &h.version, &h.last_comp_version, &h.boot_cpuid_phys, &h.size_dt_strings,
                          &h.size_dt_struct};
    for (uint32_t i = 0; i < 10; i++) *fields[i] = load_be32(base + 4 * i);
    return h;
}

// Checks the header and the reservation block; the structure block is checked by fdt_walk.
inline fdt_error fdt_open(const uint8_t* base, fdt_tree& tree) {
    tree.base = base;
    tree.struct_end = tree.strings_end = tree.reservation_count = 0;
    if (load_be32(base) != tree_magic) {
        tree.header = {};
        tree.header.magic = load_be32(base);
        return fdt_error::bad_magic;
    }
    const fdt_header_fields& h = tree.header = fdt_read_header(base);
    if (h.totalsize < fdt_header_bytes || h.totalsize > fdt_size_limit) return fdt_error::bad_totalsize;
    // Version 16 trees have no size_dt_struct; 17 is the current format.
    if (h.version < 16 || h.last_comp_version > 17) return fdt_error::bad_version;
    uint64_t size = h.totalsize;
    uint64_t struct_size = h.version >= 17 ? h.size_dt_struct : size - (h.off_dt_struct < size ? h.off_dt_struct : size);
    // A version 16 header ends where size_dt_struct would be: its blocks may start there.
    const uint32_t header_end = h.version >= 17 ? fdt_header_bytes : fdt_header_bytes - 4;
    if (h.off_dt_struct % 4 || h.off_mem_rsvmap % 8 || h.off_dt_struct < header_end ||
        h.off_dt_strings < header_end || h.off_mem_rsvmap < header_end ||
        uint64_t(h.off_dt_struct) + struct_size > size || uint64_t(h.off_dt_strings) + h.size_dt_strings > size ||
        h.off_mem_rsvmap >= size)
        return fdt_error::bad_layout;
    tree.struct_end = uint32_t(h.off_dt_struct + struct_size);
    tree.strings_end = h.off_dt_strings + h.size_dt_strings;
    // The reservation block has no size of its own: it ends at its (0, 0) entry, which must
    // come before totalsize and before whichever block follows it.
    uint64_t limit = size;
    if (h.off_dt_struct > h.off_mem_rsvmap && h.off_dt_struct < limit) limit = h.off_dt_struct;
    if (h.off_dt_strings > h.off_mem_rsvmap && h.off_dt_strings < limit) limit = h.off_dt_strings;
    for (uint64_t at = h.off_mem_rsvmap;; at += 16) {
        if (at + 16 > limit || tree.reservation_count > fdt_reservation_limit) return fdt_error::bad_reservations;
        if (load_be64(base + at) == 0 && load_be64(base + at + 8) == 0) break;
        tree.reservation_count++;
    }
    return fdt_error::none;
}

inline void fdt_reservation(const fdt_tree& tree, uint32_t index, uint64_t& address, uint64_t& size) {
    const uint8_t* entry = tree.base + tree.header.off_mem_rsvmap + 16 * index;
    address = load_be64(entry);
    size = load_be64(entry + 8);
}

// What a walk hands its visitor. Names are not NUL-terminated views; length excludes the NUL.
struct fdt_text {
    const char* text;
    uint32_t length;
};

inline bool fdt_text_equals(fdt_text a, const char* b) {
    uint32_t i = 0;
    for (; i < a.length; i++)
        if (b[i] != a.text[i]) return false;
    return b[i] == 0;
}

// A node name matches a wanted name when it equals it or is it followed by "@unit".
inline bool fdt_node_name_matches(fdt_text name, const char* wanted) {
    uint32_t i = 0;
    for (; wanted[i]; i++)
        if (i >= name.length || name.text[i] != wanted[i]) return false;
    return i == name.length || name.text[i] == '@';
}

// Length of the NUL-terminated string at offset `at`, which must end before `end`; -1 when not.
inline int64_t fdt_string_length(const uint8_t* base, uint64_t at, uint64_t end) {
    for (uint64_t i = at; i < end; i++)
        if (base[i] == 0) return int64_t(i - at);
    return -1;
}

// Walks the structure block from its start, calling the visitor for every node and property:
//   visitor.begin_node(depth, name)        depth 1 is the root
//   visitor.property(depth, name, value, length)   depth of the node that holds it
//   visitor.end_node(depth)
// Returns the first fault found; the visitor may have seen a prefix of the tree by then, so
// walk once with fdt_null_visitor to validate before a walk whose output matters.
template <class Visitor>
fdt_error fdt_walk(const fdt_tree& tree, Visitor& visitor) {
    const uint8_t* base = tree.base;
    uint64_t at = tree.header.off_dt_struct;
    uint64_t end = tree.struct_end;
    uint32_t depth = 0;
    bool root_seen = false;
    while (at + 4 <= end) {
        uint32_t token = load_be32(base + at);
        at += 4;
        switch (token) {
        case token_begin_node: {
            if (depth == 0 && root_seen) return fdt_error::bad_nesting;
            if (depth == fdt_depth_limit) return fdt_error::bad_nesting;
            int64_t length = fdt_string_length(base, at, end);
            if (length < 0) return fdt_error::bad_name;
            depth++;
            root_seen = true;
            visitor.begin_node(depth, fdt_text{reinterpret_cast<const char*>(base + at), uint32_t(length)});
            at = (at + uint64_t(length) + 1 + 3) & ~uint64_t(3);
            break;
        }
        case token_end_node:
            if (depth == 0) return fdt_error::bad_nesting;
            visitor.end_node(depth);
            depth--;
            break;
        case token_prop: {
            if (at + 8 > end) return fdt_error::bad_property;
            uint32_t length = load_be32(base + at);
            uint32_t name_offset = load_be32(base + at + 4);
            at += 8;
            if (depth == 0) return fdt_error::bad_nesting;
            if (uint64_t(length) > end - at) return fdt_error::bad_property;
            uint64_t name_at = uint64_t(tree.header.off_dt_strings) + name_offset;
            int64_t name_length = name_offset < tree.header.size_dt_strings
                                      ? fdt_string_length(base, name_at, tree.strings_end)
                                      : -1;
            if (name_length < 0) return fdt_error::bad_name;
            visitor.property(depth, fdt_text{reinterpret_cast<const char*>(base + name_at), uint32_t(name_length)},
                             base + at, length);
            at = (at + length + 3) & ~uint64_t(3);
            break;
        }
        case token_nop:
            break;
        case token_end:
            return depth == 0 && root_seen ? fdt_error::none : fdt_error::bad_nesting;
        default:
            return fdt_error::bad_token;
        }
    }
    return fdt_error::no_end;
}

struct fdt_null_visitor {
    void begin_node(uint32_t, fdt_text) {}
    void end_node(uint32_t) {}
    void property(uint32_t, fdt_text, const uint8_t*, uint32_t) {}
};

inline fdt_error fdt_validate(const fdt_tree& tree) {
    fdt_null_visitor visitor;
    return fdt_walk(tree, visitor);
}

// Calls fn(name, value, length) for every property of the first subnode of the root whose
// name matches `node` (as fdt_node_name_matches says), or of the root itself for "".
// Returns whether that node exists. The tree must have been validated.
template <class Fn>
bool fdt_for_each_property(const fdt_tree& tree, const char* node, Fn&& fn) {
    struct visitor_type {
        const char* node;
        Fn& fn;
        uint32_t depth;  // of the node being listed, 0 while it has not been reached
        bool done;
        void begin_node(uint32_t at, fdt_text name) {
            if (done || depth) return;
            if ((node[0] == 0 && at == 1) || (node[0] != 0 && at == 2 && fdt_node_name_matches(name, node)))
                depth = at;
        }
        void end_node(uint32_t at) {
            if (depth == at) done = true, depth = 0;
        }
        void property(uint32_t at, fdt_text name, const uint8_t* value, uint32_t length) {
            if (depth && at == depth) fn(name, value, length);
        }
    } visitor{node, fn, 0, false};
    fdt_walk(tree, visitor);
    return visitor.done || visitor.depth;
}

// Calls fn(name) for every subnode of the root, in tree order. The tree must have been validated.
template <class Fn>
void fdt_for_each_root_subnode(const fdt_tree& tree, Fn&& fn) {
    struct visitor_type {
        Fn& fn;
        void begin_node(uint32_t depth, fdt_text name) {
            if (depth == 2) fn(name);
        }
        void end_node(uint32_t) {}
        void property(uint32_t, fdt_text, const uint8_t*, uint32_t) {}
    } visitor{fn};
    fdt_walk(tree, visitor);
}

// The first property of that name in the node (as fdt_for_each_property), or false.
inline bool fdt_find_property(const fdt_tree& tree, const char* node, const char* name, const uint8_t*& value,
                              uint32_t& length) {
    bool found = false;
    fdt_for_each_property(tree, node, [&](fdt_text property, const uint8_t* data, uint32_t size) {
        if (!found && fdt_text_equals(property, name)) found = true, value = data, length = size;
    });
    return found;
}

}  // namespace test_kernel

#endif
