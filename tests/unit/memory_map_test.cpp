#include "memory/memory_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/system_table.h"
#include "tests/sim/sim.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
// Also the offset of the first descriptor. It is 40 bytes here: a capacity of 6,336 leads to an
// allocation of 6,376.
constexpr uint64_t header_bytes = sizeof(memory_map_record);
// A marker that is compared and never dereferenced. Starting from it rather than from null shows
// whether a failed fetch wrote to the caller's pointer at all.
memory_map_record* const untouched = reinterpret_cast<memory_map_record*>(uintptr_t(0xDEADBEEF000));

class MemoryMapTest : public ::testing::Test {
  protected:
    // A map of exactly `count` descriptors, none of them merged with another.
    void shape_map(uint64_t count) {
        fw.memory.clear_map();
        // One page at every 16 MiB leaves gaps between neighbours, and the types alternate:
        // boot-services data at 16 MiB, conventional memory at 32 MiB and so on.
        for (uint64_t i = 0; i < count; i++)
            fw.memory.add_region(i % 2 ? EfiConventionalMemory : EfiBootServicesData, (i + 1) * 16 * MiB, 1);
    }

    // Grows the map by `extra` descriptors right before the nth GetMemoryMap call.
    void grow_map_before_read(uint64_t nth, uint64_t extra) {
        // The hook runs after this helper has returned, so the two numbers are captured by value.
        fw.before(sim::svc::GetMemoryMap, [this, nth, extra](const sim::call_record& call) {
            // Within one fetch the probe is call 1 and the read is call 2, so passing 2 changes
            // the map between them.
            if (call.ordinal != nth) return;
            for (uint64_t i = 0; i < extra; i++) fw.memory.add_region(EfiConventionalMemory, (1024 + i) * MiB, 1);
        });
    }

    // The record holds the simulated map as it is now, descriptor by descriptor.
    void expect_current_map(memory_map_record* map) {
        // Read from the simulation at the time of this call, so a test must compare before it
        // changes the map again.
        std::vector<efi_memory_descriptor> expected = fw.memory.descriptors();
        // Stops the helper on a mismatch, because the loop below would otherwise step past the
        // filled part of a shorter record.
        ASSERT_EQ(map->memory_map_size, expected.size() * map->descriptor_size);
        for (size_t i = 0; i < expected.size(); i++) {
            SCOPED_TRACE(i);
            // Steps by the size the firmware reported and not by sizeof, since UEFI allows
            // descriptors longer than the structure. At 48 bytes, descriptor 2 starts at offset
            // 96.
            efi_memory_descriptor d = load_memory_descriptor(memory_map_descriptor_at(map, i * map->descriptor_size));
            EXPECT_EQ(d.Type, expected[i].Type);
            EXPECT_EQ(d.PhysicalStart, expected[i].PhysicalStart);
            EXPECT_EQ(d.NumberOfPages, expected[i].NumberOfPages);
            EXPECT_EQ(d.Attribute, expected[i].Attribute);
        }
    }

    efi_boot_services& bs() { return fw.boot_services(); }

    sim::firmware fw;
};

// The probe offers no room, so its one useful answer is that the buffer is too small. Other
// answers, success included, become EFI_LOAD_ERROR and are not passed on.
TEST_F(MemoryMapTest, ProbeMustAnswerBufferTooSmall) {
    for (efi_status answer : {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR}) {
        for (uint32_t install : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << std::hex << "answer 0x" << answer << " install " << install);
            // Restarts the call numbers, so that the answer injected for call 1 meets this round's
            // probe.
            fw.forget_calls();
            fw.fail(sim::svc::GetMemoryMap, 1, answer);
            memory_map_record* map = untouched;
            EXPECT_EQ(efi_fetch_memory_map(&map, install), EFI_LOAD_ERROR);
            EXPECT_EQ(map, untouched);
            // A single entry proves that the fetch stopped before it allocated or installed
            // anything.
            EXPECT_EQ(fw.sequence(), std::vector<std::string>{"GetMemoryMap"});
            EXPECT_EQ(fw.leak_report(), "");
        }
    }
}

TEST_F(MemoryMapTest, ProbeAsksWithNoRoomAndNoBuffer) {
    memory_map_record* map = nullptr;
    ASSERT_EQ(efi_fetch_memory_map(&map, 0), EFI_SUCCESS);
    // The size travels by pointer, so its value appears in inputs, while the null buffer is a
    // plain argument.
    const sim::call_record& probe = fw.nth(sim::svc::GetMemoryMap, 1);
    EXPECT_EQ(probe.inputs, std::vector<uint64_t>{0});
    EXPECT_EQ(probe.arg(1), 0u);
    EXPECT_EQ(probe.status, EFI_BUFFER_TOO_SMALL);
    bs().FreePool(map);
}

TEST_F(MemoryMapTest, RoomFor32MoreDescriptorsThanTheProbeReported) {
    // 100 descriptors of 48 bytes: a probe of 4,800 bytes.
    shape_map(100);
    // The map grows between the probe and the read, so the answer differs from both the
    // probe and the capacity.
    grow_map_before_read(2, 3);
    memory_map_record* map = nullptr;
    ASSERT_EQ(efi_fetch_memory_map(&map, 0), EFI_SUCCESS);

    const sim::call_record& allocate = fw.nth(sim::svc::AllocatePool, 1);
    EXPECT_EQ(allocate.arg(0), uint64_t(EfiLoaderData));
    // 32 spare descriptors take 32 * 48 = 1,536 bytes. 4,800 + 1,536 gives a capacity of 6,336,
    // and the 40-byte header brings the request to 6,376.
    EXPECT_EQ(allocate.arg(1), 6376u);
    // The record starts exactly where the pool block starts, which is what lets the caller pass it
    // to FreePool.
    EXPECT_EQ(allocate.outputs, std::vector<uint64_t>{sim::as_argument(map)});

    EXPECT_EQ(map->buffer_capacity, 6336u);
    EXPECT_EQ(map->memory_map_size, 103u * 48u);
    EXPECT_EQ(map->descriptor_size, 48u);
    EXPECT_EQ(map->descriptor_version, 1u);
    // The key has to come from the second read, because the map changed after the probe.
    EXPECT_EQ(map->map_key, fw.memory.map_key());
    expect_current_map(map);

    // The read is offered the whole capacity, into the record's own fields.
    const sim::call_record& read = fw.nth(sim::svc::GetMemoryMap, 2);
    // The size field is both input and output: 6,336 before the call and 4,944 after it. The input
    // can therefore be seen only in the log.
    EXPECT_EQ(read.inputs, std::vector<uint64_t>{6336});
    EXPECT_EQ(read.args, (std::vector<uint64_t>{sim::as_argument(&map->memory_map_size),
                                                 sim::as_argument(map) + header_bytes,
                                                 sim::as_argument(&map->map_key),
                                                 sim::as_argument(&map->descriptor_size),
                                                 sim::as_argument(&map->descriptor_version)}));

    // The caller owns the working copy; nothing is installed.
    EXPECT_EQ(fw.count(sim::svc::InstallConfigurationTable), 0u);
    EXPECT_EQ(fw.tables.find(final_memory_map_table_guid), nullptr);
    ASSERT_EQ(fw.pools_left().size(), 1u);
    EXPECT_EQ(bs().FreePool(map), EFI_SUCCESS);
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(MemoryMapTest, InstalledRecordIsRegisteredBeforeItIsFilled) {
    memory_map_record* map = nullptr;
    ASSERT_EQ(efi_fetch_memory_map(&map, 1), EFI_SUCCESS);

    // The installation needs the address from the allocation, and it must precede the second read
    // because installing a table can change the map and make an earlier key stale.
    EXPECT_EQ(fw.sequence(), (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                                       "GetMemoryMap"}));
    // Loader data may be reused once the operating system takes over. ACPI reclaim memory stays
    // reserved until the system has read the tables in it, so an installed record survives there.
    EXPECT_EQ(fw.nth(sim::svc::AllocatePool, 1).arg(0), uint64_t(EfiACPIReclaimMemory));
    const sim::call_record& install = fw.nth(sim::svc::InstallConfigurationTable, 1);
    EXPECT_EQ(install.pointer<memory_map_record>(1), map);
    efi_guid installed_guid;
    // The log holds the 16 GUID bytes as 64-bit words, so they are copied into a GUID before the
    // comparison.
    std::memcpy(&installed_guid, install.inputs.data(), sizeof installed_guid);
    EXPECT_TRUE(efi_guid_equal(installed_guid, final_memory_map_table_guid));

    EXPECT_EQ(fw.tables.find(final_memory_map_table_guid), map);
    // The key already covers the installation, so it is good for ExitBootServices.
    EXPECT_EQ(map->map_key, fw.memory.map_key());
    expect_current_map(map);
    // The record is neither freed nor uninstalled here, and the report must still be empty when
    // called with true.
    EXPECT_EQ(fw.leak_report(true), "");
}

TEST_F(MemoryMapTest, OnlyBitZeroOfTheFlagAsksForInstallation) {
    // 2 and 0xFFFFFFFE are nonzero with bit 0 clear, so a plain test for nonzero would fail on
    // them. 3 shows that a further bit does not prevent the installation.
    const std::pair<uint32_t, bool> cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {0xFFFFFFFE, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        fw.forget_calls();
        memory_map_record* map = nullptr;
        ASSERT_EQ(efi_fetch_memory_map(&map, c.first), EFI_SUCCESS);
        EXPECT_EQ(fw.nth(sim::svc::AllocatePool, 1).arg(0),
                  uint64_t(c.second ? EfiACPIReclaimMemory : EfiLoaderData));
        EXPECT_EQ(fw.tables.find(final_memory_map_table_guid), c.second ? map : nullptr);
        // A null table removes the entry. This has to come before FreePool, or the entry would
        // point at freed memory and the next round could still find it.
        if (c.second) ASSERT_EQ(bs().InstallConfigurationTable(&final_memory_map_table_guid, nullptr), EFI_SUCCESS);
        ASSERT_EQ(bs().FreePool(map), EFI_SUCCESS);
    }
    EXPECT_EQ(fw.leak_report(), "");
}

// One injected failure with the state expected after it. The status is both what the firmware
// answers and what the fetch must return.
struct fetch_failure {
    const char* what;
    sim::service target;
    // Which call of the target service fails, counted from 1 since the log was last cleared.
    uint64_t nth;
    efi_status status;
    uint32_t install;
    uint64_t reads;            // GetMemoryMap calls made
    bool earlier_table_stays;  // false once the installation has replaced it
};

// Breaks each step after the probe in turn. The steps already done must be undone, and the caller
// must get the firmware's status unchanged.
TEST_F(MemoryMapTest, FailureLeavesNothingAllocatedOrInstalled) {
    const fetch_failure cases[] = {
        {"pool", sim::svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES, 0, 1, true},
        {"pool, installing", sim::svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES, 1, 1, true},
        {"installation", sim::svc::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES, 1, 1, true},
        {"read", sim::svc::GetMemoryMap, 2, EFI_DEVICE_ERROR, 0, 2, true},
        {"read, installed", sim::svc::GetMemoryMap, 2, EFI_DEVICE_ERROR, 1, 2, false},
    };
    // Only the address matters, as a table pointer that can be told apart from the record.
    int earlier_table = 0;
    for (const fetch_failure& c : cases) {
        SCOPED_TRACE(c.what);
        // A table that stood under the GUID before is replaced by the installation, so it
        // cannot come back either.
        fw.tables.install(final_memory_map_table_guid, &earlier_table);
        fw.forget_calls();
        fw.fail(c.target, c.nth, c.status);
        memory_map_record* map = untouched;
        EXPECT_EQ(efi_fetch_memory_map(&map, c.install), c.status);
        EXPECT_EQ(map, untouched);
        EXPECT_EQ(fw.count(sim::svc::GetMemoryMap), c.reads);
        EXPECT_EQ(fw.leak_report(), "");
        // A refused installation leaves the old entry alone. After a failed read the entry has
        // already been overwritten and is then removed, so the lookup gives null.
        EXPECT_EQ(fw.tables.find(final_memory_map_table_guid), c.earlier_table_stays ? &earlier_table : nullptr);
    }
}

TEST_F(MemoryMapTest, MapGrownByMoreThan32DescriptorsFailsTheInstalledRead) {
    shape_map(10);
    // 10 descriptors make a probe of 480 bytes and a capacity of 480 + 1,536 = 2,016, enough for
    // 42. With 33 more the map has 43 and needs 2,064 bytes.
    grow_map_before_read(2, 33);
    int earlier_table = 0;
    fw.tables.install(final_memory_map_table_guid, &earlier_table);
    memory_map_record* map = untouched;
    // The fetch does not try again with a larger buffer; the status of the read goes straight to
    // the caller.
    EXPECT_EQ(efi_fetch_memory_map(&map, 1), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(map, untouched);
    EXPECT_EQ(fw.tables.find(final_memory_map_table_guid), nullptr);
    const sim::call_record& removal = fw.nth(sim::svc::InstallConfigurationTable, 2);
    EXPECT_EQ(removal.arg(1), 0u);
    // The table is gone before its record goes back to the pool.
    EXPECT_EQ(fw.sequence(), (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                                       "GetMemoryMap", "InstallConfigurationTable", "FreePool"}));
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(MemoryMapTest, FailedRemovalAfterAFailedReadStillFreesTheRecord) {
    fw.fail(sim::svc::GetMemoryMap, 2, EFI_DEVICE_ERROR);
    // Call 1 is the installation and must succeed, so the refusal is set for call 2, the removal.
    fw.fail(sim::svc::InstallConfigurationTable, 2, EFI_INVALID_PARAMETER);
    memory_map_record* map = untouched;
    // The caller sees the error of the read, not the later one from the removal.
    EXPECT_EQ(efi_fetch_memory_map(&map, 1), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.count(sim::svc::FreePool), 1u);
    EXPECT_EQ(fw.pools_left().size(), 0u);
    // The injected refusal left the entry behind; only the test's own clean-up removes it.
    fw.tables.change(&final_memory_map_table_guid, nullptr);
}

// A descriptor size too short for a descriptor, or a map size past the room offered, is
// refused by the read itself: no caller gets a record that a walk could overrun.
TEST(MemoryMapAnswerTest, AnswerNoWalkCanUseIsAFailedRead) {
    for (const sim::map_answer_case& c : sim::map_answer_cases()) {
        for (uint32_t install : {0u, 1u}) {
            SCOPED_TRACE(c.label + (install ? ", installing" : ""));
            sim::firmware fw;
            fw.memory.use(c);
            memory_map_record* map = untouched;
            efi_status status = efi_fetch_memory_map(&map, install);
            EXPECT_EQ(fw.count(sim::svc::GetMemoryMap), 2u);
            if (!c.usable) {
                EXPECT_EQ(status, EFI_LOAD_ERROR);
                EXPECT_EQ(map, untouched);
                EXPECT_EQ(fw.tables.find(final_memory_map_table_guid), nullptr);
                EXPECT_EQ(fw.leak_report(), "");
                continue;
            }
            // A ragged end is kept as reported; the walks take whole descriptors only.
            ASSERT_EQ(status, EFI_SUCCESS);
            EXPECT_EQ(map->descriptor_size, c.layout_stride);
            EXPECT_EQ(map->memory_map_size, fw.memory.regions().size() * c.layout_stride + c.fault.tail);
            EXPECT_EQ(map->memory_map_size, map->buffer_capacity);
            if (install) ASSERT_EQ(fw.boot_services().InstallConfigurationTable(&final_memory_map_table_guid, nullptr),
                                   EFI_SUCCESS);
            ASSERT_EQ(fw.boot_services().FreePool(map), EFI_SUCCESS);
            EXPECT_EQ(fw.leak_report(), "");
        }
    }
}

// --- configuration-table lookup ---

constexpr efi_guid guid_a = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}};
constexpr efi_guid guid_b = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbc}};
// Differs from guid_a in the first field only, as guid_b does in the last byte only, so a
// comparison that skips either end would be noticed.
constexpr efi_guid guid_c = {0x99999999, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}};

class ConfigTableLookupTest : public ::testing::Test {
  protected:
    // Points the system table at the test's own array with the given count.
    void use_entries(efi_configuration_table* entries, uint64_t count) {
        // Writing the fields directly allows duplicates and counts that do not match the array.
        // The array must outlive the lookups, since only its address is stored.
        fw.system_table()->ConfigurationTable = entries;
        fw.system_table()->NumberOfTableEntries = count;
    }

    sim::firmware fw;
    // These two serve as distinct table addresses; their values are never read.
    int first = 0;
    int second = 0;
};

TEST_F(ConfigTableLookupTest, FindsTheEntryWithTheGuid) {
    fw.tables.install(guid_c, &second);
    fw.tables.install(guid_a, &first);
    EXPECT_EQ(efi_lookup_config_table(&guid_a), &first);
    EXPECT_EQ(efi_lookup_config_table(&guid_c), &second);
    // A GUID that differs in its last byte only is another table.
    EXPECT_EQ(efi_lookup_config_table(&guid_b), nullptr);
    EXPECT_EQ(efi_lookup_config_table(&final_memory_map_table_guid), nullptr);
    // The lookup makes no boot-service call, and neither does the set-up through fw.tables show in
    // the log.
    EXPECT_EQ(fw.calls().size(), 0u);
}

TEST_F(ConfigTableLookupTest, TwoEntriesOfOneGuidGiveTheFirst) {
    // The match stands at index 1 and again at index 2, so taking the first entry or the last
    // match would both fail.
    efi_configuration_table entries[] = {{guid_c, &second}, {guid_a, &first}, {guid_a, &second}};
    use_entries(entries, 3);
    EXPECT_EQ(efi_lookup_config_table(&guid_a), &first);
}

TEST_F(ConfigTableLookupTest, CountIsTheLow32BitsAsASignedNumber) {
    efi_configuration_table entries[] = {{guid_a, &first}};
    // Read as unsigned, 0x80000000 and 0xFFFFFFFF would let the lookup reach index 0 and find the
    // entry, so null there proves the signed comparison.
    const std::pair<uint64_t, bool> cases[] = {
        {0, false},
        {1, true},
        {0x100000000ull, false},  // low half 0
        {0x100000001ull, true},   // low half 1
        {0x80000000ull, false},   // negative
        {0xFFFFFFFFull, false},   // -1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "count 0x" << c.first);
        // A matching entry stands at index 0: a count below 1 must not reach it.
        use_entries(entries, c.first);
        EXPECT_EQ(efi_lookup_config_table(&guid_a), c.second ? &first : nullptr);
    }
}

TEST_F(ConfigTableLookupTest, EntriesBeyondTheCountAreNotRead) {
    efi_configuration_table entries[] = {{guid_c, &second}, {guid_a, &first}};
    use_entries(entries, 1);
    // The matching entry exists in memory at index 1, but a count of 1 ends the search after index
    // 0.
    EXPECT_EQ(efi_lookup_config_table(&guid_a), nullptr);
    EXPECT_EQ(efi_lookup_config_table(&guid_c), &second);
}

}  // namespace
