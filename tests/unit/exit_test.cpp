#include "boot/exit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "include/options.h"
#include "include/system_table.h"
#include "memory/memory.h"
#include "memory/memory_map.h"
#include "tests/sim/sim.h"

namespace {

constexpr uint64_t KiB = 1ull << 10;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
// The base the assignment starts from. It is a multiple of 2 MiB, so an offset from V has the same
// 64 KiB and 2 MiB alignment as the address itself.
constexpr uint64_t V = 0x20000000;
// Eight bytes more than the 40-byte descriptor, so each slot has a tail that a copy of only the
// descriptor would miss. The expected offsets into maps and buffers depend on the sim reporting
// this same size, which reserve_runtime_map checks.
constexpr uint64_t sim_stride = 48;
constexpr uint64_t runtime_wb = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
// A VirtualStart that no run of the assignment produces.
constexpr uint64_t unset_virtual = 0x5EED5EED5EED5EEDull;

// One memory region in short form. The tests fill it by position, so the field order matters;
// pages are 4 KiB, which makes 512 of them 2 MiB.
struct region {
    uint32_t type;
    uint64_t physical;
    uint64_t pages;
    uint64_t attribute;
};

region runtime_code(uint64_t physical, uint64_t pages) {
    return {EfiRuntimeServicesCode, physical, pages, runtime_wb};
}
region runtime_data(uint64_t physical, uint64_t pages) {
    return {EfiRuntimeServicesData, physical, pages, runtime_wb};
}
// Lacks EFI_MEMORY_RUNTIME, the bit by which these tests tell a runtime region from other memory.
region conventional(uint64_t physical, uint64_t pages) {
    return {EfiConventionalMemory, physical, pages, EFI_MEMORY_WB};
}

// Copies the descriptor out because a slot may lie at any address when the stride is not a
// multiple of 8. The result is a snapshot: later changes to the slot do not show in it.
efi_memory_descriptor read_descriptor(const void* slot) {
    efi_memory_descriptor d;
    std::memcpy(&d, slot, sizeof d);
    return d;
}

// A map as the firmware hands it over: descriptors a stride apart, the bytes past the
// descriptor proper patterned so that a copy of the whole stride can be told from a partial one.
class descriptor_list {
  public:
    // The list owns its bytes, so copying a list gives an independent snapshot. Tests take one
    // before a run and compare with it afterwards.
    explicit descriptor_list(const std::vector<region>& regions, uint64_t stride = sim_stride)
        : stride_(stride), bytes_(regions.size() * stride) {
        for (size_t i = 0; i < regions.size(); i++) {
            uint8_t* slot = bytes_.data() + i * stride;
            // The value depends on slot and position, so a tail taken from the wrong slot shows
            // too: byte 40 is 0x68 in slot 0 and 0x70 in slot 1.
            for (uint64_t b = sizeof(efi_memory_descriptor); b < stride; b++) slot[b] = uint8_t(0x40 + i * 8 + b);
            // The second value fills the padding after the 32-bit type, so all 40 bytes of the
            // descriptor are defined and can be compared.
            efi_memory_descriptor d{regions[i].type, 0, regions[i].physical, unset_virtual, regions[i].pages,
                                    regions[i].attribute};
            std::memcpy(slot, &d, sizeof d);
        }
    }

    // Points into the list's own storage, so a run changes the list in place. With an odd stride
    // the later descriptors are not aligned for direct field access.
    efi_memory_descriptor* first() { return reinterpret_cast<efi_memory_descriptor*>(bytes_.data()); }
    uint64_t size() const { return bytes_.size(); }
    uint64_t stride() const { return stride_; }
    efi_memory_descriptor at(size_t i) const { return read_descriptor(slot(i)); }
    const uint8_t* slot(size_t i) const { return bytes_.data() + i * stride_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    uint64_t stride_;
    std::vector<uint8_t> bytes_;
};

// The sim's map holds `descriptors` descriptors while the runtime-map buffer is sized, so the
// buffer has room for exactly that many.
efi_memory_descriptor* reserve_runtime_map(sim::firmware& fw, size_t descriptors) {
    // Whatever map the sim held is gone after this call, so a test that needs a particular map has
    // to shape it after reserving the buffer.
    fw.memory.clear_map();
    // One page in every 8 GiB keeps the regions far apart, so no two of them touch and each stands
    // for one descriptor.
    for (size_t i = 0; i < descriptors; i++) fw.memory.add_region(EfiConventionalMemory, (i + 1) * 8 * GiB, 1);
    efi_memory_descriptor* buffer = nullptr;
    uint64_t descriptor_size = 0;
    uint32_t version = 0;
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void. On
    // failure the null pointer reaches the caller, and reserve_room stops the test there.
    EXPECT_EQ(efi_alloc_runtime_map_buffer(&buffer, &descriptor_size, &version), EFI_SUCCESS);
    EXPECT_EQ(descriptor_size, sim_stride);
    return buffer;
}

std::vector<uint8_t> bytes_at(const void* address, uint64_t length) {
    const uint8_t* from = static_cast<const uint8_t*>(address);
    return std::vector<uint8_t>(from, from + length);
}

// --- the runtime map ---

class RuntimeMapTest : public ::testing::Test {
  protected:
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a null buffer.
    void reserve_room(size_t descriptors) {
        runtime_map = reserve_runtime_map(fw, descriptors);
        ASSERT_NE(runtime_map, nullptr);
        room = descriptors * sim_stride;
        // The pool's contents before any run. Later checks compare with these bytes instead of
        // assuming that the pool hands out zeroed memory.
        fresh = buffer_contents();
    }

    std::vector<uint8_t> buffer_contents() const { return bytes_at(runtime_map, room); }
    // Steps by the sim's stride of 48. Tests that use another stride start from slot 0 and add
    // their own offsets.
    const uint8_t* buffer_slot(size_t i) const { return reinterpret_cast<const uint8_t*>(runtime_map) + i * sim_stride; }

    void build(descriptor_list& map) {
        efi_build_runtime_map(map.first(), map.size(), map.stride(), runtime_map, &count);
    }

    // Every runtime descriptor holds its physical address, the others are unchanged, and the
    // buffer was not written.
    void expect_identity_and_nothing_copied(const descriptor_list& before, const descriptor_list& after) {
        EXPECT_EQ(count, 0);
        EXPECT_EQ(buffer_contents(), fresh);
        // Counts slots by byte offset, so the loop stops at the end of the map whatever its stride
        // is.
        for (size_t i = 0; i * after.stride() < after.size(); i++) {
            SCOPED_TRACE(i);
            efi_memory_descriptor d = after.at(i);
            if (d.Attribute & EFI_MEMORY_RUNTIME) {
                // VirtualStart was set to unset_virtual when the list was built, so equality here
                // proves that the run wrote the physical address.
                EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
            } else {
                // Compares the whole stride, so a stray write into the tail would be noticed as
                // well.
                EXPECT_EQ(bytes_at(after.slot(i), after.stride()), bytes_at(before.slot(i), before.stride()));
            }
        }
    }

    sim::firmware fw;
    efi_memory_descriptor* runtime_map = nullptr;
    uint64_t room = 0;
    std::vector<uint8_t> fresh;
    // A value no run should report, so a run that forgets to store its count is told apart from
    // one that stores 0.
    int32_t count = -1;
};

TEST_F(RuntimeMapTest, WorkedAssignmentInMapOrder) {
    struct row {
        uint64_t physical;
        uint64_t pages;
        uint64_t virtual_start;
    };
    // Traced from V: the first 2 MiB end at V + 2 MiB, and the next page keeps its 4 KiB offset
    // within a 64 KiB granule. The third region is 2 MiB long but not on a 2 MiB boundary, so it
    // takes the next granule, V + 2 MiB + 64 KiB, plus 4 KiB. The fourth ends at V + 6 MiB + 64
    // KiB, and the fifth, 4 MiB on a 2 MiB boundary, moves up to V + 8 MiB.
    const row rows[] = {
        {2 * GiB, 512, V},
        {2 * GiB + 68 * KiB, 1, V + 2 * MiB + 4 * KiB},
        {2 * GiB + 512 * MiB + 2 * MiB + 4 * KiB, 512, V + 2 * MiB + 68 * KiB},
        {2 * GiB + 768 * MiB, 496, V + 4 * MiB + 128 * KiB},
        {3 * GiB, 1024, V + 8 * MiB},
    };
    // Other memory between the runtime regions moves no cursor and is left alone.
    std::vector<region> regions = {conventional(1 * GiB, 256)};
    for (const row& r : rows) {
        regions.push_back(runtime_code(r.physical, r.pages));
        // Puts a region without the runtime bit after each runtime one, so the copies in the
        // buffer must close up over gaps in the map.
        regions.push_back({EfiBootServicesData, r.physical + 64 * MiB, 4, EFI_MEMORY_WB});
    }
    descriptor_list map(regions);
    const descriptor_list before = map;
    // Reserves room for all eleven regions though five are copied, which leaves six slots for the
    // check that nothing follows the copies.
    ASSERT_NO_FATAL_FAILURE(reserve_room(regions.size()));

    build(map);

    ASSERT_EQ(count, 5);
    for (size_t k = 0; k < 5; k++) {
        SCOPED_TRACE(k);
        // Slot 0 is conventional memory and the rest alternate, so runtime region k sits at 1, 3,
        // 5, 7 and 9.
        size_t index = 1 + 2 * k;
        EXPECT_EQ(map.at(index).VirtualStart, rows[k].virtual_start);
        // The copy is the whole stride, the new VirtualStart included, in map order.
        EXPECT_EQ(bytes_at(buffer_slot(k), sim_stride), bytes_at(map.slot(index), sim_stride));
        EXPECT_EQ(bytes_at(map.slot(index + 1), sim_stride), bytes_at(before.slot(index + 1), sim_stride));
    }
    EXPECT_EQ(bytes_at(map.slot(0), sim_stride), bytes_at(before.slot(0), sim_stride));
    // Past the copies the buffer is as the pool handed it out.
    EXPECT_EQ(bytes_at(buffer_slot(5), room - 5 * sim_stride),
              std::vector<uint8_t>(fresh.begin() + 5 * sim_stride, fresh.end()));
}

TEST_F(RuntimeMapTest, AlignmentFollowsExtentAndStart) {
    struct alignment_case {
        const char* what;
        region tested;
        uint64_t virtual_start;
        // A one-page region at 5 GiB after it: where the tested region's extent ends.
        uint64_t next_virtual_start;
    };
    // An address is aligned to 2 MiB only when the region starts on a 2 MiB boundary and covers at
    // least 2 MiB; otherwise the 64 KiB granule decides. The 511-page case shows that both are
    // needed: with its 4 KiB offset it spans 2 MiB, yet it stays at V + 68 KiB. In the last case
    // 76 KiB plus 61 pages, 244 KiB, ends exactly at V + 320 KiB, so the next region follows
    // without a gap.
    const alignment_case cases[] = {
        {"2 MiB on a 2 MiB boundary", runtime_code(2 * GiB, 512), V + 2 * MiB, V + 4 * MiB},
        {"4 MiB on a 2 MiB boundary", runtime_code(2 * GiB, 1024), V + 2 * MiB, V + 6 * MiB},
        {"2 MiB - 64 KiB on a 2 MiB boundary", runtime_code(2 * GiB, 496), V + 64 * KiB, V + 2 * MiB},
        {"2 MiB starting 4 KiB past a 2 MiB boundary", runtime_code(2 * GiB + 4 * KiB, 512), V + 68 * KiB,
         V + 2 * MiB + 128 * KiB},
        {"extent of 2 MiB only with its offset in the granule", runtime_code(2 * GiB + 4 * KiB, 511), V + 68 * KiB,
         V + 2 * MiB + 64 * KiB},
        {"4 KiB past a 64 KiB boundary", runtime_data(2 * GiB + 64 * KiB + 4 * KiB, 1), V + 68 * KiB, V + 128 * KiB},
        {"on a 64 KiB boundary", runtime_data(2 * GiB + 64 * KiB, 1), V + 64 * KiB, V + 128 * KiB},
        {"12 KiB past a 64 KiB boundary, 61 pages", runtime_data(2 * GiB + 12 * KiB, 61), V + 76 * KiB,
         V + 320 * KiB},
    };
    ASSERT_NO_FATAL_FAILURE(reserve_room(3));
    for (const alignment_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The lead-in leaves the cursor at V + 4 KiB, aligned to neither boundary.
        descriptor_list map({runtime_code(1 * GiB, 1), c.tested, runtime_data(5 * GiB, 1)});
        // The same buffer serves all cases, because each run writes its copies from slot 0 again.
        build(map);
        ASSERT_EQ(count, 3);
        EXPECT_EQ(map.at(0).VirtualStart, V);
        EXPECT_EQ(map.at(1).VirtualStart, c.virtual_start);
        EXPECT_EQ(map.at(2).VirtualStart, c.next_virtual_start);
    }
}

TEST_F(RuntimeMapTest, FirstRegionGetsTheVirtualBasePlusItsGranuleOffset) {
    ASSERT_NO_FATAL_FAILURE(reserve_room(2));
    // The physical start is 0x7000 past a 64 KiB boundary. Only that offset is kept, because the
    // offset within a 64 KiB granule has to be the same in the virtual address.
    descriptor_list map({conventional(1 * GiB, 16), runtime_data(3 * GiB + 2 * MiB + 0x7000, 3)});
    build(map);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(map.at(1).VirtualStart, V + 0x7000);
    EXPECT_EQ(read_descriptor(buffer_slot(0)).VirtualStart, V + 0x7000);
    EXPECT_EQ(read_descriptor(buffer_slot(0)).PhysicalStart, 3 * GiB + 2 * MiB + 0x7000);
}

TEST_F(RuntimeMapTest, MapWithoutRuntimeRegionsChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(reserve_room(3));
    descriptor_list map({conventional(1 * GiB, 16), {EfiBootServicesData, 2 * GiB, 4, EFI_MEMORY_WB},
                         {EfiACPIMemoryNVS, 3 * GiB, 1, EFI_MEMORY_WB}});
    const std::vector<uint8_t> before = map.bytes();
    build(map);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(map.bytes(), before);
    EXPECT_EQ(buffer_contents(), fresh);
}

TEST_F(RuntimeMapTest, VirtualMapDisabledGivesPhysicalAddressesAndCopiesNothing) {
    ASSERT_NO_FATAL_FAILURE(reserve_room(4));
    // There is room for all the descriptors, so the flag alone decides that nothing is copied.
    virtual_map_disabled = 1;
    descriptor_list map({runtime_code(2 * GiB, 512), conventional(1 * GiB, 16), runtime_data(2 * GiB + 68 * KiB, 1),
                         runtime_data(3 * GiB, 1024)});
    const descriptor_list before = map;
    build(map);
    expect_identity_and_nothing_copied(before, map);
}

TEST_F(RuntimeMapTest, EmptyMapOnlyResetsTheCount) {
    ASSERT_NO_FATAL_FAILURE(reserve_room(1));
    descriptor_list map({runtime_code(2 * GiB, 1)});
    const std::vector<uint8_t> before = map.bytes();
    // Starts from a value that is neither 0 nor the initial -1, so the 0 expected below must have
    // been written by this run.
    count = 7;
    // The size is 0 although a runtime region lies at the pointer, so the size and not the
    // contents must end the walk.
    efi_build_runtime_map(map.first(), 0, sim_stride, runtime_map, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(map.bytes(), before);
    EXPECT_EQ(buffer_contents(), fresh);
}

TEST_F(RuntimeMapTest, EveryRunStartsAgainFromTheVirtualBase) {
    ASSERT_NO_FATAL_FAILURE(reserve_room(3));
    descriptor_list first({runtime_code(2 * GiB, 1), runtime_code(2 * GiB + 1 * MiB, 1), runtime_code(3 * GiB, 1)});
    build(first);
    ASSERT_EQ(count, 3);
    // The second run sees other regions; its copies replace the first run's.
    descriptor_list second({runtime_data(4 * GiB + 0x2000, 2), runtime_data(5 * GiB, 512)});
    // The first region ends at V + 0x4000; the second is 2 MiB on a 2 MiB boundary and so goes up
    // to V + 2 MiB. A cursor left over from the first run would place both higher.
    build(second);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(second.at(0).VirtualStart, V + 0x2000);
    EXPECT_EQ(second.at(1).VirtualStart, V + 2 * MiB);
    EXPECT_EQ(bytes_at(buffer_slot(0), sim_stride), bytes_at(second.slot(0), sim_stride));
    EXPECT_EQ(bytes_at(buffer_slot(1), sim_stride), bytes_at(second.slot(1), sim_stride));
    // The same map again gives the same addresses.
    descriptor_list again = second;
    build(again);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(again.bytes(), second.bytes());
}

TEST_F(RuntimeMapTest, RuntimeRegionsThatWouldNotFitKeepTheirPhysicalAddresses) {
    struct room_case {
        size_t room_descriptors;
        size_t runtime_regions;
        size_t other_regions;
        bool fits;
    };
    // Only runtime regions take up room: three of them fit in three slots even with five others in
    // the map. One runtime region too many drops the whole virtual map, not just the surplus.
    const room_case cases[] = {
        {3, 3, 0, true},
        {3, 3, 5, true},
        {3, 4, 0, false},
        {1, 2, 6, false},
        {2, 8, 0, false},
    };
    for (const room_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "room " << c.room_descriptors << ", runtime " << c.runtime_regions);
        ASSERT_NO_FATAL_FAILURE(reserve_room(c.room_descriptors));
        // A case that does not fit leaves this at 1. Without the reset the cases after it would
        // get physical addresses whatever their room, and would pass without testing it.
        virtual_map_disabled = 0;
        std::vector<region> regions;
        for (size_t i = 0; i < c.other_regions; i++) regions.push_back(conventional((20 + i) * GiB, 1));
        for (size_t i = 0; i < c.runtime_regions; i++) regions.push_back(runtime_data((2 + i) * GiB + 0x1000, 1));
        descriptor_list map(regions);
        const descriptor_list before = map;
        build(map);
        if (c.fits) {
            EXPECT_EQ(count, int32_t(c.runtime_regions));
            // Each region is one page at offset 0x1000 in its granule, so each uses up one
            // granule: V + 0x1000, V + 0x11000, V + 0x21000.
            for (size_t i = 0; i < c.runtime_regions; i++)
                EXPECT_EQ(map.at(c.other_regions + i).VirtualStart, V + i * 64 * KiB + 0x1000);
        } else {
            // The pool block is exactly the room: a copy past it would be caught here.
            expect_identity_and_nothing_copied(before, map);
        }
        // Without a complete runtime map the runtime services get none.
        EXPECT_EQ(virtual_map_disabled, c.fits ? 0 : 1);
    }
}

TEST_F(RuntimeMapTest, BufferNotReservedHereIsNeverWritten) {
    ASSERT_NO_FATAL_FAILURE(reserve_room(4));
    // Large enough for both regions, so a lack of space cannot be why nothing is copied. The
    // pointer is refused because it is not the reserved buffer, and the map gets physical
    // addresses instead.
    std::vector<uint8_t> elsewhere(4 * sim_stride, 0xCC);
    descriptor_list map({runtime_code(2 * GiB, 1), runtime_code(3 * GiB, 1)});
    efi_build_runtime_map(map.first(), map.size(), map.stride(),
                          reinterpret_cast<efi_memory_descriptor*>(elsewhere.data()), &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(elsewhere, std::vector<uint8_t>(4 * sim_stride, 0xCC));
    EXPECT_EQ(map.at(0).VirtualStart, 2 * GiB);
    EXPECT_EQ(map.at(1).VirtualStart, 3 * GiB);
}

TEST_F(RuntimeMapTest, StrideShorterThanADescriptorTouchesNothing) {
    ASSERT_NO_FATAL_FAILURE(reserve_room(2));
    descriptor_list map({runtime_code(2 * GiB, 1), runtime_code(3 * GiB, 1)});
    const std::vector<uint8_t> before = map.bytes();
    // Tries 0, which would never advance through the map, then 8 and 32, which are too short for
    // the 40 bytes of a descriptor. The map itself keeps its 48-byte layout; only the stride
    // passed to the call is wrong.
    for (uint64_t stride : {uint64_t(0), uint64_t(8), uint64_t(sizeof(efi_memory_descriptor) - 8)}) {
        SCOPED_TRACE(stride);
        count = 7;
        efi_build_runtime_map(map.first(), map.size(), stride, runtime_map, &count);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(map.bytes(), before);
        EXPECT_EQ(buffer_contents(), fresh);
    }
}

TEST_F(RuntimeMapTest, FirmwareStrideLargerThanADescriptorIsKept) {
    ASSERT_NO_FATAL_FAILURE(reserve_room(4));  // 192 bytes: two descriptors of 96
    descriptor_list map({conventional(1 * GiB, 1), runtime_code(2 * GiB, 1), runtime_data(3 * GiB, 1)}, 96);
    build(map);
    ASSERT_EQ(count, 2);
    // The second copy starts 96 bytes in, not 48: copies lie at the stride of the map passed in,
    // whatever stride the buffer was sized with.
    EXPECT_EQ(bytes_at(buffer_slot(0), 96), bytes_at(map.slot(1), 96));
    EXPECT_EQ(bytes_at(buffer_slot(0) + 96, 96), bytes_at(map.slot(2), 96));
    EXPECT_EQ(map.at(2).VirtualStart, V + 64 * KiB);
}

// The firmware's stride need not be a multiple of 8: descriptors then lie unaligned, in the
// map and in the copies.
TEST_F(RuntimeMapTest, AnyStrideIsReadAndCopiedWhole) {
    ASSERT_NO_FATAL_FAILURE(reserve_room(4));  // 192 bytes: room for three copies of up to 64
    // From one byte more than a descriptor up to 63, for which three copies take 189 of the 192
    // bytes.
    for (uint64_t stride : {41, 44, 52, 57, 63}) {
        SCOPED_TRACE(stride);
        descriptor_list map({conventional(1 * GiB, 1), runtime_code(2 * GiB, 1), conventional(2 * GiB + 1 * MiB, 4),
                             runtime_data(3 * GiB, 512), runtime_code(4 * GiB + 4 * KiB, 1)},
                            stride);
        const descriptor_list before = map;
        // The buffer still holds the copies from the previous stride. Every stride here writes
        // more bytes than the one before, so the area past the new copies still has its first
        // contents.
        efi_build_runtime_map(map.first(), map.size(), stride, runtime_map, &count);
        ASSERT_EQ(count, 3);
        // The first page ends at V + 4 KiB, and the 2 MiB region moves up to V + 2 MiB. It ends at
        // V + 4 MiB, where the last page adds its 4 KiB offset.
        const uint64_t expected[] = {V, V + 2 * MiB, V + 4 * MiB + 4 * KiB};
        const size_t runtime[] = {1, 3, 4};
        for (size_t k = 0; k < 3; k++) {
            SCOPED_TRACE(k);
            efi_memory_descriptor d = map.at(runtime[k]);
            EXPECT_EQ(d.VirtualStart, expected[k]);
            EXPECT_EQ(d.PhysicalStart, before.at(runtime[k]).PhysicalStart);
            EXPECT_EQ(d.Attribute, before.at(runtime[k]).Attribute);
            EXPECT_EQ(bytes_at(buffer_slot(0) + k * stride, stride),
                      bytes_at(map.slot(runtime[k]), stride));
        }
        for (size_t other : {0, 2}) EXPECT_EQ(bytes_at(map.slot(other), stride), bytes_at(before.slot(other), stride));
        // Nothing past the three copies.
        EXPECT_EQ(bytes_at(buffer_slot(0) + 3 * stride, room - 3 * stride),
                  std::vector<uint8_t>(fresh.begin() + long(3 * stride), fresh.end()));
    }
}

TEST_F(RuntimeMapTest, TrailingFragmentShorterThanTheStrideIsNoDescriptor) {
    ASSERT_NO_FATAL_FAILURE(reserve_room(3));
    descriptor_list map({runtime_code(2 * GiB, 1), runtime_code(3 * GiB, 1), runtime_code(4 * GiB, 1)});
    const descriptor_list before = map;
    // The size ends 24 bytes into the third descriptor, before its Attribute.
    efi_build_runtime_map(map.first(), 2 * sim_stride + 24, sim_stride, runtime_map, &count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(bytes_at(map.slot(2), sim_stride), bytes_at(before.slot(2), sim_stride));
}

// --- the runtime-map buffer ---

class RuntimeMapBufferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fw.memory.clear_map();
        for (uint64_t i = 0; i < 7; i++) fw.memory.add_region(EfiConventionalMemory, (i + 1) * GiB, 1);
        // Differs from the 48 bytes the other tests rely on, so the size and version reported
        // below can only have come from the firmware.
        fw.memory.descriptor_size = 64;
        fw.memory.descriptor_version = 3;
        fw.forget_calls();
        // Pool checks count from here, so what was allocated earlier is not taken for something
        // the call under test left behind.
        fw.mark_baseline();
    }

    // A marker that is only compared, never read through. It shows whether a failed call stored
    // anything in the caller's pointer.
    efi_memory_descriptor* const untouched = reinterpret_cast<efi_memory_descriptor*>(uintptr_t(0xDEADBEEF000));
    sim::firmware fw;
};

TEST_F(RuntimeMapBufferTest, SizedExactlyToTheWholeMap) {
    efi_memory_descriptor* buffer = untouched;
    uint64_t descriptor_size = 0;
    uint32_t version = 0;
    ASSERT_EQ(efi_alloc_runtime_map_buffer(&buffer, &descriptor_size, &version), EFI_SUCCESS);

    EXPECT_EQ(fw.sequence(), (std::vector<std::string>{"GetMemoryMap", "AllocatePool"}));
    const sim::call_record& sizing = fw.nth(sim::svc::GetMemoryMap, 1);
    // The sizing call passes size 0 and no buffer, so the firmware can only report how much it
    // needs. Descriptor size and version go straight into the caller's variables, as the next
    // arguments show.
    EXPECT_EQ(sizing.inputs, std::vector<uint64_t>{0});
    EXPECT_EQ(sizing.arg(1), 0u);
    EXPECT_EQ(sizing.arg(3), sim::as_argument(&descriptor_size));
    EXPECT_EQ(sizing.arg(4), sim::as_argument(&version));
    EXPECT_EQ(descriptor_size, 64u);
    EXPECT_EQ(version, 3u);

    const sim::call_record& allocate = fw.nth(sim::svc::AllocatePool, 1);
    EXPECT_EQ(allocate.arg(0), uint64_t(EfiLoaderData));
    // Seven descriptors of 64 bytes make 448, with nothing added. A runtime map is a subset of the
    // whole map, so this is enough as long as the map does not grow.
    EXPECT_EQ(allocate.arg(1), 7u * 64u);
    EXPECT_EQ(allocate.outputs, std::vector<uint64_t>{sim::as_argument(buffer)});
    ASSERT_EQ(fw.pools_left().size(), 1u);
    EXPECT_EQ(fw.pools_left()[0].size, 7u * 64u);
    EXPECT_EQ(fw.boot_services().FreePool(buffer), EFI_SUCCESS);
}

TEST_F(RuntimeMapBufferTest, FailuresTakeNothing) {
    struct failure_case {
        const char* what;
        sim::service failing;
        efi_status answer;
        efi_status status;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> both = {"GetMemoryMap", "AllocatePool"};
    // A call with size 0 should answer EFI_BUFFER_TOO_SMALL. Any other answer tried here, success
    // included, becomes EFI_LOAD_ERROR and stops before the allocation, whereas an allocation
    // failure is passed on unchanged.
    const failure_case cases[] = {
        {"sizing call succeeds", sim::svc::GetMemoryMap, EFI_SUCCESS, EFI_LOAD_ERROR, {"GetMemoryMap"}},
        {"sizing call rejected", sim::svc::GetMemoryMap, EFI_INVALID_PARAMETER, EFI_LOAD_ERROR, {"GetMemoryMap"}},
        {"sizing call fails", sim::svc::GetMemoryMap, EFI_DEVICE_ERROR, EFI_LOAD_ERROR, {"GetMemoryMap"}},
        {"no pool left", sim::svc::AllocatePool, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, both},
        {"pool refused", sim::svc::AllocatePool, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, both},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The failure below is set for the first call of the service, so the calls of earlier
        // cases must be forgotten first. The comparison of the call sequence needs it too.
        fw.forget_calls();
        fw.fail(c.failing, 1, c.answer);
        efi_memory_descriptor* buffer = untouched;
        uint64_t descriptor_size = 0;
        uint32_t version = 0;
        EXPECT_EQ(efi_alloc_runtime_map_buffer(&buffer, &descriptor_size, &version), c.status);
        EXPECT_EQ(buffer, untouched);
        EXPECT_EQ(fw.sequence(), c.calls);
        EXPECT_EQ(fw.leak_report(), "");
    }
}

// --- leaving boot services ---

// What the exit callback saw on each run. The callback builds the runtime map as the
// device-tree step's does, and copies and fills in whatever state boot services are in.
struct exit_probe {
    struct run {
        void* context;
        memory_map_record* map;
        uint64_t map_size;
        uint64_t map_key;
        bool boot_services;
        uint64_t firmware_copies;
        bool fill_worked;
    };
    // The buffer from reserve_runtime_map. It has to be set before the exit starts, since the
    // callback passes it on without checking it.
    efi_memory_descriptor* runtime_map = nullptr;
    int32_t count = -1;
    // The nth run answers answers[n - 1], EFI_SUCCESS past the end.
    std::vector<efi_status> answers;
    std::vector<run> runs;
};

// Points to a probe owned by the running test and is null between tests. The callback uses this
// instead of its context argument, so the context can be recorded and checked like any other
// value.
exit_probe* live_probe = nullptr;

efi_status probe_callback(memory_map_record* map, void* context) {
    exit_probe& probe = *live_probe;
    sim::firmware& fw = sim::live();
    // Size, key and the state of BootServices are taken before the callback does any work. The
    // CopyMem count is stored as a starting value and turned into a difference below.
    exit_probe::run seen{context, map, map->memory_map_size, map->map_key,
                         firmware_system_table->BootServices != nullptr, fw.count(sim::svc::CopyMem), false};
    efi_build_runtime_map(memory_map_descriptors(map), map->memory_map_size, map->descriptor_size, probe.runtime_map,
                          &probe.count);
    // Taken before the fill, so it counts only what building the runtime map asked of the
    // firmware.
    seen.firmware_copies = fw.count(sim::svc::CopyMem) - seen.firmware_copies;
    uint8_t scratch[24];
    std::memset(scratch, 0, sizeof scratch);
    efi_fill_bytes(scratch, 0x5A, sizeof scratch);
    // Looks at both ends of the array, so a fill that stops short is noticed.
    seen.fill_worked = scratch[0] == 0x5A && scratch[sizeof scratch - 1] == 0x5A;
    probe.runs.push_back(seen);
    size_t n = probe.runs.size();
    // The run was stored just before, so n starts at 1. With no answers set, every run succeeds.
    return n <= probe.answers.size() ? probe.answers[n - 1] : EFI_SUCCESS;
}

// Two runtime regions among the others; room for four descriptors in the runtime map.
void shape_exit_map(sim::firmware& fw, exit_probe& probe) {
    // Must come first, because reserving the buffer clears the sim's map. The regions below are
    // the ones the exit then sees.
    probe.runtime_map = reserve_runtime_map(fw, 4);
    fw.memory.clear_map();
    fw.memory.add_region(EfiConventionalMemory, 1 * GiB, 0x4000);
    fw.memory.add_region(EfiRuntimeServicesCode, 2 * GiB, 16, runtime_wb);
    fw.memory.add_region(EfiBootServicesData, 2 * GiB + 1 * MiB, 8);
    // Four regions with the runtime ones at index 1 and 3. The first takes V to V + 64 KiB, so
    // this one gets V + 64 KiB + 0x3000.
    fw.memory.add_region(EfiRuntimeServicesData, 3 * GiB + 0x3000, 4, runtime_wb);
    fw.forget_calls();
    // The runtime-map buffer was allocated before this point, so the pool checks see only what the
    // exit itself takes.
    fw.mark_baseline();
}

// The services the exit itself called, without the callback's copies and fills.
std::vector<std::string> exit_sequence(const sim::firmware& fw) {
    std::vector<std::string> names;
    for (const std::string& name : fw.sequence())
        if (name != "CopyMem" && name != "SetMem") names.push_back(name);
    return names;
}

// The calls after the first ExitBootServices.
std::vector<std::string> after_first_exit(const sim::firmware& fw) {
    std::vector<std::string> names = exit_sequence(fw);
    for (size_t i = 0; i < names.size(); i++)
        if (names[i] == "ExitBootServices") return std::vector<std::string>(names.begin() + i + 1, names.end());
    return {};
}

// Changes the map, which makes the key stale, right before the nth ExitBootServices (every
// one when nth is 0).
void stale_key_before_exit(sim::firmware& fw, uint64_t nth, std::function<void()> change) {
    // The hook outlives this function and so holds nth and change by value. Whatever change itself
    // refers to must still exist when the exit runs.
    fw.before(sim::svc::ExitBootServices, [nth, change](const sim::call_record& call) {
        if (nth == 0 || call.ordinal == nth) change();
    });
}

class ExitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        live_probe = &probe;
        // Needs live firmware and has to finish before leave(), since it both fills in the probe's
        // buffer and resets the call log.
        shape_exit_map(fw, probe);
    }
    void TearDown() override { live_probe = nullptr; }

    efi_status leave() { return efi_leave_boot_services(fw.image_handle(), &probe, probe_callback); }

    efi_memory_descriptor runtime_slot(size_t i) const {
        return read_descriptor(reinterpret_cast<const uint8_t*>(probe.runtime_map) + i * sim_stride);
    }

    // Looks the record up the way a kernel would, through the configuration table. It is null when
    // the table was never installed or has been removed.
    memory_map_record* installed_map() const {
        return static_cast<memory_map_record*>(fw.tables.find(final_memory_map_table_guid));
    }

    sim::firmware fw;
    exit_probe probe;
};

TEST_F(ExitTest, ExitsOnTheFirstAttemptWithTheInstalledMap) {
    ASSERT_EQ(leave(), EFI_SUCCESS);

    // The first GetMemoryMap asks for the size and the second fills the record. Allocating and
    // installing can change the memory map, so both come before the fill; otherwise the key would
    // be stale by the time it is used.
    EXPECT_EQ(exit_sequence(fw), (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                                           "GetMemoryMap", "ExitBootServices"}));
    ASSERT_EQ(probe.runs.size(), 1u);
    const exit_probe::run& run = probe.runs[0];
    EXPECT_EQ(run.context, &probe);
    ASSERT_NE(installed_map(), nullptr);
    EXPECT_EQ(run.map, installed_map());
    EXPECT_EQ(run.map_size, 4u * sim_stride);
    EXPECT_TRUE(run.boot_services);

    const sim::call_record& exit = fw.nth(sim::svc::ExitBootServices, 1);
    EXPECT_EQ(exit.arg(0), sim::as_argument(fw.image_handle()));
    // The key the firmware got is the one the callback saw, so the map was not read again between
    // the callback and the exit.
    EXPECT_EQ(exit.arg(1), run.map_key);
    EXPECT_TRUE(fw.exited());
    EXPECT_EQ(firmware_system_table->BootServices, nullptr);

    // The kernel finds the runtime addresses in the installed record.
    ASSERT_EQ(probe.count, 2);
    // The position is a byte offset into the descriptor area, so one stride leads to the second
    // descriptor.
    EXPECT_EQ(load_memory_descriptor(memory_map_descriptor_at(run.map, 1 * sim_stride)).VirtualStart, V);
    EXPECT_EQ(load_memory_descriptor(memory_map_descriptor_at(run.map, 3 * sim_stride)).VirtualStart, V + 64 * KiB + 0x3000);
    EXPECT_EQ(runtime_slot(0).PhysicalStart, 2 * GiB);
    EXPECT_EQ(runtime_slot(1).VirtualStart, V + 64 * KiB + 0x3000);

    // Only the installed record is left of what the exit took.
    ASSERT_EQ(fw.pools_left().size(), 1u);
    // This type of memory survives the exit, which lets the kernel still read the record.
    EXPECT_EQ(fw.pools_left()[0].type, EfiACPIReclaimMemory);
    EXPECT_EQ(fw.leak_report(true), "");
    EXPECT_EQ(fw.console.text(), "");
}

TEST_F(ExitTest, StaleKeyRetriesOnceWithTheMapRefreshedInPlace) {
    // A 2 MiB runtime region appears between the first fill and the first attempt.
    stale_key_before_exit(fw, 1, [this] { fw.memory.add_region(EfiRuntimeServicesData, 4 * GiB, 512, runtime_wb); });

    ASSERT_EQ(leave(), EFI_SUCCESS);

    ASSERT_EQ(probe.runs.size(), 2u);
    memory_map_record* map = probe.runs[0].map;
    EXPECT_EQ(probe.runs[1].map, map);
    EXPECT_EQ(probe.runs[1].context, &probe);
    EXPECT_EQ(installed_map(), map);
    EXPECT_EQ(probe.runs[0].map_size, 4u * sim_stride);
    EXPECT_EQ(probe.runs[1].map_size, 5u * sim_stride);
    EXPECT_EQ(map->memory_map_size, 5u * sim_stride);

    // The refresh is offered the record's whole descriptor area, into its own fields.
    const sim::call_record& refresh = fw.nth(sim::svc::GetMemoryMap, 3);
    // Call 3 is the refresh, after the sizing call and the first fill. GetMemoryMap takes the
    // buffer size from the same field it writes the map size to, so the field must be set back to
    // the capacity first. Left at 192 bytes from the first fill, it would be too small for the 240
    // the grown map needs.
    EXPECT_EQ(refresh.inputs, std::vector<uint64_t>{map->buffer_capacity});
    // The record needs spare space from the start, because after a failed attempt nothing may be
    // allocated to make it larger.
    EXPECT_GT(map->buffer_capacity, probe.runs[0].map_size);
    EXPECT_EQ(refresh.args, (std::vector<uint64_t>{sim::as_argument(&map->memory_map_size),
                                                    sim::as_argument(memory_map_descriptors(map)),
                                                    sim::as_argument(&map->map_key),
                                                    sim::as_argument(&map->descriptor_size),
                                                    sim::as_argument(&map->descriptor_version)}));

    // Once ExitBootServices has been called, UEFI permits only the memory map to be read before
    // trying again, so no other service may appear here.
    EXPECT_EQ(after_first_exit(fw), (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
    EXPECT_EQ(fw.nth(sim::svc::ExitBootServices, 1).status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.nth(sim::svc::ExitBootServices, 1).arg(1), probe.runs[0].map_key);
    EXPECT_EQ(fw.nth(sim::svc::ExitBootServices, 2).arg(1), probe.runs[1].map_key);
    EXPECT_NE(probe.runs[1].map_key, probe.runs[0].map_key);
    EXPECT_TRUE(fw.exited());

    // The runtime map is the second run's, assigned again from the virtual base.
    ASSERT_EQ(probe.count, 3);
    EXPECT_EQ(runtime_slot(0).VirtualStart, V);
    EXPECT_EQ(runtime_slot(1).VirtualStart, V + 64 * KiB + 0x3000);
    EXPECT_EQ(runtime_slot(2).PhysicalStart, 4 * GiB);
    // The first two regions end at V + 64 KiB + 0x7000. The new one is 2 MiB on a 2 MiB boundary
    // and goes up to V + 2 MiB.
    EXPECT_EQ(runtime_slot(2).VirtualStart, V + 2 * MiB);
    EXPECT_EQ(load_memory_descriptor(memory_map_descriptor_at(map, 4 * sim_stride)).VirtualStart, V + 2 * MiB);

    // Nothing was released or removed on the way.
    EXPECT_EQ(fw.count(sim::svc::FreePool), 0u);
    EXPECT_EQ(fw.count(sim::svc::InstallConfigurationTable), 1u);
    EXPECT_EQ(fw.leak_report(true), "");
}

// A firmware that takes boot services down in part on a failed attempt: the system table
// loses its BootServices pointer although the exit did not happen.
efi_status exit_dropping_boot_services(efi_handle image, uint64_t map_key) {
    sim::call_scope call(sim::svc::ExitBootServices, image, map_key);
    return call.run([&] {
        sim::firmware& fw = sim::live();
        efi_status status = fw.exit_boot_services(image, map_key);
        if (status == EFI_INVALID_PARAMETER) fw.system_table()->BootServices = nullptr;
        return status;
    });
}

TEST(ExitRetryStateTest, CopyAndFillWorkBetweenAFailedAttemptAndTheRetry) {
    for (bool table_kept : {true, false}) {
        SCOPED_TRACE(table_kept ? "BootServices kept" : "BootServices dropped");
        sim::firmware fw;
        exit_probe probe;
        live_probe = &probe;
        shape_exit_map(fw, probe);
        // The entry is replaced before the exit starts, so both attempts go through the
        // replacement.
        if (!table_kept) fw.boot_services().ExitBootServices = exit_dropping_boot_services;
        // The first run's copies are wiped, so the second run must make them anew.
        stale_key_before_exit(fw, 1, [&] {
            std::memset(probe.runtime_map, 0, 4 * sim_stride);
            fw.memory.change_map_key();
        });

        EXPECT_EQ(efi_leave_boot_services(fw.image_handle(), &probe, probe_callback), EFI_SUCCESS);

        ASSERT_EQ(probe.runs.size(), 2u);
        EXPECT_TRUE(probe.runs[0].boot_services);
        EXPECT_EQ(probe.runs[0].firmware_copies, 2u);
        // With the pointer dropped, the retry still has to call GetMemoryMap and ExitBootServices,
        // as the sequence below shows. The exit therefore cannot look them up through the system
        // table at that point.
        EXPECT_EQ(probe.runs[1].boot_services, table_kept);
        // Through CopyMem while the firmware still offers it, by plain loops once it does not.
        EXPECT_EQ(probe.runs[1].firmware_copies, table_kept ? 2u : 0u);
        EXPECT_TRUE(probe.runs[1].fill_worked);
        ASSERT_EQ(probe.count, 2);
        memory_map_record* map = probe.runs[1].map;
        for (size_t i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            const uint8_t* slot = reinterpret_cast<const uint8_t*>(probe.runtime_map) + i * sim_stride;
            // The runtime regions are at index 1 and 3 of the map. Since the buffer was wiped
            // after the first run, equal bytes prove that the second run copied them, tails
            // included.
            EXPECT_EQ(bytes_at(slot, sim_stride),
                      bytes_at(memory_map_descriptor_at(map, (2 * i + 1) * sim_stride), sim_stride));
        }
        EXPECT_EQ(after_first_exit(fw), (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
        EXPECT_TRUE(fw.exited());
        live_probe = nullptr;
    }
}

TEST_F(ExitTest, SecondStaleKeyGivesUp) {
    // With 0 the key changes before each attempt, so the refreshed key is as stale as the first
    // one.
    stale_key_before_exit(fw, 0, [this] { fw.memory.change_map_key(); });

    EXPECT_EQ(leave(), EFI_INVALID_PARAMETER);

    EXPECT_EQ(probe.runs.size(), 2u);
    EXPECT_EQ(fw.count(sim::svc::ExitBootServices), 2u);
    EXPECT_FALSE(fw.exited());
    // The record stays allocated and installed for whoever comes next.
    ASSERT_NE(installed_map(), nullptr);
    // Once an exit has been attempted the record can no longer be released, so it has to stay
    // valid where the table points.
    EXPECT_EQ(installed_map(), probe.runs[0].map);
    EXPECT_NE(fw.memory.find_pool(installed_map()), nullptr);
    EXPECT_EQ(fw.count(sim::svc::FreePool), 0u);
    EXPECT_EQ(fw.leak_report(true), "");
    EXPECT_EQ(fw.console.text(), "");
}

TEST_F(ExitTest, FailedFirstCallbackRemovesTheTableBeforeReleasingTheRecord) {
    probe.answers = {EFI_ABORTED};

    EXPECT_EQ(leave(), EFI_ABORTED);

    ASSERT_EQ(probe.runs.size(), 1u);
    memory_map_record* map = probe.runs[0].map;
    // No exit was attempted, so the services for undoing still work. Removing the table comes
    // first, or it would point at released memory for a moment.
    EXPECT_EQ(exit_sequence(fw), (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                                           "GetMemoryMap", "InstallConfigurationTable", "FreePool"}));
    const sim::call_record& removal = fw.nth(sim::svc::InstallConfigurationTable, 2);
    efi_guid removed_guid;
    // Guards the copy below: the log holds the GUID as 64-bit words, and at least two are needed
    // for its 16 bytes.
    ASSERT_GE(removal.inputs.size() * sizeof(uint64_t), sizeof removed_guid);
    std::memcpy(&removed_guid, removal.inputs.data(), sizeof removed_guid);
    EXPECT_TRUE(efi_guid_equal(removed_guid, final_memory_map_table_guid));
    // Installing a null pointer for a GUID removes its table.
    EXPECT_EQ(removal.arg(1), 0u);
    EXPECT_EQ(fw.nth(sim::svc::FreePool, 1).arg(0), sim::as_argument(map));
    EXPECT_EQ(installed_map(), nullptr);
    EXPECT_EQ(fw.leak_report(), "");
}

// Every way the exit can fail, and what it leaves behind.
TEST(ExitFailureTest, EachFailureReturnsItsStatusAndLeavesWhatItShould) {
    // The first ExitBootServices divides the cases. Failures before it undo the table and the
    // record; failures from it on leave both in place, whichever step fails.
    struct failure_case {
        const char* what;
        std::function<void(sim::firmware&, exit_probe&)> arrange;
        efi_status status;
        size_t callback_runs;
        uint64_t exit_calls;
        // The final map stays allocated and installed; else nothing is left at all.
        bool map_stays;
    };
    // Makes only the first attempt fail with a stale key, which leads the cases that use it into
    // the retry.
    auto stale_once = [](sim::firmware& fw) { stale_key_before_exit(fw, 1, [&fw] { fw.memory.change_map_key(); }); };
    // GetMemoryMap calls are numbered 1 for sizing, 2 for the first fill and 3 for the refresh. A
    // first exit that fails for a reason other than the key is not retried: the callback ran once
    // and the exit was called once.
    const failure_case cases[] = {
        {"map probe answers success",
         [](sim::firmware& fw, exit_probe&) { fw.fail(sim::svc::GetMemoryMap, 1, EFI_SUCCESS); }, EFI_LOAD_ERROR, 0,
         0, false},
        {"map record cannot be allocated",
         [](sim::firmware& fw, exit_probe&) { fw.fail(sim::svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, 0, 0, false},
        {"map cannot be installed",
         [](sim::firmware& fw, exit_probe&) { fw.fail(sim::svc::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES, 0, 0, false},
        {"map read fails",
         [](sim::firmware& fw, exit_probe&) { fw.fail(sim::svc::GetMemoryMap, 2, EFI_BUFFER_TOO_SMALL); },
         EFI_BUFFER_TOO_SMALL, 0, 0, false},
        {"first callback run fails", [](sim::firmware&, exit_probe& probe) { probe.answers = {EFI_LOAD_ERROR}; },
         EFI_LOAD_ERROR, 1, 0, false},
        {"first exit fails otherwise",
         [](sim::firmware& fw, exit_probe&) { fw.fail(sim::svc::ExitBootServices, 1, EFI_DEVICE_ERROR); },
         EFI_DEVICE_ERROR, 1, 1, true},
        {"refreshing read fails",
         [&](sim::firmware& fw, exit_probe&) {
             stale_once(fw);
             fw.fail(sim::svc::GetMemoryMap, 3, EFI_BUFFER_TOO_SMALL);
         },
         EFI_BUFFER_TOO_SMALL, 1, 1, true},
        {"callback fails on the retry",
         [&](sim::firmware& fw, exit_probe& probe) {
             stale_once(fw);
             probe.answers = {EFI_SUCCESS, EFI_LOAD_ERROR};
         },
         EFI_LOAD_ERROR, 2, 1, true},
        {"second exit fails otherwise",
         [&](sim::firmware& fw, exit_probe&) {
             stale_once(fw);
             fw.fail(sim::svc::ExitBootServices, 2, EFI_DEVICE_ERROR);
         },
         EFI_DEVICE_ERROR, 2, 2, true},
        {"both keys stale",
         [](sim::firmware& fw, exit_probe&) { stale_key_before_exit(fw, 0, [&fw] { fw.memory.change_map_key(); }); },
         EFI_INVALID_PARAMETER, 2, 2, true},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::firmware fw;
        exit_probe probe;
        live_probe = &probe;
        shape_exit_map(fw, probe);
        // Runs after shape_exit_map, which calls GetMemoryMap and AllocatePool itself and then
        // resets the log. Arranged earlier, a failure set for call 1 would hit the reservation
        // instead of the exit.
        c.arrange(fw, probe);

        EXPECT_EQ(efi_leave_boot_services(fw.image_handle(), &probe, probe_callback), c.status);

        EXPECT_EQ(probe.runs.size(), c.callback_runs);
        EXPECT_EQ(fw.count(sim::svc::ExitBootServices), c.exit_calls);
        EXPECT_FALSE(fw.exited());
        void* installed = fw.tables.find(final_memory_map_table_guid);
        if (c.map_stays) {
            // Protects the access to the first run below, which would read past the end if the
            // callback never ran.
            ASSERT_FALSE(probe.runs.empty());
            EXPECT_EQ(installed, probe.runs[0].map);
            EXPECT_EQ(fw.pools_left().size(), 1u);
            // The record is still allocated here, yet the report must be empty when called with
            // true; where nothing may remain, the call without it is used.
            EXPECT_EQ(fw.leak_report(true), "");
            // From the first attempt on, nothing is released.
            EXPECT_EQ(fw.count(sim::svc::FreePool), 0u);
        } else {
            EXPECT_EQ(installed, nullptr);
            EXPECT_EQ(fw.leak_report(), "");
        }
        EXPECT_EQ(fw.console.text(), "");
        live_probe = nullptr;
    }
}

// Every stride from 0 to 64 with ragged ends, and sizes past the room, in the first read or
// only in the retry's: the map's bytes end where the record ends, so the runtime-map build
// cannot walk past them unseen. A usable map exits as a well-formed one; any other is a
// failed read, before the callback sees it.
TEST(ExitMapAnswerTest, MapNoWalkCanUseNeverReachesTheCallback) {
    for (const sim::map_answer_case& c : sim::map_answer_cases()) {
        for (bool on_retry : {false, true}) {
            SCOPED_TRACE(c.label + (on_retry ? ", on the retry" : ""));
            sim::firmware fw;
            exit_probe probe;
            live_probe = &probe;
            shape_exit_map(fw, probe);
            if (on_retry) {
                fw.memory.descriptor_size = c.layout_stride;
                stale_key_before_exit(fw, 1, [&] {
                    fw.memory.change_map_key();
                    fw.memory.answer_fault = c.fault;
                });
            } else {
                fw.memory.use(c);
            }
            const size_t runs = on_retry ? 2 : 1;

            efi_status status = efi_leave_boot_services(fw.image_handle(), &probe, probe_callback);

            memory_map_record* installed = static_cast<memory_map_record*>(fw.tables.find(final_memory_map_table_guid));
            if (!c.usable) {
                EXPECT_EQ(status, EFI_LOAD_ERROR);
                EXPECT_EQ(probe.runs.size(), runs - 1);
                EXPECT_EQ(fw.count(sim::svc::ExitBootServices), runs - 1);
                EXPECT_FALSE(fw.exited());
                if (on_retry) {
                    // The record stays installed, and claims no byte past itself.
                    ASSERT_EQ(installed, probe.runs[0].map);
                    EXPECT_EQ(installed->memory_map_size, 0u);
                    EXPECT_EQ(fw.count(sim::svc::FreePool), 0u);
                    EXPECT_EQ(fw.leak_report(true), "");
                } else {
                    EXPECT_EQ(installed, nullptr);
                    EXPECT_EQ(fw.leak_report(), "");
                }
                live_probe = nullptr;
                continue;
            }
            ASSERT_EQ(status, EFI_SUCCESS);
            ASSERT_EQ(probe.runs.size(), runs);
            ASSERT_EQ(installed, probe.runs[0].map);
            EXPECT_EQ(probe.runs.back().map_size, installed->memory_map_size);
            EXPECT_EQ(installed->memory_map_size, fw.memory.regions().size() * c.layout_stride + c.fault.tail);
            // The two runtime regions, and nothing of the ragged end.
            ASSERT_EQ(probe.count, 2);
            EXPECT_EQ(load_memory_descriptor(memory_map_descriptor_at(installed, 1 * c.layout_stride)).VirtualStart, V);
            EXPECT_EQ(load_memory_descriptor(memory_map_descriptor_at(installed, 3 * c.layout_stride)).VirtualStart,
                      V + 64 * KiB + 0x3000);
            EXPECT_TRUE(fw.exited());
            live_probe = nullptr;
        }
    }
}

}  // namespace
