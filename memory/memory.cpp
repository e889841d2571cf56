#include "memory/memory.h"

#include "include/system_table.h"

namespace {

constexpr uint64_t page_bytes = EFI_PAGE_SIZE;
constexpr uint64_t granule_bytes = page_granule_bytes;
constexpr uint64_t address_ceiling = 0xFFFFFFFFFFFFull;

efi_boot_services* boot_services() { return firmware_system_table->BootServices; }

}  // namespace

// The loops go through volatile pointers: the compiler must keep every byte access as
// written, so it can neither merge them nor turn a loop into a call of memcpy, memmove or
// memset, which in the image are these very routines.
void* efi_copy_bytes(void* destination, const void* source, uint64_t length) {
    if (efi_boot_services* services = boot_services()) {
        services->CopyMem(destination, source, length);
        return destination;
    }
    volatile uint8_t* to = static_cast<volatile uint8_t*>(destination);
    const volatile uint8_t* from = static_cast<const volatile uint8_t*>(source);
    uintptr_t to_address = reinterpret_cast<uintptr_t>(destination);
    uintptr_t from_address = reinterpret_cast<uintptr_t>(source);
    if (from_address > to_address || to_address >= from_address + length) {
        for (uint64_t i = 0; i < length; i++) to[i] = from[i];
    } else {
        for (uint64_t i = length; i > 0; i--) to[i - 1] = from[i - 1];
    }
    return destination;
}

void* efi_fill_bytes(void* destination, int value, uint64_t length) {
    if (efi_boot_services* services = boot_services()) {
        services->SetMem(destination, length, uint8_t(value));
        return destination;
    }
    volatile uint8_t* to = static_cast<volatile uint8_t*>(destination);
    for (uint64_t i = 0; i < length; i++) to[i] = uint8_t(value);
    return destination;
}

efi_status efi_alloc_pages_below(uint64_t size, efi_physical_address* address, uint64_t max) {
    if (max > address_ceiling) max = address_ceiling;
    return efi_alloc_aligned_pages_below(size, address, max, granule_bytes, EfiLoaderData);
}

efi_status efi_alloc_aligned_pages_below(uint64_t size, efi_physical_address* address, uint64_t max,
                                         uint64_t alignment, efi_memory_type type) {
    if (max > address_ceiling) max = address_ceiling;
    if (alignment < granule_bytes) alignment = granule_bytes;
    uint64_t boundary = (max + 1) & ~(alignment - 1);
    // Below the first alignment boundary there is no aligned block at all; the limit would
    // wrap to all ones and let the block land anywhere.
    if (boundary == 0) return EFI_OUT_OF_RESOURCES;
    efi_physical_address limit = boundary - 1;

    uint64_t rounded = round_up_to_granule(size);
    // A size that wrapped to 0 would be granted as an empty block.
    if (rounded == 0 && size != 0) return EFI_OUT_OF_RESOURCES;
    // Subtracted before narrowing: 2^43 bytes gives 2^31 pages, one more than int32_t holds.
    int32_t extra_pages = int32_t(alignment / page_bytes - 1);

    efi_physical_address base = limit;
    efi_status status = boot_services()->AllocatePages(AllocateMaxAddress, type,
                                                       rounded / page_bytes + uint64_t(extra_pages), &base);
    if (status != EFI_SUCCESS) return status;

    efi_physical_address aligned = (base + alignment - 1) & ~(alignment - 1);
    *address = aligned;

    // Head and tail together are the extra pages; a failed give-back only leaves them reserved.
    int32_t head_offset = int32_t((base & (alignment - 1)) / page_bytes);
    if (head_offset == 0) {
        boot_services()->FreePages(aligned + rounded, uint64_t(extra_pages));
    } else {
        boot_services()->FreePages(base, alignment / page_bytes - uint64_t(head_offset));
        if (head_offset - 1 > 0) boot_services()->FreePages(aligned + rounded, uint64_t(head_offset - 1));
    }
    return EFI_SUCCESS;
}

void efi_release_pages(uint64_t size, efi_physical_address address) {
    efi_release_pages_through(boot_services(), size, address);
}

void efi_release_pages_through(efi_boot_services* services, uint64_t size, efi_physical_address address) {
    uint64_t rounded = round_up_to_granule(size);
    if (rounded == 0) return;
    services->FreePages(address, rounded / page_bytes);
}
