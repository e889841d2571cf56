#include "boot/device_tree_check.h"

#include <stddef.h>

#include <libfdt.h>

#include "boot/device_tree.h"

namespace {

constexpr uint32_t reserve_entry_bytes = sizeof(fdt_reserve_entry);
// libfdt's header check reads the version words before it compares totalsize with the
// version's header size, and the strings block's size for every version it takes; the
// structure block's size, from version 17 on, only once totalsize covers the whole header.
constexpr uint32_t header_bytes_checked = offsetof(fdt_header, size_dt_struct);

struct extent {
    uint32_t start;
    uint32_t end;
};

// An empty block lies at a point, which may touch another block but not fall inside it.
bool disjoint(extent a, extent b) {
    if (a.start == a.end) return a.start <= b.start || a.start >= b.end;
    if (b.start == b.end) return b.start <= a.start || b.start >= a.end;
    return a.end <= b.start || b.end <= a.start;
}

// Inside the strings block and ended there, whatever the version: libfdt bounds names by the
// block's size only from version 17 on, and copies no more than that size when it repacks.
bool string_in_block(const void* fdt, uint32_t offset) {
    uint32_t size = fdt_size_dt_strings(fdt);
    if (offset >= size) return false;
    const char* text = static_cast<const char*>(fdt) + fdt_off_dt_strings(fdt) + offset;
    for (uint32_t i = 0; i < size - offset; i++)
        if (text[i] == '\0') return true;
    return false;
}

// libfdt reads reservation entries as 64-bit words and takes the first of size 0 for the
// end; a block without one inside totalsize makes it count negative entries. A reader that
// ends the block only at an entry of address and size 0 would take one with an address for an
// entry, and the kernel's tree keeps the source's terminator: it must be all zero.
bool reservation_block(const void* fdt, extent* block) {
    uint32_t start = fdt_off_mem_rsvmap(fdt);
    if (start % 8 != 0) return false;
    uint32_t total = fdt_totalsize(fdt);
    for (uint32_t at = start; total - at >= reserve_entry_bytes; at += reserve_entry_bytes) {
        const fdt_reserve_entry* entry =
            reinterpret_cast<const fdt_reserve_entry*>(static_cast<const uint8_t*>(fdt) + at);
        if (fdt64_ld(&entry->size) == 0) {
            *block = {start, at + reserve_entry_bytes};
            return fdt64_ld(&entry->address) == 0;
        }
    }
    return false;
}

// One root, properly nested, every property inside a node with its name in the strings
// block, ending in FDT_END; libfdt's own token reader keeps every step inside the block.
bool structure_block(const void* fdt, uint32_t* length) {
    int depth = 0;
    bool root_closed = false;
    int offset = 0;
    for (;;) {
        int next = 0;
        uint32_t tag = fdt_next_tag(fdt, offset, &next);
        if (next < 0) return false;
        if (root_closed && tag != FDT_NOP && tag != FDT_END) return false;
        switch (tag) {
        case FDT_BEGIN_NODE: {
            // The root is nameless.
            const char* name = static_cast<const char*>(fdt_offset_ptr(fdt, offset + FDT_TAGSIZE, 1));
            if (depth == 0 && (name == nullptr || *name != '\0')) return false;
            depth++;
            break;
        }
        case FDT_END_NODE:
            if (depth == 0) return false;
            if (--depth == 0) root_closed = true;
            break;
        case FDT_PROP: {
            if (depth == 0) return false;
            const fdt32_t* nameoff = static_cast<const fdt32_t*>(
                fdt_offset_ptr(fdt, offset + int(offsetof(struct fdt_property, nameoff)), sizeof(fdt32_t)));
            if (nameoff == nullptr) return false;
            if (!string_in_block(fdt, fdt32_ld(nameoff))) return false;
            break;
        }
        case FDT_NOP:
            break;
        case FDT_END:
            if (!root_closed) return false;
            *length = uint32_t(next);
            return true;
        default:
            return false;
        }
        offset = next;
    }
}

}  // namespace

tree_check check_device_tree(const void* fdt, uint64_t known_size) {
    // Too short to hold a header: there is none to check.
    if (known_size != 0 && known_size < sizeof(fdt_header)) return tree_check::malformed;
    // A table is trusted to be totalsize bytes long: a header shorter than what the check
    // reads has those fields outside the tree. Read bytewise, as the tree's alignment is not
    // known yet, and past the magic only for a tree.
    const uint8_t* header = static_cast<const uint8_t*>(fdt);
    if (read_be32(header) != FDT_MAGIC || read_be32(header + offsetof(fdt_header, totalsize)) < header_bytes_checked)
        return tree_check::malformed;
    if (fdt_check_header(fdt) != 0) return tree_check::malformed;
    uint32_t total = fdt_totalsize(fdt);
    if (known_size != 0 && known_size < total) return tree_check::truncated;

    // The structure block's tokens are read as 32-bit words.
    if (fdt_off_dt_struct(fdt) % FDT_TAGSIZE != 0) return tree_check::malformed;
    extent reservations;
    uint32_t structure_length = 0;
    if (!reservation_block(fdt, &reservations) || !structure_block(fdt, &structure_length))
        return tree_check::malformed;

    // From version 17 on the header gives the structure block's size; before, its walk does.
    if (fdt_version(fdt) >= 17) structure_length = fdt_size_dt_struct(fdt);
    extent structure = {fdt_off_dt_struct(fdt), fdt_off_dt_struct(fdt) + structure_length};
    extent strings = {fdt_off_dt_strings(fdt), fdt_off_dt_strings(fdt) + fdt_size_dt_strings(fdt)};
    // Each block lies inside totalsize and past the header already: the header check and
    // the walks saw to that.
    if (!disjoint(reservations, structure) || !disjoint(reservations, strings) || !disjoint(structure, strings))
        return tree_check::malformed;
    return tree_check::valid;
}
