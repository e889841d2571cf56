#include "memory/placement.h"

#include "cmdline/options.h"
#include "include/memory_map.h"
#include "include/system_table.h"
#include "memory/memory.h"
#include "memory/memory_map.h"

namespace {

constexpr uint64_t granule_bytes = page_granule_bytes;

bool eligible(const efi_memory_descriptor& descriptor) {
    if (descriptor.Type != EfiConventionalMemory) return false;
    if ((descriptor.Attribute & hot_pluggable_attribute) != 0) return false;
    return (descriptor.Attribute & EFI_MEMORY_SP) == 0 || !should_avoid_soft_reserved();
}

bool reliable(const efi_memory_descriptor& descriptor) {
    return (descriptor.Attribute & EFI_MEMORY_MORE_RELIABLE) != 0;
}

// The lowest multiple of the alignment at or above both the descriptor's start and min.
// False when rounding up would pass 2^64 and wrap to an address below min.
bool first_aligned_start(const efi_memory_descriptor& descriptor, uint64_t min, uint64_t alignment,
                         uint64_t* start) {
    uint64_t from = descriptor.PhysicalStart > min ? descriptor.PhysicalStart : min;
    uint64_t rounded = ((from - 1) | (alignment - 1)) + 1;
    if (rounded < from) return false;
    *start = rounded;
    return true;
}

// Aligned starts S >= lowest with [S, S + rounded) inside the descriptor and S + rounded - 1
// at or below max.
uint64_t slot_count(const efi_memory_descriptor& descriptor, uint64_t rounded, uint64_t alignment,
                    uint32_t shift, uint64_t lowest, uint64_t max) {
    // Without pages the end below would wrap for a descriptor at address 0.
    if (!eligible(descriptor) || descriptor.NumberOfPages == 0) return 0;
    uint64_t end = descriptor.PhysicalStart + descriptor.NumberOfPages * EFI_PAGE_SIZE - 1;
    if (end > max) end = max;
    if (end < rounded) return 0;
    uint64_t first = 0;
    if (!first_aligned_start(descriptor, lowest, alignment, &first)) return 0;
    uint64_t last = (end - (rounded - 1)) & ~(alignment - 1);
    if (last < first) return 0;
    return ((last - first) >> shift) + 1;
}

// What both routines start from: the size rounded to the granule, the alignment raised
// to it, and a private copy of the map that the caller frees.
struct placement_start {
    uint64_t rounded;
    uint64_t alignment;
    memory_map_record* map;
};

efi_status begin_placement(uint64_t size, uint64_t alignment, placement_start* start) {
    start->rounded = round_up_to_granule(size);
    // Size 0 asks for no block at all; a size within 64 KiB of 2^64 wraps to 0 and fits nowhere.
    if (start->rounded == 0) return size == 0 ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
    start->alignment = alignment < granule_bytes ? granule_bytes : alignment;
    return efi_fetch_memory_map(&start->map, 0);
}

}  // namespace

efi_status efi_alloc_random_slot(uint64_t size, uint64_t alignment, efi_physical_address* address,
                                 uint32_t random, efi_memory_type type, uint64_t min, uint64_t max) {
    placement_start start;
    efi_status status = begin_placement(size, alignment, &start);
    if (status != EFI_SUCCESS) return status;
    memory_map_record* map = start.map;
    uint32_t shift = uint32_t(__builtin_ctzll(start.alignment));
    uint64_t lowest = min != 0 ? min : start.alignment;

    // Each descriptor's slot count rides in its VirtualStart: the copy is private, and no
    // second buffer is needed.
    uint64_t total = 0;
    uint64_t reliable_total = 0;
    for (uint64_t offset = 0; memory_map_has_descriptor_at(map, offset); offset += map->descriptor_size) {
        uint8_t* at = memory_map_descriptor_at(map, offset);
        efi_memory_descriptor descriptor = load_memory_descriptor(at);
        uint64_t count = slot_count(descriptor, start.rounded, start.alignment, shift, lowest, max);
        descriptor.VirtualStart = count;
        store_memory_descriptor(at, descriptor);
        total += count;
        if (reliable(descriptor)) reliable_total += count;
    }

    // At most 2^32 slots below 2^48 with 64 KiB alignment, so the product fits 64 bits and
    // the target lies below the population; 0xFFFFFFFF picks the last slot.
    uint64_t population = reliable_total != 0 ? reliable_total : total;
    uint64_t target = (population * uint64_t(random)) >> 32;

    efi_boot_services* services = firmware_system_table->BootServices;
    status = EFI_OUT_OF_RESOURCES;
    for (uint64_t offset = 0; memory_map_has_descriptor_at(map, offset); offset += map->descriptor_size) {
        efi_memory_descriptor descriptor = load_memory_descriptor(memory_map_descriptor_at(map, offset));
        if (reliable_total != 0 && !reliable(descriptor)) continue;
        uint64_t count = descriptor.VirtualStart;
        if (target >= count) {
            target -= count;
            continue;
        }
        uint64_t first = 0;
        first_aligned_start(descriptor, lowest, start.alignment, &first);
        efi_physical_address slot = first + (target << shift);
        // The slot drawn is the placement: trying another would skew the draw.
        status = services->AllocatePages(AllocateAddress, type, start.rounded / EFI_PAGE_SIZE, &slot);
        if (status == EFI_SUCCESS) *address = slot;
        break;
    }
    services->FreePool(map);
    return status;
}

efi_status efi_alloc_first_fit_above(uint64_t size, uint64_t alignment, efi_physical_address* address,
                                     uint64_t min) {
    placement_start start;
    efi_status status = begin_placement(size, alignment, &start);
    if (status != EFI_SUCCESS) return status;
    memory_map_record* map = start.map;
    uint64_t pages = start.rounded / EFI_PAGE_SIZE;

    efi_boot_services* services = firmware_system_table->BootServices;
    status = EFI_NOT_FOUND;
    for (uint64_t offset = 0; memory_map_has_descriptor_at(map, offset); offset += map->descriptor_size) {
        efi_memory_descriptor descriptor = load_memory_descriptor(memory_map_descriptor_at(map, offset));
        if (!eligible(descriptor) || descriptor.NumberOfPages < pages) continue;
        efi_physical_address block = 0;
        if (!first_aligned_start(descriptor, min, start.alignment, &block)) continue;
        if (block + start.rounded > descriptor.PhysicalStart + descriptor.NumberOfPages * EFI_PAGE_SIZE) continue;
        if (services->AllocatePages(AllocateAddress, EfiLoaderData, pages, &block) == EFI_SUCCESS) {
            *address = block;
            status = EFI_SUCCESS;
            break;
        }
    }
    services->FreePool(map);
    return status;
}
