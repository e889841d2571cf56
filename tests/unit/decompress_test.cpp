// Decoding the payload into the image block on the simulated firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/decompress.h"
#include "memory/memory.h"
#include "tests/sim/memory_attribute_model.h"
#include "tests/sim/sim.h"
#include "tests/unit/fixture_files.h"

namespace {

// Each test sets a payload, directly or through decode(), and then inspects what the simulated
// firmware and processor recorded. The block from decode() is deliberately kept, so the leak
// checks expect exactly that one allocation.
class Decompress : public ::testing::Test {
  protected:
    void SetUp() override {
        kernel = read_fixture("kernel.bin");
        frame = read_fixture("kernel.zst");
        // A fatal failure in SetUp keeps the test body from running on a missing or short fixture.
        ASSERT_GT(kernel.size(), 4u << 20);
        sim::image().code_size = 0x10000;
    }

    // Prepares, allocates the image block and decodes; the block stays allocated.
    efi_status decode(uint32_t memory_size) {
        // The memory size travels with the payload, and efi_prepare_decompression has to report
        // the same number back.
        sim::image().set_payload(frame, memory_size);
        uint64_t image_size = 0;
        // The checks here are non-fatal because ASSERT macros need a function returning void, and
        // this one returns the decoder's status.
        EXPECT_EQ(efi_prepare_decompression(&image_size), EFI_SUCCESS);
        EXPECT_EQ(image_size, memory_size);
        EXPECT_EQ(efi_alloc_pages_below(image_size, &block, ~0ull), EFI_SUCCESS);
        // What the page allocation left in the block, so that an undecoded tail shows.
        efi_fill_bytes(reinterpret_cast<void*>(block), 0xa5, image_size);
        return efi_decompress_payload(block, image_size);
    }

    const uint8_t* block_bytes() const { return reinterpret_cast<const uint8_t*>(block); }

    // The workspace reserved during preparation must be gone by now, whether the decode succeeded
    // or failed.
    void expect_only_block_left(uint32_t memory_size) {
        auto pages = fw.pages_left();
        ASSERT_EQ(pages.size(), 1u) << fw.leak_report();
        EXPECT_EQ(pages[0].base, block);
        // The allocation is rounded up to whole granules, so a size that is not a multiple, as in
        // the too-small case, still matches.
        EXPECT_EQ(pages[0].pages, round_to_granule(memory_size) / EFI_PAGE_SIZE);
        EXPECT_TRUE(fw.pools_left().empty()) << fw.leak_report();
    }

    void expect_failure(uint32_t memory_size, int zstd_status);

    sim::firmware fw;
    std::vector<uint8_t> kernel, frame;
    efi_physical_address block = 0;
};

TEST_F(Decompress, GivesBackTheKernelByteForByte) {
    uint32_t memory_size = round_to_granule(kernel.size());
    ASSERT_EQ(decode(memory_size), EFI_SUCCESS) << fw.console.text();
    // Only the kernel's own length is compared; the padding up to the granule is not part of the
    // decoded data.
    EXPECT_EQ(0, memcmp(block_bytes(), kernel.data(), kernel.size()));
    EXPECT_EQ(fw.console.text(), "");
    expect_only_block_left(memory_size);
    // The decoded code is made visible to instruction fetch.
    EXPECT_FALSE(sim::cpu().ops.empty());
}

TEST_F(Decompress, WorkspaceIsTheContextSizeInAlignedPages) {
    sim::image().set_payload(frame, round_to_granule(kernel.size()));
    uint64_t image_size = 0;
    ASSERT_EQ(efi_prepare_decompression(&image_size), EFI_SUCCESS);
    EXPECT_EQ(decompression_workspace_size, 95960u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(decompression_workspace) % 0x10000, 0u);
    // 95960 bytes need two 64 KiB units, which is 0x20000 bytes or 32 pages of 4 KiB.
    EXPECT_TRUE(fw.memory.pages_allocated(reinterpret_cast<efi_physical_address>(decompression_workspace), 32));
}

// The flush and the protection cover the block as the decode was given it, not the bytes decoded.
TEST_F(Decompress, FlushAndProtectionGetTheDestinationAndTheCapacity) {
    // Has to be in place before the decode, which makes the attribute calls examined below.
    sim::install_memory_attributes(fw, EFI_MEMORY_WB);
    // The extra 0x20000 makes the capacity differ from the decoded length, so the checks can tell
    // which of them was used.
    uint32_t memory_size = round_to_granule(kernel.size()) + 0x20000;
    ASSERT_EQ(decode(memory_size), EFI_SUCCESS);
    const uint64_t code_size = sim::image().code_size;
    const sim::call_record& get = fw.nth(sim::svc::GetMemoryAttributes, 1);
    EXPECT_EQ(get.arg(1), block);
    EXPECT_EQ(get.arg(2), memory_size);
    // The second change covers the part after the code: it starts 0x10000 into the block and runs
    // to the end of the capacity.
    const sim::call_record& data = fw.nth(sim::svc::SetMemoryAttributes, 2);
    EXPECT_EQ(data.arg(1), block + code_size);
    EXPECT_EQ(data.arg(2), memory_size - code_size);
    ASSERT_FALSE(sim::cpu().ops.empty());
    EXPECT_EQ(sim::cpu().ops.front().kind, sim::cpu_op_kind::clean_invalidate_dcache_line);
    EXPECT_EQ(sim::cpu().ops.front().argument, block);
}

// A capacity larger than the content is no error. The last byte keeps the 0xa5 that decode()
// filled in, which shows that nothing was written there.
TEST_F(Decompress, LargerTrailerLeavesTheTailUndecoded) {
    uint32_t memory_size = round_to_granule(kernel.size()) + 0x20000;
    ASSERT_EQ(decode(memory_size), EFI_SUCCESS);
    EXPECT_EQ(0, memcmp(block_bytes(), kernel.data(), kernel.size()));
    EXPECT_EQ(block_bytes()[memory_size - 1], 0xa5);
    expect_only_block_left(memory_size);
}

// A failed decode reports zstd's error number, releases the workspace and flushes nothing.
void Decompress::expect_failure(uint32_t memory_size, int zstd_status) {
    EXPECT_EQ(decode(memory_size), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console.text(),
              "EFI stub: ERROR: ZSTD-decompression failed with status " + std::to_string(zstd_status) + "\r\n");
    expect_only_block_left(memory_size);
    EXPECT_TRUE(sim::cpu().ops.empty());
}

// The compressed data itself stays intact, so the mismatch can only be found once the content has
// been decoded. 22 is zstd's code for a wrong checksum.
TEST_F(Decompress, WrongChecksumGivesStatus22) {
    frame.back() ^= 0x01;  // the frame ends with its content checksum
    expect_failure(round_to_granule(kernel.size()), 22);
}

// Half the kernel's size cannot hold the output; 70 is zstd's code for a destination that is too
// small.
TEST_F(Decompress, TooSmallTrailerGivesStatus70) { expect_failure(uint32_t(kernel.size() / 2), 70); }

TEST_F(Decompress, FailedWorkspaceReservationReturnsItsStatus) {
    sim::image().set_payload(frame, 0x10000);
    // The workspace is the first page allocation that preparation makes, so failing call 1 hits
    // it.
    fw.fail(sim::svc::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    // An arbitrary nonzero value, to show that a failed preparation leaves the caller's size
    // unwritten.
    uint64_t image_size = 0x1234;
    EXPECT_EQ(efi_prepare_decompression(&image_size), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(image_size, 0x1234u);
    EXPECT_EQ(fw.console.text(), "");
    EXPECT_TRUE(fw.pages_left().empty());
}

}  // namespace
