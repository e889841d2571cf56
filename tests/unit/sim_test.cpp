// The simulated firmware where its behaviour is subtle enough to need checking itself.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "include/cpu.h"
#include "include/image_layout.h"
#include "include/system_table.h"
#include "tests/sim/sim.h"

namespace {

// Kept in 64 bits, so that page counts multiplied by it give full physical addresses.
constexpr uint64_t page = EFI_PAGE_SIZE;
constexpr uint64_t GiB = 1ull << 30;

// The parts of a memory descriptor that the tests compare; the attributes are left out.
struct region_shape {
    uint32_t type;
    efi_physical_address base;
    uint64_t pages;
    bool operator==(const region_shape& other) const {
        return type == other.type && base == other.base && pages == other.pages;
    }
};

// Lets a failed comparison print the regions readably. The stream is set back to decimal for the
// page count, after the base in hex.
std::ostream& operator<<(std::ostream& out, const region_shape& r) {
    return out << "{" << r.type << ", 0x" << std::hex << r.base << ", " << std::dec << r.pages << "}";
}

class SimTest : public ::testing::Test {
  protected:
    // Looks the table up again at each use. After a successful ExitBootServices the pointer is
    // null, so later calls have to go through fw.boot_services().
    efi_boot_services& bs() { return *firmware_system_table->BootServices; }

    // Asks for the size first, then reads the map into a buffer of just that size. The buffer
    // comes from the host's heap, not from the firmware's pool, so making it does not change the
    // map in between.
    std::vector<region_shape> map_shape() {
        uint64_t size = 0, key = 0, descriptor_size = 0;
        uint32_t version = 0;
        EXPECT_EQ(bs().GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
        std::vector<uint8_t> buffer(size);
        EXPECT_EQ(bs().GetMemoryMap(&size, reinterpret_cast<efi_memory_descriptor*>(buffer.data()), &key,
                                    &descriptor_size, &version),
                  EFI_SUCCESS);
        std::vector<region_shape> shape;
        // Steps by the stride the firmware reported, not by sizeof, since the firmware may use
        // larger descriptors; the copy avoids relying on the buffer's alignment.
        for (uint64_t offset = 0; offset < size; offset += descriptor_size) {
            efi_memory_descriptor d;
            std::memcpy(&d, buffer.data() + offset, sizeof d);
            shape.push_back({d.Type, d.PhysicalStart, d.NumberOfPages});
        }
        return shape;
    }

    // Built anew for each test, as the fixture is, so maps, ledgers and call counts start fresh.
    sim::firmware fw;
};

TEST_F(SimTest, FreeingPartOfABlockSplitsTheLedgerAndTheMap) {
    // Removes the default regions, so that the whole map can be compared below.
    fw.memory.clear_map();
    fw.memory.add_region(EfiConventionalMemory, 1 * GiB, 32);
    efi_physical_address base = 1 * GiB + 8 * page;
    ASSERT_EQ(bs().AllocatePages(AllocateAddress, EfiLoaderData, 16, &base), EFI_SUCCESS);

    // The block holds pages 0 to 15 counted from base; freeing pages 6 to 9 leaves 6 allocated on
    // each side. With the 8 free pages before and after the block, the map reads 8 + 6 + 4 + 6 + 8
    // = 32 pages.
    ASSERT_EQ(bs().FreePages(base + 6 * page, 4), EFI_SUCCESS);
    EXPECT_EQ(map_shape(), (std::vector<region_shape>{{EfiConventionalMemory, 1 * GiB, 8},
                                                      {EfiLoaderData, base, 6},
                                                      {EfiConventionalMemory, base + 6 * page, 4},
                                                      {EfiLoaderData, base + 10 * page, 6},
                                                      {EfiConventionalMemory, base + 16 * page, 8}}));
    EXPECT_EQ(fw.memory.allocated_pages(), 12u);

    // Pages that are no longer allocated cannot be freed again, not even as part of a range.
    EXPECT_EQ(bs().FreePages(base + 6 * page, 1), EFI_NOT_FOUND);
    // Covers pages 4 to 7, of which 4 and 5 are still allocated. The request is refused as a
    // whole: freeing pages 0 to 5 below succeeds, which it could not if two of them were already
    // gone.
    EXPECT_EQ(bs().FreePages(base + 4 * page, 4), EFI_NOT_FOUND);
    EXPECT_EQ(fw.take_problems().size(), 2u);

    ASSERT_EQ(bs().FreePages(base, 6), EFI_SUCCESS);
    ASSERT_EQ(bs().FreePages(base + 10 * page, 6), EFI_SUCCESS);
    // Freed pages merge with their free neighbours, so the five regions become one again.
    EXPECT_EQ(map_shape(), (std::vector<region_shape>{{EfiConventionalMemory, 1 * GiB, 32}}));
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(SimTest, MaxAddressTakesTheHighestPagesBelowTheLimit) {
    // The higher region is added first and a region that is not free memory lies above both, so
    // neither the order of adding nor the highest address alone gives the right answer.
    fw.memory.clear_map();
    fw.memory.add_region(EfiConventionalMemory, 2 * GiB, 64);
    fw.memory.add_region(EfiConventionalMemory, 1 * GiB, 64);
    fw.memory.add_region(EfiLoaderCode, 3 * GiB, 64);

    // A limit that is no page end: the pages end at the page boundary below it.
    efi_physical_address address = 2 * GiB + 10 * page + 100;
    ASSERT_EQ(bs().AllocatePages(AllocateMaxAddress, EfiLoaderData, 4, &address), EFI_SUCCESS);
    // The limit rounds down to page 10 of the region, so four pages occupy 6 to 9.
    EXPECT_EQ(address, 2 * GiB + 6 * page);

    address = 2 * GiB + 2 * page;
    // Just two pages of the upper region lie below this limit, too few for four, so the search
    // falls to the top of the lower region: 64 - 4 = 60.
    ASSERT_EQ(bs().AllocatePages(AllocateMaxAddress, EfiLoaderData, 4, &address), EFI_SUCCESS);
    EXPECT_EQ(address, 1 * GiB + 60 * page);

    address = 1 * GiB + 2 * page;
    EXPECT_EQ(bs().AllocatePages(AllocateMaxAddress, EfiLoaderData, 4, &address), EFI_OUT_OF_RESOURCES);
    // Page 7 belongs to the first allocation, pages 6 to 9, and so can't be taken by address.
    address = 2 * GiB + 7 * page;
    EXPECT_EQ(bs().AllocatePages(AllocateAddress, EfiLoaderData, 1, &address), EFI_NOT_FOUND);
    // This region is in the map but has type EfiLoaderCode, so its pages are not free to allocate.
    address = 3 * GiB;
    EXPECT_EQ(bs().AllocatePages(AllocateAddress, EfiLoaderData, 1, &address), EFI_NOT_FOUND);
}

TEST_F(SimTest, GetMemoryMapReportsTheNeededSizeAndItsStride) {
    // Larger than the descriptor structure, so that stepping through the map by sizeof would land
    // in the wrong place.
    fw.memory.descriptor_size = 56;
    fw.memory.add_region(EfiRuntimeServicesData, 1 * GiB, 4, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
    uint64_t size = 0, key = 0, descriptor_size = 0;
    uint32_t version = 0;
    EXPECT_EQ(bs().GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * 56u);
    EXPECT_EQ(descriptor_size, 56u);
    EXPECT_EQ(version, 1u);
    // The key is left alone when the buffer is too small; the caller gets one only with the map
    // itself.
    EXPECT_EQ(key, 0u);

    std::vector<uint8_t> buffer(2 * 56, 0xCC);
    // One byte short of two descriptors. The untouched 0xCC shows that no partial map is written.
    size = 2 * 56 - 1;
    EXPECT_EQ(bs().GetMemoryMap(&size, reinterpret_cast<efi_memory_descriptor*>(buffer.data()), &key,
                                &descriptor_size, &version),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer[0], 0xCC);

    size = buffer.size();
    ASSERT_EQ(bs().GetMemoryMap(&size, reinterpret_cast<efi_memory_descriptor*>(buffer.data()), &key,
                                &descriptor_size, &version),
              EFI_SUCCESS);
    EXPECT_EQ(key, fw.memory.map_key());
    efi_memory_descriptor second;
    std::memcpy(&second, buffer.data() + 56, sizeof second);
    EXPECT_EQ(second.Type, uint32_t(EfiRuntimeServicesData));
    EXPECT_EQ(second.PhysicalStart, 1 * GiB);
    EXPECT_EQ(second.Attribute, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
}

TEST_F(SimTest, MapKeyChangesWithEveryAllocationAndExitNeedsTheCurrentOne) {
    // Starts with the key before any change; each step below appends the key that follows it.
    std::vector<uint64_t> keys{fw.memory.map_key()};
    efi_physical_address pages = 0;
    void* pool = nullptr;
    ASSERT_EQ(bs().AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &pages), EFI_SUCCESS);
    keys.push_back(fw.memory.map_key());
    ASSERT_EQ(bs().AllocatePool(EfiLoaderData, 10, &pool), EFI_SUCCESS);
    keys.push_back(fw.memory.map_key());
    static const efi_guid guid = {1, 2, 3, {4}};
    ASSERT_EQ(bs().InstallConfigurationTable(&guid, pool), EFI_SUCCESS);
    keys.push_back(fw.memory.map_key());
    ASSERT_EQ(bs().FreePages(pages, 1), EFI_SUCCESS);
    keys.push_back(fw.memory.map_key());
    // Compares neighbours, since a change of key at each step is what matters.
    for (size_t i = 1; i < keys.size(); i++) EXPECT_NE(keys[i], keys[i - 1]) << i;

    // Reading the map must not change the key, or a caller could never exit with the key it just
    // read.
    map_shape();
    EXPECT_EQ(fw.memory.map_key(), keys.back());
    // A stale key is refused and the boot services stay installed, so the caller can read the map
    // again and retry.
    EXPECT_EQ(bs().ExitBootServices(fw.image_handle(), keys[0]), EFI_INVALID_PARAMETER);
    EXPECT_EQ(firmware_system_table->BootServices, &fw.boot_services());

    EXPECT_EQ(bs().ExitBootServices(fw.image_handle(), keys.back()), EFI_SUCCESS);
    EXPECT_EQ(firmware_system_table->BootServices, nullptr);
    EXPECT_EQ(firmware_system_table->ConOut, nullptr);
    EXPECT_TRUE(fw.exited());

    // Boot services stay reachable through a kept pointer, but their use is a fault.
    fw.boot_services().FreePool(pool);
    EXPECT_EQ(fw.take_problems().size(), 1u);
}

TEST_F(SimTest, InjectedFailureSkipsOnlyTheNthCall) {
    // Calls are counted from 1, so the first and third allocations go through.
    fw.fail(sim::svc::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
    void* blocks[3] = {};
    EXPECT_EQ(bs().AllocatePool(EfiLoaderData, 8, &blocks[0]), EFI_SUCCESS);
    EXPECT_EQ(bs().AllocatePool(EfiLoaderData, 8, &blocks[1]), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(bs().AllocatePool(EfiLoaderData, 8, &blocks[2]), EFI_SUCCESS);

    // The injected call is skipped before it does anything: the output pointer keeps its null and
    // no block is added, which leaves two pools.
    EXPECT_EQ(blocks[1], nullptr);
    EXPECT_EQ(fw.pools_left().size(), 2u);
    EXPECT_TRUE(fw.nth(sim::svc::AllocatePool, 2).injected);
    EXPECT_EQ(fw.nth(sim::svc::AllocatePool, 2).status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.injected_failures(), 1u);
    bs().FreePool(blocks[0]);
    bs().FreePool(blocks[2]);
}

// A small scenario in the shape of a boot step: cleans up after itself on every failure.
efi_status scenario() {
    // The results of both frees are ignored, so a failing free does not change the returned
    // status. If the page allocation fails, the pool is still freed.
    efi_boot_services& bs = *firmware_system_table->BootServices;
    void* pool;
    efi_status status = bs.AllocatePool(EfiLoaderData, 64, &pool);
    if (status != EFI_SUCCESS) return status;
    efi_physical_address pages;
    status = bs.AllocatePages(AllocateAnyPages, EfiLoaderData, 4, &pages);
    if (status == EFI_SUCCESS) bs.FreePages(pages, 4);
    bs.FreePool(pool);
    return status;
}

// One clean run lists the calls, then the scenario is repeated once for each of them with that
// call failing.
TEST(SimSweep, EachCallOfAScenarioCanBeFailedInTurn) {
    std::vector<sim::failure_point> points;
    {
        sim::firmware fw;
        ASSERT_EQ(scenario(), EFI_SUCCESS);
        points = fw.failure_points();
    }
    // In call order: AllocatePool, AllocatePages, FreePages, FreePool.
    ASSERT_EQ(points.size(), 4u);
    std::vector<efi_status> results;
    for (const sim::failure_point& point : points) {
        sim::firmware fw;
        fw.fail(point, EFI_DEVICE_ERROR);
        results.push_back(scenario());
        // Shows that the run did reach the chosen call; without this, a point that was passed by
        // would look like a success.
        EXPECT_EQ(fw.injected_failures(), 1u) << point.target.name;
        // A failed free is the firmware's fault here, not a leak of the scenario.
        if (!sim::same_service(point.target, sim::svc::FreePool) &&
            !sim::same_service(point.target, sim::svc::FreePages))
            EXPECT_EQ(fw.leak_report(), "") << point.target.name;
    }
    // The two allocations pass their error on, while the two frees are ignored and give success.
    EXPECT_EQ(results, (std::vector<efi_status>{EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS}));
}

TEST_F(SimTest, HookChangesTheMapBetweenTwoCalls) {
    // The hook runs before the call is served, so the second GetMemoryMap already sees the extra
    // region, and a buffer sized by the first is one descriptor too small.
    fw.before(sim::svc::GetMemoryMap, [&](const sim::call_record& call) {
        if (call.ordinal == 2) fw.memory.add_region(EfiReservedMemoryType, 1 * GiB, 1);
    });
    uint64_t size = 0, key, descriptor_size;
    uint32_t version;
    bs().GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
    uint64_t probed = size;
    std::vector<uint8_t> buffer(probed);
    EXPECT_EQ(bs().GetMemoryMap(&size, reinterpret_cast<efi_memory_descriptor*>(buffer.data()), &key,
                                &descriptor_size, &version),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, probed + descriptor_size);
}

TEST_F(SimTest, LeakReportCanSpareInstalledTables) {
    void* table = nullptr;
    void* scratch = nullptr;
    ASSERT_EQ(bs().AllocatePool(EfiACPIReclaimMemory, 40, &table), EFI_SUCCESS);
    ASSERT_EQ(bs().AllocatePool(EfiLoaderData, 40, &scratch), EFI_SUCCESS);
    static const efi_guid guid = {0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
    ASSERT_EQ(bs().InstallConfigurationTable(&guid, table), EFI_SUCCESS);
    EXPECT_EQ(firmware_system_table->NumberOfTableEntries, 1u);
    EXPECT_EQ(firmware_system_table->ConfigurationTable[0].VendorTable, table);

    // With true, the block that an installed table points to is left out, while the scratch block
    // is still reported.
    EXPECT_NE(fw.leak_report(true).find("EfiLoaderData"), std::string::npos);
    EXPECT_EQ(fw.leak_report(true).find("EfiACPIReclaimMemory"), std::string::npos);
    bs().FreePool(scratch);
    EXPECT_EQ(fw.leak_report(true), "");
    EXPECT_NE(fw.leak_report(), "");

    // A null table removes the entry; removing it a second time finds nothing. The block itself is
    // not freed by this, so the test frees it afterwards.
    ASSERT_EQ(bs().InstallConfigurationTable(&guid, nullptr), EFI_SUCCESS);
    EXPECT_EQ(firmware_system_table->NumberOfTableEntries, 0u);
    EXPECT_EQ(bs().InstallConfigurationTable(&guid, nullptr), EFI_NOT_FOUND);
    bs().FreePool(table);
}

TEST_F(SimTest, FreePoolOfAnUnknownPointerIsAProblem) {
    // An address on the stack, which AllocatePool can't have returned.
    int not_pool;
    EXPECT_EQ(bs().FreePool(&not_pool), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.take_problems().size(), 1u);
}

TEST_F(SimTest, KernelEntryJumpsBackToTheTest) {
    // Volatile, because a plain local changed between setjmp and longjmp would have no defined
    // value afterwards.
    volatile bool returned = false;
    // setjmp gives 0 on the way in, and the simulated kernel entry then jumps back here with a
    // nonzero value. The body is not run again, and the line after cpu_enter_kernel is not
    // reached.
    if (setjmp(sim::cpu().arm_kernel_entry()) == 0) {
        cpu_enter_kernel(0x40000000, 0x48000000);
        returned = true;
    }
    EXPECT_FALSE(returned);
    EXPECT_TRUE(sim::cpu().kernel_entered);
    EXPECT_EQ(sim::cpu().kernel_fdt, 0x48000000u);
    EXPECT_EQ(sim::cpu().ops, (std::vector<sim::cpu_op>{{sim::cpu_op_kind::enter_kernel, 0x40000000}}));
}

TEST_F(SimTest, PayloadTrailerFollowsTheFrameUnaligned) {
    // With a payload that starts 3 bytes past a multiple of 4, these lengths put the trailer 3, 5,
    // 6 and 10 bytes past it, none of them aligned.
    for (size_t length : {0u, 2u, 3u, 7u}) {
        std::vector<uint8_t> frame(length, 0x28);
        sim::image().set_payload(frame, 0x01020304);
        // The trailer is the last four bytes before the end symbol, so its distance from the
        // payload's start is the frame's length.
        const uint8_t* trailer = image_size_trailer_end() - 4;
        EXPECT_EQ(size_t(trailer - image_payload_start()), length);
        EXPECT_NE(reinterpret_cast<uintptr_t>(trailer) % 4, 0u);
        EXPECT_NE(reinterpret_cast<uintptr_t>(image_payload_start()) % 2, 0u);
        // Little-endian: the lowest byte of 0x01020304 comes first.
        EXPECT_EQ(std::vector<uint8_t>(trailer, trailer + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
    }
}

// An injected EFI_BUFFER_TOO_SMALL still tells the size needed, the stride and the version,
// as the firmware does; another status writes nothing.
TEST_F(SimTest, InjectedTooSmallStillReportsTheMapSize) {
    for (efi_status injected : {EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR}) {
        fw.fail(sim::svc::GetMemoryMap, 1, injected);
        uint64_t size = 0, key = 0, stride = 0;
        uint32_t version = 0;
        EXPECT_EQ(bs().GetMemoryMap(&size, nullptr, &key, &stride, &version), injected);
        bool written = injected == EFI_BUFFER_TOO_SMALL;
        EXPECT_EQ(size, written ? fw.memory.descriptors().size() * fw.memory.descriptor_size : 0u);
        EXPECT_EQ(stride, written ? fw.memory.descriptor_size : 0u);
        EXPECT_EQ(version, written ? fw.memory.descriptor_version : 0u);
        EXPECT_EQ(key, 0u);
        // Restarts the count, so that call number 1 in the next round is again the first one.
        fw.forget_calls();
    }
}

TEST_F(SimTest, PartialShutdownTakesBootServicesOutAndAllowsOnlyMemoryServices) {
    fw.partial_shutdown_on_failed_exit = true;
    // Taken before the failed exit, which clears the pointer in the system table.
    efi_boot_services& services = fw.boot_services();
    // A key off by one is enough to make the exit fail and start the partial shutdown.
    EXPECT_EQ(services.ExitBootServices(fw.image_handle(), fw.memory.map_key() + 1), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.partly_shut_down());
    EXPECT_EQ(fw.system_table()->BootServices, nullptr);
    EXPECT_FALSE(fw.exited());
    void* block = nullptr;
    // Memory services still work in this state and record no problem, whereas the LocateProtocol
    // call below is recorded as one.
    ASSERT_EQ(services.AllocatePool(EfiLoaderData, 16, &block), EFI_SUCCESS);
    EXPECT_EQ(services.FreePool(block), EFI_SUCCESS);
    EXPECT_TRUE(fw.problems().empty());
    void* interface = nullptr;
    services.LocateProtocol(&EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr, &interface);
    EXPECT_EQ(fw.take_problems().size(), 1u);
}

}  // namespace
