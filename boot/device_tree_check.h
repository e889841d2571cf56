// Whether a flattened device tree can be trusted as a whole before libfdt opens it.
#pragma once

#include <stdint.h>

enum class tree_check {
    valid,
    // Not a tree: a bad header, or a layout, reservation block or structure that a reader
    // could not follow safely.
    malformed,
    // A well-formed header whose totalsize exceeds the bytes known to be there.
    truncated,
};

// known_size is the number of bytes readable at fdt, 0 when unknown; then the header's
// totalsize is trusted. Nothing outside min(known_size, totalsize) is read, and nothing at
// all beyond the header unless the header is sound and fits.
tree_check check_device_tree(const void* fdt, uint64_t known_size);
