// The simulated memory: a memory map shaped by tests, real host memory behind arenas, and
// the page and pool ledgers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "include/efi.h"

namespace sim {

class firmware;

// One descriptor of the map. Pieces split from one shaped region share its origin and are
// merged back when they meet again with the same type; shaped regions are never merged.
struct memory_region {
    uint32_t type;
    efi_physical_address base;
    uint64_t pages;
    uint64_t attribute;
    uint32_t origin;

    efi_physical_address end() const { return base + pages * EFI_PAGE_SIZE; }
};

struct page_block {
    efi_physical_address base;
    uint64_t pages;
    efi_memory_type type;
    uint64_t serial;  // order of allocation; pieces left by a partial free keep it
};

struct pool_block {
    void* address;
    uint64_t size;
    efi_memory_type type;
    uint64_t serial;
};

// A GetMemoryMap that breaks the protocol, for the tests that must refuse it or survive it.
// The descriptors stay laid out memory_model::descriptor_size apart; only what the answers
// report changes.
struct map_answer_fault {
    // Reported by a filled answer in place of the layout's stride.
    std::optional<uint64_t> stride;
    // Bytes that every answer, a probe's too, reports past its whole descriptors: a ragged end
    // (the bytes are the pool's, never written).
    uint64_t tail = 0;
    // When not 0, a filled answer reports the room it was offered plus these bytes.
    uint64_t excess = 0;
    // Besides, the map grows by one-page reserved regions just before every filled answer, as
    // far as the room allows, so that the bytes it reports end where the caller's block ends
    // (when the room less the tail is a multiple of the stride, as after a probe).
};

// Faulty answers that every walk of a map must be driven with: each stride from 0 to 64 with
// ragged ends (a stride that holds a descriptor is also the layout's; a shorter one is
// reported over descriptors 48 bytes apart), and sizes past the room offered.
struct map_answer_case {
    std::string label;
    uint64_t layout_stride;
    map_answer_fault fault;
    // A stride that holds a descriptor and a size within the room: the map is taken, and
    // only its ragged end is no descriptor.
    bool usable;
};
std::vector<map_answer_case> map_answer_cases();
inline void PrintTo(const map_answer_case& c, std::ostream* out) { *out << c.label; }

class memory_model {
  public:
    static constexpr uint64_t default_arena_bytes = 256ull << 20;

    explicit memory_model(firmware& fw);
    ~memory_model();
    memory_model(const memory_model&) = delete;
    memory_model& operator=(const memory_model&) = delete;

    // --- shaping (no calls recorded) ---
    // Removes every region, the default arena's included (its host memory stays mapped until
    // the fixture ends). Only while nothing is allocated.
    void clear_map();
    // A region at any address; it needs no host memory as long as only the firmware sees it.
    void add_region(uint32_t type, efi_physical_address base, uint64_t pages, uint64_t attribute = EFI_MEMORY_WB);
    // Real host memory described as a region (conventional by default), 2 MiB aligned.
    // Free pages are inaccessible, so a stray access faults; allocated pages are read-write.
    efi_physical_address add_arena(uint64_t bytes, uint32_t type = EfiConventionalMemory,
                                   uint64_t attribute = EFI_MEMORY_WB);
    // The arena that every fixture starts with.
    efi_physical_address default_arena() const { return default_arena_; }

    // GetMemoryMap's stride; larger than sizeof(efi_memory_descriptor), as EDK2's is.
    uint64_t descriptor_size = 48;
    uint32_t descriptor_version = 1;

    // Unset: every answer keeps the protocol. Changes take effect with the next call.
    std::optional<map_answer_fault> answer_fault;
    // Sets the layout's stride and the fault of a case.
    void use(const map_answer_case& faulty);

    uint64_t map_key() const { return map_key_; }
    // Every allocation, free, table installation and shaping change does this too.
    void change_map_key() { map_key_++; }

    const std::vector<memory_region>& regions() const { return regions_; }
    // The map as GetMemoryMap reports it, in map order.
    std::vector<efi_memory_descriptor> descriptors() const;

    // --- ledgers ---
    std::vector<page_block> page_blocks() const;
    std::vector<pool_block> pool_blocks() const;
    uint64_t allocated_pages() const;
    bool pages_allocated(efi_physical_address base, uint64_t pages) const;
    const pool_block* find_pool(const void* address) const;
    // Pool that the firmware hands out itself (a handle buffer, say); the caller frees it.
    void* firmware_pool(efi_memory_type type, uint64_t size);

    // --- behaviours behind the services ---
    efi_status allocate_pages(efi_allocate_type how, efi_memory_type type, uint64_t pages,
                              efi_physical_address* memory);
    efi_status free_pages(efi_physical_address memory, uint64_t pages);
    efi_status get_memory_map(uint64_t* size, efi_memory_descriptor* map, uint64_t* key,
                              uint64_t* descriptor_size, uint32_t* version);
    efi_status allocate_pool(efi_memory_type type, uint64_t size, void** buffer);
    efi_status free_pool(void* buffer);

  private:
    struct arena {
        void* mapping;
        uint64_t mapping_bytes;
        efi_physical_address base;
        uint64_t bytes;
    };

    bool find_top_down(uint64_t bytes, uint64_t limit_end, efi_physical_address* base) const;
    bool range_free(efi_physical_address base, uint64_t bytes) const;
    void retype(efi_physical_address base, uint64_t bytes, uint32_t type);
    void merge_pieces();
    void grow_to_fill(uint64_t offered);
    void protect(efi_physical_address base, uint64_t bytes, bool accessible);
    void* new_pool(efi_memory_type type, uint64_t size);

    firmware& fw_;
    std::vector<memory_region> regions_;
    std::vector<arena> arenas_;
    std::map<efi_physical_address, page_block> pages_;
    std::map<const void*, pool_block> pools_;
    efi_physical_address default_arena_ = 0;
    uint64_t map_key_ = 0x1000;
    uint32_t next_origin_ = 1;
};

bool valid_memory_type(uint32_t type);

}  // namespace sim
