// The firmware memory map with its bookkeeping, as the kernel finds it under
// final_memory_map_table_guid. An external format: all fields little-endian.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "include/efi.h"

struct memory_map_record {
    // Bytes of descriptors the firmware wrote; before a read, the room offered.
    uint64_t memory_map_size;
    // The firmware's stride, which may exceed sizeof(efi_memory_descriptor).
    uint64_t descriptor_size;
    uint32_t descriptor_version;
    // Four bytes of padding follow, never written.
    uint64_t map_key;
    // Bytes of room for descriptors behind the header.
    uint64_t buffer_capacity;
    // buffer_capacity bytes of descriptors follow, descriptor_size bytes apart.
};
static_assert(offsetof(memory_map_record, memory_map_size) == 0, "memory_map_record layout");
static_assert(offsetof(memory_map_record, descriptor_size) == 8, "memory_map_record layout");
static_assert(offsetof(memory_map_record, descriptor_version) == 16, "memory_map_record layout");
static_assert(offsetof(memory_map_record, map_key) == 24, "memory_map_record layout");
static_assert(offsetof(memory_map_record, buffer_capacity) == 32, "memory_map_record layout");
static_assert(sizeof(memory_map_record) == 40, "memory_map_record layout");

// The descriptor area right behind the header.
inline efi_memory_descriptor* memory_map_descriptors(memory_map_record* map) {
    return reinterpret_cast<efi_memory_descriptor*>(reinterpret_cast<uint8_t*>(map) + sizeof(memory_map_record));
}

// Where the descriptor that starts offset bytes into the descriptor area lies. The firmware's
// stride need not keep it aligned: read and write it only through the two routines below.
inline uint8_t* memory_map_descriptor_at(memory_map_record* map, uint64_t offset) {
    return reinterpret_cast<uint8_t*>(memory_map_descriptors(map)) + offset;
}

// Whether a whole descriptor starts offset bytes into a descriptor area of map_size bytes.
// Every walk of a map steps by the stride from offset 0 while this holds: a fragment shorter
// than the stride at the end is no descriptor, and a stride shorter than a descriptor, which
// would never advance or would read descriptors into each other, gives none at all.
inline bool memory_map_has_descriptor_at(uint64_t map_size, uint64_t descriptor_size, uint64_t offset) {
    return descriptor_size >= sizeof(efi_memory_descriptor) && offset <= map_size &&
           map_size - offset >= descriptor_size;
}

inline bool memory_map_has_descriptor_at(const memory_map_record* map, uint64_t offset) {
    return memory_map_has_descriptor_at(map->memory_map_size, map->descriptor_size, offset);
}

// A descriptor at any address, copied whole into an aligned record.
inline efi_memory_descriptor load_memory_descriptor(const void* at) {
    efi_memory_descriptor descriptor;
    __builtin_memcpy(&descriptor, at, sizeof descriptor);
    return descriptor;
}

// Writes a descriptor back to any address; bytes past the record within the stride stay.
inline void store_memory_descriptor(void* at, const efi_memory_descriptor& descriptor) {
    __builtin_memcpy(at, &descriptor, sizeof descriptor);
}

constexpr efi_guid final_memory_map_table_guid = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
