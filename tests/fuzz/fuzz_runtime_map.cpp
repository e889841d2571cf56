// libFuzzer target for the runtime-map build on arbitrary memory maps: any descriptor size
// (odd ones and ones shorter than a descriptor included), any count, attributes and
// addresses, a buffer reserved for any room. A model written from the assignment's rules
// predicts every VirtualStart, the count and the copies; besides, every copy must be
// byte-equal to its descriptor, virtual bases must ascend and be aligned as the rules say,
// non-runtime descriptors and every byte but VirtualStart of the runtime ones must stay as
// they were, and nothing may be written past the copies. The map and the buffer are blocks of
// exactly their sizes, so AddressSanitizer sees any access past them.
//
// Input: a control byte, the descriptor size byte, two bytes of room (little-endian, in
// bytes, as the sizing call reports the map), then the map's bytes. Control bits: 0
// virtual_map_disabled already set, 1 the map at an odd address, 2 boot services gone (copies
// by byte loop), 3 every other descriptor made a runtime one, 4 addresses and page counts
// kept plausible (no wrap past 2^64), 5 the room is the map's own size.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot/exit.h"
#include "include/options.h"
#include "include/system_table.h"

namespace {

constexpr uint64_t runtime_bit = 1ull << 63;
constexpr uint64_t base = 0x20000000;
constexpr uint64_t granule = 0x10000;
constexpr uint64_t section = 0x200000;
constexpr size_t virtual_start_at = 16;  // VirtualStart's offset in a descriptor

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_runtime_map: %s\n", what);
    abort();
}

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
void store64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

struct fake_firmware {
    efi_system_table system_table;
    efi_boot_services boot_services;
    uint64_t reported_size;
    uint64_t reported_descriptor_size;
    void* pool;
};
fake_firmware fake;

efi_status fake_get_memory_map(uint64_t* size, efi_memory_descriptor*, uint64_t* key, uint64_t* descriptor_size,
                               uint32_t* version) {
    *size = fake.reported_size;
    *key = 1;
    *descriptor_size = fake.reported_descriptor_size;
    *version = 1;
    return EFI_BUFFER_TOO_SMALL;
}

efi_status fake_allocate_pool(efi_memory_type type, uint64_t size, void** buffer) {
    if (type != EfiLoaderData || size != fake.reported_size || fake.pool != nullptr) fail("unexpected AllocatePool");
    fake.pool = malloc(size == 0 ? 1 : size);
    memset(fake.pool, 0xA5, size);
    *buffer = fake.pool;
    return EFI_SUCCESS;
}

void fake_copy_mem(void* destination, const void* source, uint64_t length) { memmove(destination, source, length); }

// The assignment as its rules state it: the expected VirtualStart of every descriptor and
// the copies in order.
struct model {
    std::vector<uint64_t> virtual_starts;  // per whole descriptor
    std::vector<size_t> copied;            // indices of the descriptors copied
    bool disabled_after = false;
    bool wrapped = false;
};

model predict(const uint8_t* map, uint64_t map_size, uint64_t stride, uint64_t room, bool disabled) {
    model m;
    m.disabled_after = disabled;
    if (map_size == 0 || stride < sizeof(efi_memory_descriptor)) return m;
    size_t descriptors = size_t(map_size / stride);
    uint64_t runtime = 0;
    for (size_t i = 0; i < descriptors; i++)
        if (load64(map + i * stride + 32) & runtime_bit) runtime++;
    // Regions that do not all fit the reserved room get no virtual map.
    if (!disabled && runtime * stride > room) m.disabled_after = true;
    uint64_t cursor = base;
    for (size_t i = 0; i < descriptors; i++) {
        const uint8_t* d = map + i * stride;
        uint64_t physical = load64(d + 8);
        m.virtual_starts.push_back(load64(d + virtual_start_at));
        if (!(load64(d + 32) & runtime_bit)) continue;
        m.virtual_starts.back() = physical;
        if (m.disabled_after) continue;
        // Modulo 2^64, as the build computes; a wrap only voids the ordering check.
        uint64_t offset = physical % granule;
        uint64_t pages_bytes = 0, extent = 0, aligned = 0, end = 0;
        m.wrapped |= __builtin_mul_overflow(load64(d + 24), uint64_t(4096), &pages_bytes);
        m.wrapped |= __builtin_add_overflow(pages_bytes, offset, &extent);
        uint64_t alignment = extent >= section && physical % section == 0 ? section : granule;
        m.wrapped |= __builtin_add_overflow(cursor, alignment - 1, &aligned);
        aligned &= ~(alignment - 1);
        m.virtual_starts.back() = aligned + offset;
        m.wrapped |= __builtin_add_overflow(aligned, extent, &end);
        cursor = end;
        m.copied.push_back(i);
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t control = data[0];
    const uint64_t stride = data[1];
    const uint64_t map_size = size - 4;
    const uint64_t room = (control & 32) ? map_size : uint64_t(data[2] | data[3] << 8);

    // The map in a block of exactly its size, at an even or an odd address.
    const size_t shift = (control & 2) ? 1 : 0;
    uint8_t* block = static_cast<uint8_t*>(malloc(shift + map_size + 1));
    uint8_t* map = block + shift;
    memcpy(map, data + 4, map_size);
    if (stride >= sizeof(efi_memory_descriptor)) {
        for (uint64_t i = 0; (i + 1) * stride <= map_size; i++) {
            uint8_t* d = map + i * stride;
            if ((control & 8) && i % 2 == 1) store64(d + 32, load64(d + 32) | runtime_bit);
            if (control & 16) {
                store64(d + 8, load64(d + 8) & 0xFFFFFFFFF000ull);
                store64(d + 24, load64(d + 24) & 0xFFFFF);
            }
        }
    }
    const std::vector<uint8_t> before(map, map + map_size);

    fake = {};
    fake.boot_services.GetMemoryMap = fake_get_memory_map;
    fake.boot_services.AllocatePool = fake_allocate_pool;
    fake.boot_services.CopyMem = fake_copy_mem;
    fake.system_table.BootServices = &fake.boot_services;
    fake.reported_size = room;
    fake.reported_descriptor_size = stride;
    firmware_system_table = &fake.system_table;
    virtual_map_disabled = (control & 1) != 0;

    efi_memory_descriptor* buffer = nullptr;
    uint64_t descriptor_size = 0;
    uint32_t version = 0;
    if (efi_alloc_runtime_map_buffer(&buffer, &descriptor_size, &version) != EFI_SUCCESS || descriptor_size != stride)
        fail("the runtime-map buffer was not reserved as reported");
    const uint8_t* copies = reinterpret_cast<const uint8_t*>(buffer);

    const model expected = predict(before.data(), map_size, stride, room, virtual_map_disabled != 0);
    if (control & 4) fake.system_table.BootServices = nullptr;
    int32_t count = -1;
    efi_build_runtime_map(reinterpret_cast<efi_memory_descriptor*>(map), map_size, stride, buffer, &count);

    if (count < 0 || size_t(count) != expected.copied.size()) fail("wrong count");
    if ((virtual_map_disabled != 0) != expected.disabled_after) fail("virtual_map_disabled not as predicted");
    for (size_t i = 0; i < expected.virtual_starts.size(); i++) {
        const uint8_t* now = map + i * stride;
        const uint8_t* was = before.data() + i * stride;
        if (load64(now + virtual_start_at) != expected.virtual_starts[i]) fail("wrong VirtualStart");
        // Nothing but VirtualStart changes, and that only in runtime descriptors.
        if (memcmp(now, was, virtual_start_at) != 0 || memcmp(now + 24, was + 24, stride - 24) != 0)
            fail("a descriptor changed outside VirtualStart");
        if (!(load64(was + 32) & runtime_bit) && memcmp(now, was, stride) != 0)
            fail("a non-runtime descriptor changed");
    }
    // Whatever lies past the whole descriptors is no descriptor and stays.
    size_t whole = expected.virtual_starts.size() * stride;
    if (map_size > whole && memcmp(map + whole, before.data() + whole, map_size - whole) != 0)
        fail("a trailing fragment changed");

    uint64_t cursor = base;
    for (size_t k = 0; k < expected.copied.size(); k++) {
        const uint8_t* copy = copies + k * stride;
        if (memcmp(copy, map + expected.copied[k] * stride, stride) != 0) fail("a copy differs from its descriptor");
        uint64_t physical = load64(copy + 8);
        uint64_t virtual_base = load64(copy + virtual_start_at) - physical % granule;
        uint64_t extent = load64(copy + 24) * 4096 + physical % granule;
        bool section_aligned = extent >= section && physical % section == 0;
        if (virtual_base % (section_aligned ? section : granule) != 0) fail("a virtual base is misaligned");
        if (!expected.wrapped) {
            if (virtual_base < cursor) fail("virtual bases do not ascend");
            cursor = virtual_base + extent;
        }
    }
    // Past the copies the buffer is as the pool gave it.
    for (uint64_t at = expected.copied.size() * stride; at < room; at++)
        if (copies[at] != 0xA5) fail("the buffer was written past the copies");

    free(fake.pool);
    free(block);
    return 0;
}
