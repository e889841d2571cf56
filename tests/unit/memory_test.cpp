/*
 * Checks page allocation and release, and byte copy and fill, against a simulated firmware. An
 * allocation asks for the rounded block plus enough extra pages to reach an aligned address, keeps
 * the aligned block and gives the pages around it back through FreePages. A release must be given
 * the same size as the allocation, because the page count is worked out from it again. Copy and
 * fill go to the firmware while boot services exist and do the work themselves afterwards. Most
 * checks compare the call log and the blocks still reserved.
 */
#include "memory/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/sim/sim.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;
// The highest 64-bit value. The allocator is expected to lower it to 0xFFFFFFFFFFFF before it
// reaches the firmware.
constexpr uint64_t no_limit = ~0ull;
// Marks an address that was not written. It is not a multiple of 64 KiB, so it cannot be mistaken
// for a result of the allocator.
constexpr efi_physical_address untouched = 0xDEADBEEF000;

using page_range = std::pair<efi_physical_address, uint64_t>;

class MemoryTest : public ::testing::Test {
  protected:
    // A map of one conventional region with no host memory behind it: the routines under
    // test only hand its addresses to the firmware.
    void only_region(efi_physical_address base, uint64_t pages) {
        // Clearing first leaves the firmware a single place to allocate from, which makes the
        // address it answers predictable.
        fw.memory.clear_map();
        fw.memory.add_region(EfiConventionalMemory, base, pages);
    }

    // Pairs of address and page count in call order, covering the calls since the log was last
    // cleared.
    std::vector<page_range> frees() const {
        std::vector<page_range> result;
        for (const sim::call_record* call : fw.calls_of(sim::svc::FreePages))
            result.emplace_back(call->arg(0), call->arg(1));
        return result;
    }

    uint64_t pages_freed() const {
        uint64_t total = 0;
        for (const page_range& range : frees()) total += range.second;
        return total;
    }

    // What stays reserved is exactly one block.
    void expect_one_block(efi_physical_address base, uint64_t pages, efi_memory_type type) {
        std::vector<sim::page_block> left = fw.memory.page_blocks();
        // Must stop here on a mismatch, because the lines below read the first element.
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].base, base);
        EXPECT_EQ(left[0].pages, pages);
        EXPECT_EQ(left[0].type, type);
    }

    void exit_boot_services() {
        // The firmware accepts only the current map key, so it is read right at the call.
        ASSERT_EQ(fw.boot_services().ExitBootServices(fw.image_handle(), fw.memory.map_key()), EFI_SUCCESS);
        // Copy and fill choose their path by this pointer, so the tests without boot services
        // depend on it being null.
        ASSERT_EQ(fw.system_table()->BootServices, nullptr);
    }

    sim::firmware fw;
};

// --- copy and fill ---

struct move_case {
    // Offsets into a 12-character buffer. The expected text is the whole buffer after the move, so
    // bytes outside the destination are checked too.
    size_t from;
    size_t to;
    size_t length;
    const char* expected;
};

TEST_F(MemoryTest, ByteMoveWithoutBootServicesHandlesOverlap) {
    exit_boot_services();
    // In the first case a forward copy would overwrite bytes 4 to 7 before reading them and give
    // "012301230123".
    const move_case cases[] = {
        {0, 4, 8, "012301234567"},   // destination inside the source: backwards
        {4, 0, 8, "456789AB89AB"},   // source above the destination: forwards
        {0, 0, 12, "0123456789AB"},  // onto itself
        {0, 6, 6, "012345012345"},   // destination right at the source's end
        {8, 1, 4, "089AB56789AB"},
        {3, 5, 0, "0123456789AB"},
    };
    for (const move_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " x" << c.length);
        // Rebuilt for each case because the move changes it. The 13th byte is the terminator that
        // the string comparison needs.
        char buffer[13] = "0123456789AB";
        EXPECT_EQ(efi_copy_bytes(buffer + c.to, buffer + c.from, c.length), buffer + c.to);
        EXPECT_STREQ(buffer, c.expected);
    }
    EXPECT_EQ(fw.count(sim::svc::CopyMem), 0u);
}

TEST_F(MemoryTest, ByteFillWithoutBootServicesStoresTheLowByte) {
    exit_boot_services();
    uint8_t buffer[8];
    std::memset(buffer, 0x11, sizeof buffer);
    EXPECT_EQ(efi_fill_bytes(buffer + 2, 0x1AB, 5), buffer + 2);
    // Bytes 0, 1 and 7 keep 0x11 and show that the fill covers exactly bytes 2 to 6. Of 0x1AB only
    // 0xAB is stored.
    const uint8_t expected[8] = {0x11, 0x11, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0x11};
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof buffer), 0);

    // A length of 0 stores nothing, so byte 0 keeps its 0x11 although the fill value is 0.
    EXPECT_EQ(efi_fill_bytes(buffer, 0, 0), buffer);
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_EQ(fw.count(sim::svc::SetMem), 0u);
}

TEST_F(MemoryTest, CopyAndFillGoToTheFirmwareWhileBootServicesExist) {
    char source[8] = "abcdefg";
    char destination[8] = {};
    EXPECT_EQ(efi_copy_bytes(destination, source, 8), destination);
    EXPECT_STREQ(destination, "abcdefg");
    EXPECT_EQ(efi_fill_bytes(destination, 0x1AB, 3), destination);
    EXPECT_EQ(std::string(destination, 3), "\xAB\xAB\xAB");

    const sim::call_record& copy = fw.nth(sim::svc::CopyMem, 1);
    EXPECT_EQ(copy.args, (std::vector<uint64_t>{sim::as_argument(destination), sim::as_argument(source), 8}));
    // SetMem takes (buffer, size, value).
    const sim::call_record& fill = fw.nth(sim::svc::SetMem, 1);
    // The helper takes the value before the length, the reverse of SetMem. Passing them on in the
    // same order would ask for 0x1AB bytes of value 3.
    EXPECT_EQ(fill.args, (std::vector<uint64_t>{sim::as_argument(destination), 3, 0xAB}));
}

// Copy and fill have no shortcut for an empty range, unlike the release of pages, which makes no
// call for size 0.
TEST_F(MemoryTest, LengthZeroStillCallsTheFirmware) {
    char buffer[4] = "xyz";
    EXPECT_EQ(efi_copy_bytes(buffer, buffer + 1, 0), buffer);
    EXPECT_EQ(efi_fill_bytes(buffer, 'q', 0), buffer);
    EXPECT_STREQ(buffer, "xyz");
    ASSERT_EQ(fw.count(sim::svc::CopyMem), 1u);
    ASSERT_EQ(fw.count(sim::svc::SetMem), 1u);
    EXPECT_EQ(fw.nth(sim::svc::CopyMem, 1).arg(2), 0u);
    EXPECT_EQ(fw.nth(sim::svc::SetMem, 1).arg(1), 0u);
}

// --- page allocation ---

TEST_F(MemoryTest, WorkspaceSizeTakes47PagesAndKeeps32) {
    efi_physical_address address = untouched;
    // 95,960 bytes round up to two granules of 64 KiB, which is 131,072 bytes or 32 pages. Another
    // 15 pages guarantee a 64 KiB boundary with 32 pages after it, so 47 are requested.
    ASSERT_EQ(efi_alloc_pages_below(95960, &address, no_limit), EFI_SUCCESS);

    const sim::call_record& allocate = fw.nth(sim::svc::AllocatePages, 1);
    // With this type the firmware reads the address it is given as an upper limit, not as a wanted
    // place.
    EXPECT_EQ(allocate.arg(0), uint64_t(AllocateMaxAddress));
    EXPECT_EQ(allocate.arg(1), uint64_t(EfiLoaderData));
    EXPECT_EQ(allocate.arg(2), 47u);
    EXPECT_EQ(address % (64 * KiB), 0u);
    EXPECT_EQ(pages_freed(), 15u);
    expect_one_block(address, 32, EfiLoaderData);
    // The block is real memory from the arena.
    std::memset(reinterpret_cast<void*>(address), 0x5A, 131072);
}

struct head_case {
    uint64_t base_offset;  // where the firmware's base lies past 1 GiB
    efi_physical_address expected;
    // In call order, the head before the tail. An empty head or tail has no entry, since no call
    // is made for it.
    std::vector<page_range> given_back;
};

TEST_F(MemoryTest, HeadAndTailAroundTheAlignedBlockAreGivenBack) {
    // In the third case the next boundary after 1 GiB + 32 KiB is 8 pages on. The block then ends
    // at 1 GiB + 192 KiB, which leaves 47 - 8 - 32 = 7 pages for the tail.
    const head_case cases[] = {
        {0, 1 * GiB, {{1 * GiB + 128 * KiB, 15}}},                                     // H = 0
        {4 * KiB, 1 * GiB + 64 * KiB, {{1 * GiB + 4 * KiB, 15}}},                      // H = 1
        {32 * KiB, 1 * GiB + 64 * KiB, {{1 * GiB + 32 * KiB, 8}, {1 * GiB + 192 * KiB, 7}}},
        {60 * KiB, 1 * GiB + 64 * KiB, {{1 * GiB + 60 * KiB, 1}, {1 * GiB + 192 * KiB, 14}}},  // H = 15
    };
    for (const head_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "base 1 GiB + " << c.base_offset / KiB << " KiB");
        // The release at the end of the previous round is logged as well and would otherwise
        // appear among this round's frees.
        fw.forget_calls();
        // Exactly 47 pages of room: the firmware can only answer this base.
        only_region(1 * GiB + c.base_offset, 47);
        efi_physical_address address = untouched;
        ASSERT_EQ(efi_alloc_pages_below(95960, &address, no_limit), EFI_SUCCESS);
        EXPECT_EQ(fw.nth(sim::svc::AllocatePages, 1).outputs, std::vector<uint64_t>{1 * GiB + c.base_offset});
        EXPECT_EQ(address, c.expected);
        EXPECT_EQ(frees(), c.given_back);
        expect_one_block(c.expected, 32, EfiLoaderData);
        // Leaves no block behind, so the next round's check for exactly one block holds.
        efi_release_pages(95960, address);
    }
}

struct limit_case {
    uint64_t max;
    uint64_t alignment;
    uint64_t limit;  // handed to AllocatePages
};

TEST_F(MemoryTest, LimitIsTheLastByteBelowTheHighestBoundary) {
    // The maximum is inclusive. 0x1FFFF stays as it is because the next byte is a boundary, while
    // 4 GiB + 20 KiB drops to the last byte below 4 GiB. In the last case the alignment counts as
    // 64 KiB, so 0x18000 drops to 0xFFFF.
    const limit_case cases[] = {
        {no_limit, 64 * KiB, 0xFFFFFFFFFFFF},
        {0xFFFFFFFFFFFF, 64 * KiB, 0xFFFFFFFFFFFF},
        {0x1000000000000, 64 * KiB, 0xFFFFFFFFFFFF},
        {4 * GiB + 20 * KiB, 64 * KiB, 4 * GiB - 1},
        {4 * GiB - 1, 64 * KiB, 4 * GiB - 1},
        {4 * GiB, 64 * KiB, 4 * GiB - 1},
        {4 * GiB + 1 * MiB, 2 * MiB, 4 * GiB - 1},
        {0x1FFFF, 64 * KiB, 0x1FFFF},
        {0x18000, 4 * KiB, 0xFFFF},
    };
    // Room on both sides of 4 GiB, so that the low limits can be met too.
    only_region(64 * KiB, (8 * GiB) / EFI_PAGE_SIZE);
    for (const limit_case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "max 0x" << c.max << " alignment 0x" << c.alignment);
        fw.forget_calls();
        efi_physical_address address = untouched;
        efi_status status = efi_alloc_aligned_pages_below(64 * KiB, &address, c.max, c.alignment, EfiLoaderData);
        EXPECT_EQ(fw.nth(sim::svc::AllocatePages, 1).inputs, std::vector<uint64_t>{c.limit});
        // A limit of 0x1FFFF leaves 16 pages of the region and 0xFFFF leaves none, fewer than the
        // 31 requested. Those calls fail, but the limit they passed has already been checked.
        if (status != EFI_SUCCESS) {
            EXPECT_EQ(address, untouched);
            continue;
        }
        EXPECT_LE(address + 64 * KiB - 1, c.max);
        efi_release_pages(64 * KiB, address);
    }
    EXPECT_EQ(fw.memory.allocated_pages(), 0u);
}

TEST_F(MemoryTest, BlockBelowMaxIsTheHighestThatFits) {
    // One region from 3 GiB to 4 GiB + 256 KiB: the block must stop below 4 GiB.
    only_region(3 * GiB, (1 * GiB + 256 * KiB) / EFI_PAGE_SIZE);
    efi_physical_address address = untouched;
    ASSERT_EQ(efi_alloc_pages_below(95960, &address, 4 * GiB + 20 * KiB), EFI_SUCCESS);
    // 47 pages ending at 4 GiB start 188 KiB below it. The next 64 KiB boundary is 128 KiB below,
    // so 15 head pages go back and there is no tail.
    EXPECT_EQ(address, 4 * GiB - 128 * KiB);
}

TEST_F(MemoryTest, TwoMebibyteAlignmentAsksFor511ExtraPages) {
    efi_physical_address address = untouched;
    ASSERT_EQ(efi_alloc_aligned_pages_below(64 * KiB, &address, no_limit, 2 * MiB, EfiLoaderCode), EFI_SUCCESS);

    const sim::call_record& allocate = fw.nth(sim::svc::AllocatePages, 1);
    EXPECT_EQ(allocate.arg(1), uint64_t(EfiLoaderCode));
    // 2 MiB is 512 pages, and the worst base lies one page past a boundary, so 511 extra pages are
    // enough. 64 KiB itself takes 16.
    EXPECT_EQ(allocate.arg(2), 16u + 511u);
    EXPECT_EQ(address % (2 * MiB), 0u);
    EXPECT_EQ(pages_freed(), 511u);
    expect_one_block(address, 16, EfiLoaderCode);
}

TEST_F(MemoryTest, LargestAlignmentAsksForTheMostExtraPages) {
    // 2^43 bytes: 2^31 - 1 extra pages, the most a signed 32-bit count holds.
    constexpr uint64_t alignment = 1ull << 43;
    constexpr uint64_t extra = (alignment / EFI_PAGE_SIZE) - 1;
    // The region has 2^32 pages and starts on a multiple of the alignment, so the request of 2^31
    // + 15 pages fits.
    only_region(1ull << 44, (1ull << 44) / EFI_PAGE_SIZE);
    efi_physical_address address = untouched;
    ASSERT_EQ(efi_alloc_aligned_pages_below(64 * KiB, &address, no_limit, alignment, EfiLoaderData), EFI_SUCCESS);
    EXPECT_EQ(fw.nth(sim::svc::AllocatePages, 1).arg(2), 16u + extra);
    EXPECT_EQ(address % alignment, 0u);
    EXPECT_EQ(pages_freed(), extra);
    expect_one_block(address, 16, EfiLoaderData);
}

TEST_F(MemoryTest, SmallAlignmentIsRaisedTo64KiB) {
    efi_physical_address address = untouched;
    ASSERT_EQ(efi_alloc_aligned_pages_below(1, &address, no_limit, 4 * KiB, EfiLoaderData), EFI_SUCCESS);
    // At 4 KiB alignment no extra page would be needed; the 15 extra show that 64 KiB was used.
    // The single byte takes a whole granule of 16 pages.
    EXPECT_EQ(fw.nth(sim::svc::AllocatePages, 1).arg(2), 16u + 15u);
    EXPECT_EQ(address % (64 * KiB), 0u);
    efi_release_pages(1, address);
}

TEST_F(MemoryTest, SizeZeroGivesAnAlignedAddressThatOwnsNoPages) {
    efi_physical_address address = untouched;
    ASSERT_EQ(efi_alloc_pages_below(0, &address, no_limit), EFI_SUCCESS);
    // The block adds no pages and the alignment still adds 15. All of them go back, so the address
    // returned must not be used as memory.
    EXPECT_EQ(fw.nth(sim::svc::AllocatePages, 1).arg(2), 15u);
    EXPECT_EQ(pages_freed(), 15u);
    EXPECT_EQ(address % (64 * KiB), 0u);
    EXPECT_EQ(fw.leak_report(), "");

    uint64_t calls = fw.calls().size();
    efi_release_pages(0, address);
    EXPECT_EQ(fw.calls().size(), calls);
}

TEST_F(MemoryTest, ReleaseRoundsTheSizeToTheGranule) {
    // 65,537 is one byte over a granule and takes two, 32 pages, while 65,536 takes exactly one.
    const std::pair<uint64_t, uint64_t> cases[] = {{65537, 32}, {1, 16}, {65536, 16}, {131072, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        efi_physical_address address = untouched;
        ASSERT_EQ(efi_alloc_pages_below(c.first, &address, no_limit), EFI_SUCCESS);
        // Drops the frees made while trimming the allocation, so that only the release is
        // compared.
        fw.forget_calls();
        efi_release_pages(c.first, address);
        EXPECT_EQ(frees(), (std::vector<page_range>{{address, c.second}}));
        EXPECT_EQ(fw.leak_report(), "");
    }
}

TEST_F(MemoryTest, AllocationFailureIsPassedOnWithNothingWritten) {
    for (efi_status failure : {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND, EFI_DEVICE_ERROR}) {
        SCOPED_TRACE(failure);
        fw.forget_calls();
        fw.fail(sim::svc::AllocatePages, 1, failure);
        efi_physical_address address = untouched;
        EXPECT_EQ(efi_alloc_pages_below(95960, &address, no_limit), failure);
        EXPECT_EQ(address, untouched);
        EXPECT_EQ(fw.count(sim::svc::FreePages), 0u);
    }
    // The firmware's own refusal: no room below the limit.
    only_region(1 * GiB, 16);
    efi_physical_address address = untouched;
    EXPECT_EQ(efi_alloc_pages_below(64 * KiB, &address, no_limit), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(MemoryTest, FailedGiveBackLeavesThosePagesReserved) {
    // From this base the head is 15 pages and the tail is empty, so the one FreePages call is the
    // head.
    only_region(1 * GiB + 4 * KiB, 47);
    fw.fail(sim::svc::FreePages, 1, EFI_DEVICE_ERROR);
    efi_physical_address address = untouched;
    EXPECT_EQ(efi_alloc_pages_below(95960, &address, no_limit), EFI_SUCCESS);
    EXPECT_EQ(address, 1 * GiB + 64 * KiB);
    // The failed call costs 15 pages on top of the 32 of the block, yet the allocation succeeds
    // and its address is still good.
    EXPECT_EQ(fw.memory.allocated_pages(), 47u);
}

TEST_F(MemoryTest, MaxBelowTheFirstBoundaryAllocatesNothing) {
    // No boundary above 0 lies within these maxima, so no block can end below one. The third
    // member is not read in this test.
    const limit_case cases[] = {{0x8000, 64 * KiB, 0}, {0, 64 * KiB, 0}, {1 * MiB, 2 * MiB, 0}};
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.max);
        efi_physical_address address = untouched;
        EXPECT_EQ(efi_alloc_aligned_pages_below(64 * KiB, &address, c.max, c.alignment, EfiLoaderData),
                  EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(address, untouched);
    }
    // The refusal comes before any firmware call, so there is nothing to undo.
    EXPECT_TRUE(fw.calls().empty());
}

TEST_F(MemoryTest, SizeThatWouldWrapIsRefused) {
    efi_physical_address address = untouched;
    // Adding 65,535 to round up would wrap this size to 65,434, which rounds down to 0 pages and
    // would pass for an empty request.
    EXPECT_EQ(efi_alloc_pages_below(~0ull - 100, &address, no_limit), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, untouched);
    // The same wrap on release must not turn into a FreePages call. Nothing was ever allocated at
    // this address.
    efi_release_pages(~0ull, 1 * GiB);
    EXPECT_TRUE(fw.calls().empty());
}

}  // namespace
