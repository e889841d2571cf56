/*
 * Checks two page placement routines and a random byte routine against a simulated firmware. A
 * placement test shapes the simulated memory map, calls a routine, then compares the status, the
 * returned address and the recorded firmware calls, and looks for leaked pages and pool. One
 * placement routine scales a 32-bit random value to one of the slots it counted; the other takes
 * the first place that fits in map order. The call helpers forget earlier calls first, so counts
 * and ordinals refer to the call under test. Maps that the simulation cannot shape come from a
 * scripted GetMemoryMap that replaces the simulated one.
 */
#include "memory/placement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/options.h"
#include "memory/memory.h"
#include "memory/random.h"
#include "tests/sim/rng_model.h"
#include "tests/sim/sim.h"

namespace {

constexpr uint64_t KiB = 1ull << 10;
constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
// The last byte address below 2^48, not the first one beyond it: max is inclusive throughout these
// tests.
constexpr uint64_t ceiling = 0xFFFFFFFFFFFF;
// Preset for the output address, to show whether a routine wrote it. It is page aligned but not 64
// KiB aligned, so no slot in these tests can equal it.
constexpr efi_physical_address untouched = 0xDEADBEEF000;
// Marks a table row that expects no placement. All ones is not aligned, so it cannot collide with
// a real expected address.
constexpr efi_physical_address no_slot = ~0ull;
constexpr uint64_t reliable = EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE;

// The smallest random value that selects slot t of n.
constexpr uint32_t value_for(uint64_t n, uint64_t t) { return uint32_t(((t << 32) + n - 1) / n); }

// One map entry in bytes. The size should be a multiple of the page size, because shape divides it
// into pages and drops a remainder.
struct region {
    uint32_t type;
    efi_physical_address base;
    uint64_t bytes;
    uint64_t attribute;
};

region conventional(efi_physical_address base, uint64_t bytes, uint64_t attribute = EFI_MEMORY_WB) {
    return {EfiConventionalMemory, base, bytes, attribute};
}

// 256 MiB at 1 GiB: 3,841 slots for 16 MiB with 64 KiB alignment.
const region big = conventional(1 * GiB, 256 * MiB);
// 32 MiB of more reliable memory at 2 GiB: 257 such slots.
const region reliable_32 = conventional(2 * GiB, 32 * MiB, reliable);

class PlacementTest : public ::testing::Test {
  protected:
    // Regions need no host memory: the routines only hand their addresses to the firmware.
    void shape(const std::vector<region>& regions) {
        // Clearing first leaves the listed regions as the whole map, in the listed order. Many
        // expected addresses depend on that order.
        fw.memory.clear_map();
        for (const region& r : regions) fw.memory.add_region(r.type, r.base, r.bytes / EFI_PAGE_SIZE, r.attribute);
    }

    // The entry's arguments unless told otherwise.
    efi_status place(uint64_t size, uint64_t alignment, uint32_t random, uint64_t min = 0, uint64_t max = ceiling,
                     efi_memory_type type = EfiLoaderCode) {
        // Forgetting the calls makes the counts and ordinals read afterwards belong to this call
        // alone. Resetting placed lets a failure prove that the output was not written.
        fw.forget_calls();
        placed = untouched;
        return efi_alloc_random_slot(size, alignment, &placed, random, type, min, max);
    }

    // Takes no memory type or upper bound, as the routine has neither. Its blocks are expected to
    // be EfiLoaderData.
    efi_status first_fit(uint64_t size, uint64_t alignment, uint64_t min) {
        fw.forget_calls();
        placed = untouched;
        return efi_alloc_first_fit_above(size, alignment, &placed, min);
    }

    // Exactly the block is reserved, where the routine said and with one AllocatePages call;
    // the map copy is gone. Then gives the block back as its owner would.
    void expect_only_block(uint64_t size, efi_memory_type type) {
        // Rounds the size up to 64 KiB, then counts 4 KiB pages: size 1 gives 0x10000 bytes or 16
        // pages, and 16 MiB stays 4,096 pages. Size 0 would wrap to 0 pages, so callers pass a
        // size above zero.
        uint64_t pages = (((size - 1) | 0xFFFF) + 1) / EFI_PAGE_SIZE;
        std::vector<sim::page_block> left = fw.pages_left();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].base, placed);
        EXPECT_EQ(left[0].pages, pages);
        EXPECT_EQ(left[0].type, type);
        EXPECT_EQ(fw.pools_left().size(), 0u) << fw.leak_report();
        std::vector<const sim::call_record*> allocations = fw.calls_of(sim::svc::AllocatePages);
        // Must stop here when the list is empty, since back() below needs an element.
        ASSERT_FALSE(allocations.empty());
        // The last call is the one that succeeded; the first fit may have been refused at earlier
        // regions before it.
        const sim::call_record& allocate = *allocations.back();
        EXPECT_EQ(allocate.arg(0), uint64_t(AllocateAddress));
        EXPECT_EQ(allocate.arg(1), uint64_t(type));
        EXPECT_EQ(allocate.arg(2), pages);
        // The address asked for has to be the one reported back, so the routine cannot have let
        // the firmware choose another place.
        EXPECT_EQ(allocate.inputs, std::vector<uint64_t>{placed});
        // Release gets the caller's size, not the page count, so it has to round just as the
        // allocation did. For size 1 it must free all 16 pages, or the leak report below is not
        // empty.
        efi_release_pages(size, placed);
        EXPECT_EQ(fw.leak_report(), "");
    }

    // One table row: the block at `expected`, or, for no_slot, no block and `no_room`.
    void expect_outcome(efi_status status, efi_physical_address expected, efi_status no_room, uint64_t size,
                        efi_memory_type type) {
        // The two routines report a full map differently, so the caller passes the status:
        // EFI_OUT_OF_RESOURCES for a random slot, EFI_NOT_FOUND for the first fit. In both cases
        // the firmware must not even have been asked for pages.
        if (expected == no_slot) {
            EXPECT_EQ(status, no_room);
            EXPECT_EQ(fw.count(sim::svc::AllocatePages), 0u);
            expect_nothing_left();
            return;
        }
        // An assertion, so that a failed placement does not go on to release the preset address.
        ASSERT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(placed, expected);
        EXPECT_EQ(fw.count(sim::svc::AllocatePages), 1u);
        expect_only_block(size, type);
    }

    // A failed call leaves the caller's address as it was and holds neither pages nor pool.
    void expect_nothing_left() {
        EXPECT_EQ(placed, untouched);
        EXPECT_EQ(fw.leak_report(), "");
    }

    // GoogleTest builds a new fixture for each test, so maps, injected failures and hooks do not
    // carry over from one test to the next. Within a test they do, which is why loops shape the
    // map again.
    sim::firmware fw;
    efi_physical_address placed = untouched;
};

struct slot_case {
    const char* what;
    // Order matters: slots are numbered through the regions as listed, not by address. With 4 GiB
    // listed before 1 GiB, value 0 gives 4 GiB and the top value gives the last slot of the 1 GiB
    // region.
    std::vector<region> map;
    uint64_t size;
    // Values below 64 KiB are raised to it. With 4 KiB asked and a region at 1 GiB + 4 KiB, the
    // first slot is 1 GiB + 64 KiB.
    uint64_t alignment;
    // The slot index is random * count / 2^32, rounded down. For 3,841 slots, 0x80000000 gives
    // index 1,920, which is 1,920 * 64 KiB = 120 MiB into the region.
    uint32_t random;
    // Lowest allowed start, rounded up to the alignment: 1 GiB + 1 becomes 1 GiB + 64 KiB. Near
    // 2^64 that rounding would wrap to 0 and open the whole map, so such a value must give no
    // slot.
    uint64_t min;
    // Last byte a block may occupy. A 16 MiB block at 1 GiB ends at 1 GiB + 16 MiB - 1, so that
    // max leaves one slot and one byte less leaves none.
    uint64_t max;
    efi_physical_address expected;
};

// Pins both ends of the slot range and the exact values where the index changes. For 5 slots,
// value_for(5, 1) is 858,993,460: times 5 that is just over 2^32 and gives slot 1, while one less
// gives slot 0.
TEST_F(PlacementTest, RandomValueScalesTheSlotCount) {
    // Address 0 is not handed out, so 32 MiB at 0 holds 256 slots of 16 MiB, from 64 KiB to 16
    // MiB, and not 257. The same rule leaves 2^32 - 1 slots of 64 KiB below 2^48; the top random
    // value then gives index 2^32 - 2, the last one, which needs the product kept in 64 bits. In
    // the 2 + 3 rows, slot 2 is the first slot of the second region.
    const slot_case cases[] = {
        {"3,841 slots, value 0", {big}, 16 * MiB, 64 * KiB, 0, 0, ceiling, 1 * GiB},
        {"3,841 slots, value 0x80000000", {big}, 16 * MiB, 64 * KiB, 0x80000000, 0, ceiling, 1 * GiB + 120 * MiB},
        {"3,841 slots, last ends on the last byte", {big}, 16 * MiB, 64 * KiB, 0xFFFFFFFF, 0, ceiling,
         1 * GiB + 240 * MiB},
        {"3,841 slots, first value of slot 1", {big}, 16 * MiB, 64 * KiB, value_for(3841, 1), 0, ceiling,
         1 * GiB + 64 * KiB},
        {"3,841 slots, last value of slot 0", {big}, 16 * MiB, 64 * KiB, value_for(3841, 1) - 1, 0, ceiling, 1 * GiB},
        {"3,841 slots, last value of slot 3,839", {big}, 16 * MiB, 64 * KiB, value_for(3841, 3840) - 1, 0, ceiling,
         1 * GiB + 240 * MiB - 64 * KiB},
        {"121 slots of 2 MiB, value 0", {big}, 16 * MiB, 2 * MiB, 0, 0, ceiling, 1 * GiB},
        {"121 slots of 2 MiB, value 0xFFFFFFFF", {big}, 16 * MiB, 2 * MiB, 0xFFFFFFFF, 0, ceiling, 1 * GiB + 240 * MiB},
        {"121 slots of 2 MiB, first value of slot 1", {big}, 16 * MiB, 2 * MiB, value_for(121, 1), 0, ceiling,
         1 * GiB + 2 * MiB},
        {"121 slots of 2 MiB, last value of slot 0", {big}, 16 * MiB, 2 * MiB, value_for(121, 1) - 1, 0, ceiling,
         1 * GiB},
        {"reliable wins, value 0", {big, reliable_32}, 16 * MiB, 64 * KiB, 0, 0, ceiling, 2 * GiB},
        {"reliable wins, value 0x80000000", {big, reliable_32}, 16 * MiB, 64 * KiB, 0x80000000, 0, ceiling,
         2 * GiB + 8 * MiB},
        {"reliable wins, value 0xFFFFFFFF", {big, reliable_32}, 16 * MiB, 64 * KiB, 0xFFFFFFFF, 0, ceiling,
         2 * GiB + 16 * MiB},
        {"reliable listed first", {reliable_32, big}, 16 * MiB, 64 * KiB, 0xFFFFFFFF, 0, ceiling, 2 * GiB + 16 * MiB},
        {"257 reliable slots, last value of slot 255", {big, reliable_32}, 16 * MiB, 64 * KiB,
         value_for(257, 256) - 1, 0, ceiling, 2 * GiB + 16 * MiB - 64 * KiB},
        {"exactly R on a boundary: 1 slot", {conventional(1 * GiB, 16 * MiB)}, 16 * MiB, 64 * KiB, 0xFFFFFFFF, 0,
         ceiling, 1 * GiB},
        {"exactly R, 4 KiB past a boundary: none", {conventional(1 * GiB + 4 * KiB, 16 * MiB)}, 16 * MiB, 64 * KiB, 0,
         0, ceiling, no_slot},
        {"region at 0, min 0: lowest slot 64 KiB", {conventional(0, 32 * MiB)}, 16 * MiB, 64 * KiB, 0, 0, ceiling,
         64 * KiB},
        {"region at 0, min 0: 256 slots", {conventional(0, 32 * MiB)}, 16 * MiB, 64 * KiB, 0xFFFFFFFF, 0, ceiling,
         16 * MiB},
        {"region at 0, min 0: last value of slot 254", {conventional(0, 32 * MiB)}, 16 * MiB, 64 * KiB,
         value_for(256, 255) - 1, 0, ceiling, 16 * MiB - 64 * KiB},
        {"max caps the last slot", {big}, 16 * MiB, 64 * KiB, 0xFFFFFFFF, 0, 1 * GiB + 32 * MiB - 1,
         1 * GiB + 16 * MiB},
        {"max leaves one slot", {big}, 16 * MiB, 64 * KiB, 0xFFFFFFFF, 0, 1 * GiB + 16 * MiB - 1, 1 * GiB},
        {"max one byte short of a slot", {big}, 16 * MiB, 64 * KiB, 0, 0, 1 * GiB + 16 * MiB - 2, no_slot},
        {"end capped at max lies below R", {conventional(0, 32 * MiB)}, 16 * MiB, 64 * KiB, 0, 0, 16 * MiB - 2,
         no_slot},
        {"end capped at max just holds R", {conventional(0, 32 * MiB)}, 16 * MiB, 64 * KiB, 0xFFFFFFFF, 0,
         16 * MiB + 64 * KiB - 1, 64 * KiB},
        {"max below a region leaves it out", {conventional(0, 32 * MiB), big}, 16 * MiB, 64 * KiB, 0xFFFFFFFF, 0,
         512 * MiB, 16 * MiB},
        {"min at the last possible start", {big}, 16 * MiB, 64 * KiB, 0, 1 * GiB + 240 * MiB, ceiling,
         1 * GiB + 240 * MiB},
        {"min above the last possible start", {big}, 16 * MiB, 64 * KiB, 0, 1 * GiB + 240 * MiB + 1, ceiling, no_slot},
        {"unaligned min rounds up", {big}, 16 * MiB, 64 * KiB, 0, 1 * GiB + 1, ceiling, 1 * GiB + 64 * KiB},
        {"min near 2^64 does not wrap to 0", {conventional(0, 32 * MiB)}, 16 * MiB, 64 * KiB, 0, ~0ull - 100, ~0ull,
         no_slot},
        {"slot 1 of 2 + 3", {conventional(1 * GiB, 16 * MiB + 64 * KiB), conventional(2 * GiB, 16 * MiB + 128 * KiB)},
         16 * MiB, 64 * KiB, value_for(5, 1), 0, ceiling, 1 * GiB + 64 * KiB},
        {"slot 2 of 2 + 3", {conventional(1 * GiB, 16 * MiB + 64 * KiB), conventional(2 * GiB, 16 * MiB + 128 * KiB)},
         16 * MiB, 64 * KiB, value_for(5, 2), 0, ceiling, 2 * GiB},
        {"slot 4 of 2 + 3", {conventional(1 * GiB, 16 * MiB + 64 * KiB), conventional(2 * GiB, 16 * MiB + 128 * KiB)},
         16 * MiB, 64 * KiB, value_for(5, 4), 0, ceiling, 2 * GiB + 128 * KiB},
        {"last slot in map order, not the highest", {conventional(4 * GiB, 32 * MiB), big}, 16 * MiB, 64 * KiB,
         0xFFFFFFFF, 0, ceiling, 1 * GiB + 240 * MiB},
        {"first slot in map order", {conventional(4 * GiB, 32 * MiB), big}, 16 * MiB, 64 * KiB, 0, 0, ceiling,
         4 * GiB},
        {"small alignment raised to 64 KiB", {conventional(1 * GiB + 4 * KiB, 256 * MiB)}, 16 * MiB, 4 * KiB, 0, 0,
         ceiling, 1 * GiB + 64 * KiB},
        {"1 byte takes a 64 KiB slot", {conventional(1 * GiB, 128 * KiB)}, 1, 64 * KiB, 0xFFFFFFFF, 0, ceiling,
         1 * GiB + 64 * KiB},
        {"2^32 - 1 slots below 2^48", {conventional(0, 1ull << 49)}, 64 * KiB, 64 * KiB, 0xFFFFFFFF, 0, ceiling,
         ceiling + 1 - 64 * KiB},
        {"no conventional memory", {{EfiLoaderData, 1 * GiB, 256 * MiB, EFI_MEMORY_WB}}, 16 * MiB, 64 * KiB, 0, 0,
         ceiling, no_slot},
        {"regions too small", {conventional(1 * GiB, 8 * MiB), conventional(2 * GiB, 16 * MiB - 64 * KiB)}, 16 * MiB,
         64 * KiB, 0, 0, ceiling, no_slot},
    };
    for (const slot_case& c : cases) {
        SCOPED_TRACE(c.what);
        shape(c.map);
        efi_status status = place(c.size, c.alignment, c.random, c.min, c.max);
        // The block is given back inside this check, so the next row starts without earlier
        // allocations.
        expect_outcome(status, c.expected, EFI_OUT_OF_RESOURCES, c.size, EfiLoaderCode);
    }
}

// One candidate region and whether both routines should accept it.
struct eligibility_case {
    uint32_t type;
    uint64_t attribute;
    // Decides only the specific purpose rows: with the attribute set, memory is used when this is
    // true and left alone when it is false.
    bool soft_reserve_disabled;
    bool used;
};

// Memory must be conventional and not hot pluggable, whatever the switch says. An excluded region
// must not count as reliable either: if a hot pluggable, more reliable one did, the ordinary
// region at 4 GiB would be passed over.
TEST_F(PlacementTest, OnlyConventionalMemoryThatStaysIsUsed) {
    const uint64_t hot = EFI_MEMORY_WB | hot_pluggable_attribute;
    const uint64_t specific = EFI_MEMORY_WB | EFI_MEMORY_SP;
    const eligibility_case cases[] = {
        {EfiConventionalMemory, EFI_MEMORY_WB, false, true},
        {EfiConventionalMemory, EFI_MEMORY_WB, true, true},
        {EfiConventionalMemory, hot, false, false},
        {EfiConventionalMemory, hot, true, false},
        {EfiConventionalMemory, hot | EFI_MEMORY_MORE_RELIABLE, false, false},
        {EfiConventionalMemory, specific, false, false},
        {EfiConventionalMemory, specific, true, true},
        {EfiConventionalMemory, specific | EFI_MEMORY_MORE_RELIABLE, true, true},
        {EfiConventionalMemory, specific | hot_pluggable_attribute, true, false},
        {EfiLoaderData, EFI_MEMORY_WB, true, false},
        {EfiLoaderCode, EFI_MEMORY_WB, true, false},
        {EfiBootServicesData, EFI_MEMORY_WB, true, false},
        {EfiRuntimeServicesData, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME, true, false},
        {EfiACPIReclaimMemory, EFI_MEMORY_WB, true, false},
        {EfiReservedMemoryType, EFI_MEMORY_WB, true, false},
        {EfiUnusableMemory, EFI_MEMORY_WB, true, false},
        {EfiPersistentMemory, EFI_MEMORY_WB, true, false},
        {EfiPersistentMemory, specific, true, false},
        {EfiUnacceptedMemoryType, EFI_MEMORY_WB, true, false},
    };
    for (const eligibility_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << std::hex << " attribute 0x" << c.attribute
                                        << " nosoftreserve " << c.soft_reserve_disabled);
        // The switch is a global that the routines consult, so it has to be set before both calls
        // of the row.
        soft_reserve_disabled = c.soft_reserve_disabled ? 1 : 0;
        // The candidate comes first in the map, so value 0 takes it whenever it counts.
        shape({{c.type, 1 * GiB, 256 * MiB, c.attribute}, conventional(4 * GiB, 32 * MiB)});
        ASSERT_EQ(place(16 * MiB, 64 * KiB, 0), EFI_SUCCESS);
        // When the candidate does not count, slot 0 moves to the next region, so the address alone
        // tells whether it was used.
        EXPECT_EQ(placed, c.used ? 1 * GiB : 4 * GiB);
        expect_only_block(16 * MiB, EfiLoaderCode);

        // The random block was released by the check above, so the first fit sees the same free
        // memory and must judge the candidate the same way.
        ASSERT_EQ(first_fit(16 * MiB, 64 * KiB, 0), EFI_SUCCESS);
        EXPECT_EQ(placed, c.used ? 1 * GiB : 4 * GiB);
        expect_only_block(16 * MiB, EfiLoaderData);
    }
}

TEST_F(PlacementTest, MemoryTypeIsTheCallers) {
    shape({big});
    for (efi_memory_type type : {EfiLoaderCode, EfiLoaderData, EfiBootServicesData}) {
        SCOPED_TRACE(type);
        // Value 0x80000000 takes a slot in the middle of the region, so the type is also checked
        // away from the region's edges.
        ASSERT_EQ(place(16 * MiB, 64 * KiB, 0x80000000, 0, ceiling, type), EFI_SUCCESS);
        expect_only_block(16 * MiB, type);
    }
}

// A random slot is tried once. The firmware's own status comes back unchanged, even though another
// region has room.
TEST_F(PlacementTest, RefusedSlotIsNotRetried) {
    for (efi_status refusal : {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR}) {
        SCOPED_TRACE(refusal);
        shape({big, conventional(4 * GiB, 256 * MiB)});
        fw.forget_calls();
        // Armed after the calls are forgotten, so ordinal 1 is the routine's first allocation. The
        // routine is then called directly, because place would forget the calls again.
        fw.fail(sim::svc::AllocatePages, 1, refusal);
        placed = untouched;
        // Value 0 picks the first region; the second would have room.
        EXPECT_EQ(efi_alloc_random_slot(16 * MiB, 64 * KiB, &placed, 0, EfiLoaderCode, 0, ceiling), refusal);
        EXPECT_EQ(fw.nth(sim::svc::AllocatePages, 1).inputs, std::vector<uint64_t>{1 * GiB});
        EXPECT_EQ(fw.count(sim::svc::AllocatePages), 1u);
        // The map copy has to be freed on the refusal path too.
        EXPECT_EQ(fw.count(sim::svc::FreePool), 1u);
        expect_nothing_left();
    }
}

// The map is only a snapshot, so a slot counted as free can be gone by the time it is requested.
// The firmware's refusal has to reach the caller.
TEST_F(PlacementTest, SlotTakenSinceTheMapWasReadComesBackRefused) {
    shape({big});
    // Someone else takes the chosen pages between the read and the allocation.
    fw.before(sim::svc::AllocatePages, [this](const sim::call_record& call) {
        // Acts on the first allocation only, so a retry would not find the pages taken from under
        // it again.
        if (call.ordinal != 1) return;
        efi_physical_address taken = 1 * GiB;
        // Asks the simulated memory directly rather than through the boot services, so the count
        // below stays at 1. Sixteen pages cover the first 64 KiB of slot 0, and that overlap is
        // enough to refuse the 16 MiB block.
        ASSERT_EQ(fw.memory.allocate_pages(AllocateAddress, EfiBootServicesData, 16, &taken), EFI_SUCCESS);
    });
    EXPECT_EQ(place(16 * MiB, 64 * KiB, 0), EFI_NOT_FOUND);
    EXPECT_EQ(fw.count(sim::svc::AllocatePages), 1u);
    EXPECT_EQ(placed, untouched);
    // The other owner's block is still held, so an empty leak report cannot be expected here; the
    // remaining block is checked by its type instead.
    ASSERT_EQ(fw.pages_left().size(), 1u);
    EXPECT_EQ(fw.pages_left()[0].type, EfiBootServicesData);
    EXPECT_EQ(fw.pools_left().size(), 0u);
}

struct fetch_failure {
    const char* what;
    sim::service target;
    // Which call to the target service fails, counted from 1. For GetMemoryMap, 1 is the size
    // probe and 2 is the read into the buffer.
    uint64_t nth;
    efi_status injected;
    efi_status expected;
};

// Covers each step of reading the map: probe, buffer, read. No step may lead to an allocation of
// pages, and the last one must still free the buffer.
TEST_F(PlacementTest, FailedMapReadIsPassedOn) {
    // The probe is expected to be told that the buffer is too small. A success there gives no
    // usable size, so it is turned into EFI_LOAD_ERROR; the other failures pass through unchanged.
    const fetch_failure cases[] = {
        {"probe answers success", sim::svc::GetMemoryMap, 1, EFI_SUCCESS, EFI_LOAD_ERROR},
        {"no pool for the copy", sim::svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {"read fails", sim::svc::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    };
    shape({big});
    for (const fetch_failure& c : cases) {
        SCOPED_TRACE(c.what);
        fw.forget_calls();
        fw.fail(c.target, c.nth, c.injected);
        placed = untouched;
        EXPECT_EQ(efi_alloc_random_slot(16 * MiB, 64 * KiB, &placed, 0, EfiLoaderCode, 0, ceiling), c.expected);
        EXPECT_EQ(fw.count(sim::svc::AllocatePages), 0u);
        expect_nothing_left();

        // The failure is armed again for the second routine with the ordinals restarted. The
        // address needs no reset, as the check above showed it still untouched.
        fw.forget_calls();
        fw.fail(c.target, c.nth, c.injected);
        EXPECT_EQ(efi_alloc_first_fit_above(16 * MiB, 64 * KiB, &placed, 0), c.expected);
        EXPECT_EQ(fw.count(sim::svc::AllocatePages), 0u);
        expect_nothing_left();
    }
}

// Both refusals come before any firmware call. Size 0 is a bad argument and not a full map, hence
// the different status.
TEST_F(PlacementTest, SizeZeroAsksTheFirmwareNothing) {
    shape({big});
    EXPECT_EQ(place(0, 64 * KiB, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.calls().size(), 0u);
    EXPECT_EQ(first_fit(0, 64 * KiB, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.calls().size(), 0u);
    // A size that rounds past 2^64 fits nowhere.
    EXPECT_EQ(place(~0ull - 100, 64 * KiB, 0), EFI_OUT_OF_RESOURCES);
    // Rounding 2^64 - 101 up to 64 KiB wraps to 0, which would otherwise fit everywhere. Here the
    // first fit answers EFI_OUT_OF_RESOURCES, not the EFI_NOT_FOUND it gives after searching the
    // map.
    EXPECT_EQ(first_fit(~0ull - 100, 64 * KiB, 0), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.calls().size(), 0u);
    expect_nothing_left();
}

// --- first fit ---

struct first_fit_case {
    const char* what;
    std::vector<region> map;
    uint64_t size;
    uint64_t alignment;
    // Lowest allowed start, rounded up as for random slots. There is no matching max, so a region
    // at 2^50 is acceptable.
    uint64_t min;
    efi_physical_address expected;
};

// The first fit differs from the random choice in three ways: it may return address 0, it does not
// prefer more reliable memory, and it has no ceiling at 2^48.
TEST_F(PlacementTest, FirstFitTakesTheFirstPlaceInMapOrder) {
    // Room is judged after aligning the start. A 16 MiB region at 1 GiB + 4 KiB starts at 1 GiB +
    // 64 KiB once aligned, which leaves 60 KiB too little, so the search moves on to 2 GiB.
    const first_fit_case cases[] = {
        {"region at 0 with min 0 gives address 0", {conventional(0, 32 * MiB)}, 16 * MiB, 64 * KiB, 0, 0},
        {"min 0 stays 0", {big}, 16 * MiB, 64 * KiB, 0, 1 * GiB},
        {"unaligned min rounds up", {big}, 16 * MiB, 64 * KiB, 1 * GiB + 1, 1 * GiB + 64 * KiB},
        {"min at the last start", {big}, 16 * MiB, 64 * KiB, 1 * GiB + 240 * MiB, 1 * GiB + 240 * MiB},
        {"min past the last start", {big}, 16 * MiB, 64 * KiB, 1 * GiB + 240 * MiB + 1, no_slot},
        {"min near 2^64 does not wrap to 0", {conventional(0, 32 * MiB)}, 16 * MiB, 64 * KiB, ~0ull - 100, no_slot},
        {"aligned start leaves too little",
         {conventional(1 * GiB + 4 * KiB, 16 * MiB), conventional(2 * GiB, 16 * MiB)}, 16 * MiB, 64 * KiB, 0, 2 * GiB},
        {"too few pages", {conventional(1 * GiB, 8 * MiB), conventional(2 * GiB, 16 * MiB)}, 16 * MiB, 64 * KiB, 0,
         2 * GiB},
        {"2 MiB alignment", {conventional(1 * GiB + 64 * KiB, 32 * MiB)}, 16 * MiB, 2 * MiB, 0, 1 * GiB + 2 * MiB},
        {"no preference for reliable memory", {big, reliable_32}, 16 * MiB, 64 * KiB, 0, 1 * GiB},
        {"no ceiling at 2^48", {conventional(1ull << 50, 16 * MiB)}, 16 * MiB, 64 * KiB, 0, 1ull << 50},
        {"not the highest but the first", {conventional(4 * GiB, 32 * MiB), big}, 16 * MiB, 64 * KiB, 0, 4 * GiB},
        {"no conventional memory", {{EfiBootServicesCode, 1 * GiB, 256 * MiB, EFI_MEMORY_WB}}, 16 * MiB, 64 * KiB, 0,
         no_slot},
    };
    for (const first_fit_case& c : cases) {
        SCOPED_TRACE(c.what);
        shape(c.map);
        efi_status status = first_fit(c.size, c.alignment, c.min);
        expect_outcome(status, c.expected, EFI_NOT_FOUND, c.size, EfiLoaderData);
    }
}

// The firmware's stride need not keep descriptors aligned; the slots are the same.
TEST_F(PlacementTest, AnyStrideGivesTheSameSlots) {
    // The more reliable region sits behind other entries, so a walk with the wrong step would
    // misread it or the entries before it.
    const std::vector<region> map = {conventional(1 * GiB, 64 * MiB), {EfiBootServicesData, 2 * GiB, 1 * MiB, EFI_MEMORY_WB},
                                     conventional(3 * GiB, 32 * MiB), reliable_32, conventional(4 * GiB, 16 * MiB)};
    // Each stride is larger than the 40-byte descriptor and none is a multiple of 8, so 64-bit
    // fields of later descriptors land on unaligned addresses.
    for (uint64_t stride : {41, 44, 52, 61}) {
        SCOPED_TRACE(stride);
        fw.memory.descriptor_size = stride;
        shape(map);
        // Only the reliable region counts: its last slot, then its first.
        ASSERT_EQ(place(16 * MiB, 64 * KiB, 0xFFFFFFFF), EFI_SUCCESS);
        // The 32 MiB region has 257 slots; the top value gives index 256, and 256 * 64 KiB is 16
        // MiB.
        EXPECT_EQ(placed, 2 * GiB + 16 * MiB);
        efi_release_pages(16 * MiB, placed);
        ASSERT_EQ(place(16 * MiB, 64 * KiB, 0), EFI_SUCCESS);
        EXPECT_EQ(placed, 2 * GiB);
        efi_release_pages(16 * MiB, placed);
        // The first fit above 3 GiB passes the reliable region by map order.
        ASSERT_EQ(first_fit(24 * MiB, 64 * KiB, 3 * GiB), EFI_SUCCESS);
        EXPECT_EQ(placed, 3 * GiB);
        efi_release_pages(24 * MiB, placed);
        EXPECT_EQ(fw.leak_report(), "");
    }
}

// The first fit table accepts this same region at 2^50; the default max keeps random slots out of
// it.
TEST_F(PlacementTest, FirstFitBeyondTheCeilingIsNoRandomSlot) {
    shape({conventional(1ull << 50, 16 * MiB)});
    EXPECT_EQ(place(16 * MiB, 64 * KiB, 0), EFI_OUT_OF_RESOURCES);
    expect_nothing_left();
}

TEST_F(PlacementTest, FirstFitMovesOnAfterARefusal) {
    shape({big, conventional(2 * GiB, 32 * MiB)});
    fw.forget_calls();
    // Refuses only the first request, so the search has to carry on to the second region.
    fw.fail(sim::svc::AllocatePages, 1, EFI_NOT_FOUND);
    placed = untouched;
    ASSERT_EQ(efi_alloc_first_fit_above(16 * MiB, 64 * KiB, &placed, 0), EFI_SUCCESS);
    EXPECT_EQ(placed, 2 * GiB);
    EXPECT_EQ(fw.count(sim::svc::AllocatePages), 2u);
    EXPECT_EQ(fw.nth(sim::svc::AllocatePages, 1).inputs, std::vector<uint64_t>{1 * GiB});
    expect_only_block(16 * MiB, EfiLoaderData);

    fw.forget_calls();
    // Now every request is refused. Two calls for two regions show that each region is tried once,
    // without stepping through its other slots.
    fw.fail_from(sim::svc::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    placed = untouched;
    // Once the regions run out the answer is EFI_NOT_FOUND; the firmware's last refusal is not
    // passed on.
    EXPECT_EQ(efi_alloc_first_fit_above(16 * MiB, 64 * KiB, &placed, 0), EFI_NOT_FOUND);
    EXPECT_EQ(fw.count(sim::svc::AllocatePages), 2u);
    expect_nothing_left();
}

// Every stride from 0 to 64 with ragged ends, and sizes past the room: the map's bytes end
// where its pool block ends, so a walk past them is caught. A usable map gives the slots of a
// well-formed one; any other is a failed read.
TEST(PlacementMapAnswerTest, EveryWalkTakesWholeDescriptorsOnly) {
    for (const sim::map_answer_case& c : sim::map_answer_cases()) {
        SCOPED_TRACE(c.label);
        // A new firmware for each case, since the loop runs in one plain test and a case changes
        // how the map is answered.
        sim::firmware fw;
        fw.memory.clear_map();
        fw.memory.add_region(EfiConventionalMemory, big.base, big.bytes / EFI_PAGE_SIZE);
        fw.memory.use(c);
        // The status expected from both routines: success for a usable answer, EFI_LOAD_ERROR for
        // any other.
        const efi_status refused = c.usable ? EFI_SUCCESS : EFI_LOAD_ERROR;

        efi_physical_address placed = untouched;
        ASSERT_EQ(efi_alloc_random_slot(16 * MiB, 64 * KiB, &placed, 0xFFFFFFFF, EfiLoaderCode, 0, ceiling), refused);
        // Frees the block so that the first fit below finds the whole region available.
        if (c.usable) efi_release_pages(16 * MiB, placed);
        EXPECT_EQ(placed, c.usable ? 1 * GiB + 240 * MiB : untouched);
        EXPECT_EQ(fw.leak_report(), "");

        placed = untouched;
        ASSERT_EQ(efi_alloc_first_fit_above(16 * MiB, 64 * KiB, &placed, 1 * GiB + 1), refused);
        if (c.usable) efi_release_pages(16 * MiB, placed);
        EXPECT_EQ(placed, c.usable ? 1 * GiB + 64 * KiB : untouched);
        // The calls are not forgotten between the two routines, so a usable map gives one
        // allocation from each.
        EXPECT_EQ(fw.count(sim::svc::AllocatePages), c.usable ? 2u : 0u);
        EXPECT_EQ(fw.leak_report(), "");
    }
}

// --- maps that the simulated memory cannot shape: a scripted GetMemoryMap ---

struct scripted_map {
    std::vector<efi_memory_descriptor> descriptors;
    // May differ from the bytes copied. 60 stands for one 40-byte descriptor and half of a second
    // one.
    uint64_t reported_bytes;  // what the read answers, whole descriptors or not
};
// GetMemoryMap is a plain function pointer without room for context, so the active script is kept
// here. It must point to a live map whenever a routine is called.
const scripted_map* script = nullptr;

// 40-byte stride. The probe reports the scripted size; the read copies every scripted
// descriptor, also beyond the reported size.
efi_status scripted_get_memory_map(uint64_t* size, efi_memory_descriptor* map, uint64_t* key,
                                   uint64_t* descriptor_size, uint32_t* version) {
    *descriptor_size = sizeof(efi_memory_descriptor);
    *version = 1;
    uint64_t written = script->descriptors.size() * sizeof(efi_memory_descriptor);
    // The buffer is measured against the bytes really copied, not the reported size. With 60
    // reported and 80 copied, the read succeeds only if the caller's buffer has at least 20 bytes
    // to spare.
    if (map == nullptr || *size < written) {
        *size = script->reported_bytes;
        return EFI_BUFFER_TOO_SMALL;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (written != 0) std::memcpy(map, script->descriptors.data(), written);
    *size = script->reported_bytes;
    *key = 1;
    return EFI_SUCCESS;
}

// Replaces only the map answer. Pages and pool still come from the simulated memory, so a test
// that expects a block must also shape that memory to match its script.
class ScriptedMapTest : public PlacementTest {
  protected:
    // Keeps the address and not a copy: the map has to outlive the calls, so a temporary must not
    // be passed.
    void use(const scripted_map& map) {
        script = &map;
        fw.boot_services().GetMemoryMap = scripted_get_memory_map;
    }
    // The scripts are locals of the tests, so the pointer is dropped before it can be used after
    // them.
    void TearDown() override { script = nullptr; }
};

// A read that succeeds with zero bytes is a valid map without room, not a failed read. Each
// routine reports that with its own status.
TEST_F(ScriptedMapTest, EmptyMapHasNoRoom) {
    const scripted_map empty{{}, 0};
    use(empty);
    EXPECT_EQ(place(16 * MiB, 64 * KiB, 0), EFI_OUT_OF_RESOURCES);
    // Even for zero bytes a buffer is allocated, and it has to be freed.
    EXPECT_EQ(fw.count(sim::svc::FreePool), 1u);
    expect_nothing_left();
    EXPECT_EQ(first_fit(16 * MiB, 64 * KiB, 0), EFI_NOT_FOUND);
    EXPECT_EQ(fw.count(sim::svc::FreePool), 1u);
    expect_nothing_left();
}

TEST_F(ScriptedMapTest, OddDescriptorsHoldNoSlot) {
    // The one region with real slots. It follows the odd descriptor in the map, so value 0 reaches
    // 1 GiB only if the odd one contributes no slot.
    const efi_memory_descriptor at_1_gib = {EfiConventionalMemory, 0, 1 * GiB, 0, 256 * MiB / EFI_PAGE_SIZE,
                                            EFI_MEMORY_WB};
    const std::pair<const char*, efi_memory_descriptor> cases[] = {
        // Only the counts of this call may decide, not what the firmware left in VirtualStart.
        {"VirtualStart left by the firmware", {EfiLoaderData, 0, 512 * MiB, 0x10000000, 256, EFI_MEMORY_WB}},
        // At address 0 its end would wrap to all ones and claim everything up to max.
        {"no pages at address 0", {EfiConventionalMemory, 0, 0, 0, 0, EFI_MEMORY_WB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const scripted_map map{{c.second, at_1_gib}, 2 * sizeof(efi_memory_descriptor)};
        use(map);
        // Backs the scripted 1 GiB region with simulated memory; otherwise AllocatePages would
        // have nothing there to reserve.
        shape({big});
        ASSERT_EQ(place(16 * MiB, 64 * KiB, 0), EFI_SUCCESS);
        EXPECT_EQ(placed, 1 * GiB);
        expect_only_block(16 * MiB, EfiLoaderCode);
    }
}

TEST_F(ScriptedMapTest, PartialLastDescriptorIsNoDescriptor) {
    // One whole descriptor that holds nothing, and half of one that would hold a slot: both
    // routines walk whole descriptors only, even where the bytes past the size are there.
    const scripted_map map{{{EfiConventionalMemory, 0, 512 * MiB, 0, 1, EFI_MEMORY_WB},
                            {EfiConventionalMemory, 0, 1 * GiB, 0, 256 * MiB / EFI_PAGE_SIZE, EFI_MEMORY_WB}},
                           sizeof(efi_memory_descriptor) + sizeof(efi_memory_descriptor) / 2};
    use(map);
    shape({big});
    // The reported 60 bytes hold one whole descriptor, a single page that cannot take 16 MiB. A
    // walk that ran on while bytes were left would find the second one and place a block at 1 GiB.
    EXPECT_EQ(first_fit(16 * MiB, 64 * KiB, 0), EFI_NOT_FOUND);
    expect_nothing_left();
    EXPECT_EQ(place(16 * MiB, 64 * KiB, 0xFFFFFFFF), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.count(sim::svc::AllocatePages), 0u);
    expect_nothing_left();
}

// --- random bytes ---

class RandomBytesTest : public ::testing::Test {
  protected:
    // Called by the tests that need a generator, not by the fixture, because the lookup tests
    // depend on none being present. The reference lets a test queue bytes or set the answer.
    sim::rng_model& install_rng() {
        sim::rng_model& rng = fw.make<sim::rng_model>(fw);
        rng.install();
        return rng;
    }

    sim::firmware fw;
};

TEST_F(RandomBytesTest, NoProtocolGivesNotFound) {
    uint32_t value = 0xFFFFFFFF;
    EXPECT_EQ(efi_get_random_bytes(4, &value), EFI_NOT_FOUND);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    // The lookup is the only firmware call: without a protocol nothing is drawn.
    EXPECT_EQ(fw.sequence(), std::vector<std::string>{"LocateProtocol"});
    const sim::call_record& locate = fw.nth(sim::svc::LocateProtocol, 1);
    EXPECT_TRUE(efi_guid_equal(*locate.pointer<efi_guid>(0), EFI_RNG_PROTOCOL_GUID));
    EXPECT_EQ(locate.arg(1), 0u);
}

// A lookup that succeeds without an interface has found no protocol to call.
TEST_F(RandomBytesTest, LookupWithoutInterfaceGivesNotFound) {
    fw.protocols.add(nullptr, EFI_RNG_PROTOCOL_GUID, nullptr);
    uint32_t value = 0xFFFFFFFF;
    EXPECT_EQ(efi_get_random_bytes(4, &value), EFI_NOT_FOUND);
    EXPECT_EQ(value, 0xFFFFFFFFu);
    EXPECT_EQ(fw.sequence(), std::vector<std::string>{"LocateProtocol"});
    // The firmware itself reported success, so EFI_NOT_FOUND above is the routine's own answer to
    // the null interface.
    EXPECT_EQ(fw.nth(sim::svc::LocateProtocol, 1).status, EFI_SUCCESS);
}

TEST_F(RandomBytesTest, BytesComeFromTheDefaultAlgorithm) {
    sim::rng_model& rng = install_rng();
    rng.queue_bytes({0x01, 0x02, 0x03, 0x04});
    uint32_t value = 0xFFFFFFFF;
    ASSERT_EQ(efi_get_random_bytes(4, &value), EFI_SUCCESS);
    // The bytes land in memory order, so on a little-endian machine 01 02 03 04 reads as
    // 0x04030201.
    EXPECT_EQ(value, 0x04030201u);
    const sim::call_record& draw = fw.nth(sim::svc::GetRNG, 1);
    // The 0 is a null algorithm, which asks for the protocol's default. The last argument shows
    // that the firmware writes straight into the caller's buffer, with no copy between.
    EXPECT_EQ(draw.args, (std::vector<uint64_t>{sim::as_argument(rng.protocol()), 0, 4, sim::as_argument(&value)}));

    uint8_t seed[8] = {};
    rng.queue_bytes({9, 8, 7, 6, 5, 4, 3, 2});
    ASSERT_EQ(efi_get_random_bytes(8, seed), EFI_SUCCESS);
    const uint8_t expected[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    EXPECT_EQ(std::memcmp(seed, expected, 8), 0);
    EXPECT_EQ(fw.leak_report(), "");
}

// The buffer is not cleared or restored on failure, so a caller must not take its contents as
// random unless the status is success.
TEST_F(RandomBytesTest, FailedDrawLeavesWhatTheFirmwareWrote) {
    sim::rng_model& rng = install_rng();
    rng.answer = EFI_DEVICE_ERROR;
    rng.bytes_on_failure = 2;
    rng.queue_bytes({0xAA, 0xBB});
    uint32_t value = 0xFFFFFFFF;
    EXPECT_EQ(efi_get_random_bytes(4, &value), EFI_DEVICE_ERROR);
    // The two bytes written, AA and BB, replace the low half; the upper half keeps its preset
    // ones.
    EXPECT_EQ(value, 0xFFFFBBAAu);

    rng.answer = EFI_NOT_READY;
    rng.bytes_on_failure = 0;
    value = 0xFFFFFFFF;
    EXPECT_EQ(efi_get_random_bytes(4, &value), EFI_NOT_READY);
    EXPECT_EQ(value, 0xFFFFFFFFu);
}

TEST_F(RandomBytesTest, FirmwareStatusesArePassedOn) {
    sim::rng_model& rng = install_rng();
    uint32_t value = 0xFFFFFFFF;
    // Fails the first lookup only, so the second call below gets past it and reaches the protocol.
    fw.fail(sim::svc::LocateProtocol, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_get_random_bytes(4, &value), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.count(sim::svc::GetRNG), 0u);

    // A protocol that offers no algorithm has no default one either.
    rng.algorithms.clear();
    EXPECT_EQ(efi_get_random_bytes(4, &value), EFI_UNSUPPORTED);
    // Neither failure wrote to the buffer, as the value was set once before both calls.
    EXPECT_EQ(value, 0xFFFFFFFFu);
}

}  // namespace
