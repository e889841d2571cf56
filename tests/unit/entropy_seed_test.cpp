#include "platform/entropy_seed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "include/options.h"
#include "tests/sim/rng_model.h"
#include "tests/sim/sim.h"

namespace {

using bytes = std::vector<uint8_t>;

const std::string allocation_warning = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string obtain_warning =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const std::string retain_warning = "EFI stub: WARNING: Retaining bootloader-supplied seed only\r\n";

// A read that reports more bytes than the room it was given.
uint64_t claimed_extra = 0;
decltype(efi_runtime_services::GetVariable) honest_get_variable = nullptr;
efi_status overclaiming_get_variable(const char16_t* name, const efi_guid* vendor, uint32_t* attributes,
                                     uint64_t* size, void* data) {
    efi_status status = honest_get_variable(name, vendor, attributes, size, data);
    if (status == EFI_SUCCESS && data != nullptr) *size += claimed_extra;
    return status;
}

// A conditioned algorithm: a firmware that offers only it lacks the raw source.
constexpr efi_guid ctr_drbg_algorithm = {
    0xa7af67cb, 0x603b, 0x4d42, {0xba, 0x21, 0x70, 0xbf, 0xb6, 0x29, 0x3f, 0x96}};

// Bytes are cut to eight bits, so long patterns wrap: the last byte of variable_bytes(64) is 0x81
// + 63 * 3 = 318, stored as 0x3e.
bytes pattern(size_t length, uint8_t first, uint8_t step) {
    bytes result(length);
    for (size_t i = 0; i < length; i++) result[i] = uint8_t(first + i * step);
    return result;
}
// Three sources that never share a byte at the same offset.
const bytes rng_bytes = pattern(32, 0x40, 1);
bytes variable_bytes(size_t length) { return pattern(length, 0x81, 3); }
bytes earlier_bytes(size_t length) { return pattern(length, 0x07, 5); }

// The order of the parts is part of the expectation: the seed holds the RNG's bytes first, then
// the variable's, then the earlier table's.
bytes joined(std::initializer_list<bytes> parts) {
    bytes result;
    for (const bytes& part : parts) result.insert(result.end(), part.begin(), part.end());
    return result;
}

enum class rng_kind {
    none,
    raw,               // offers the raw algorithm
    default_only,      // lacks raw; the default algorithm delivers
    raw_not_ready,     // raw answers EFI_NOT_READY
    raw_failing,       // raw answers EFI_DEVICE_ERROR after writing all 32 bytes
    default_failing,   // lacks raw; the default answers EFI_DEVICE_ERROR
    no_interface,      // found, but the lookup hands back no interface
};

// Makes the nth call of one service answer with status. Counting starts at 1 and leaves out the
// calls the fixture made during setup.
struct injected {
    sim::service target;
    uint64_t nth;
    efi_status status;
};

struct sources {
    rng_kind rng = rng_kind::none;
    size_t variable = 0;                // "RandomSeed" bytes; 0: no variable
    std::optional<uint32_t> earlier = {};  // an earlier table's seed_length
    std::vector<injected> failures = {};
    std::optional<size_t> read_finds = {};  // the variable's size by the time it is read
    uint64_t read_claims_more = 0;          // added to the size a successful read reports
};

// Cases fill this by position and leave the tail at its defaults, so a new field belongs at the
// end. The block can be larger than 4 plus the seed, because room reserved for a source that later
// fails stays in the block: a failing RNG with a 64-byte variable gives a block of 100 and a seed
// of 64.
struct outcome {
    efi_status status = EFI_SUCCESS;
    std::optional<bytes> seed = {};      // the new table's seed bytes; none: no table
    std::optional<uint64_t> block = {};  // the size asked of the pool; none: no request
    std::string console = {};            // at a threshold that shows warnings
    bool variable_stays = false;
    bool variable_room_wiped = false;  // the variable's room after the RNG's bytes reads zero
    bool earlier_taken = false;        // zeroed and released
};

class SeedFixture {
  public:
    explicit SeedFixture(const sources& s) : given(s) {
        if (s.rng == rng_kind::no_interface) {
            fw.protocols.add(nullptr, EFI_RNG_PROTOCOL_GUID, nullptr);
        } else if (s.rng != rng_kind::none) {
            sim::rng_model& rng = fw.make<sim::rng_model>(fw);
            if (s.rng == rng_kind::default_only || s.rng == rng_kind::default_failing)
                rng.algorithms = {ctr_drbg_algorithm};
            if (s.rng == rng_kind::raw_not_ready) rng.answer = EFI_NOT_READY;
            if (s.rng == rng_kind::raw_failing || s.rng == rng_kind::default_failing) {
                rng.answer = EFI_DEVICE_ERROR;
                rng.bytes_on_failure = 32;
            }
            rng.queue_bytes(rng_bytes);
            rng.install();
        }
        if (s.variable != 0) fw.variables.set(u"RandomSeed", entropy_seed_table_guid, variable_bytes(s.variable));
        // An unrelated variable of the same vendor and one of the same name elsewhere stay.
        fw.variables.set(u"RandomSeedX", entropy_seed_table_guid, {1, 2});
        fw.variables.set(u"RandomSeed", EFI_GLOBAL_VARIABLE, {3, 4});
        if (s.earlier) {
            uint32_t length = *s.earlier;
            size_t stored = length <= 600 ? length : 16;  // a huge length need not be backed
            void* pool = nullptr;
            EXPECT_EQ(fw.boot_services().AllocatePool(EfiACPIReclaimMemory, 4 + stored, &pool), EFI_SUCCESS);
            earlier = static_cast<uint8_t*>(pool);
            std::memcpy(earlier, &length, 4);
            bytes content = earlier_bytes(stored);
            if (stored != 0) std::memcpy(earlier + 4, content.data(), stored);
            earlier_stored = stored;
            fw.tables.install(entropy_seed_table_guid, earlier);
        }
        // What each released block held as it went.
        fw.before(sim::svc::FreePool, [this](const sim::call_record& call) {
            const sim::pool_block* block = fw.memory.find_pool(call.pointer<void>(0));
            if (block == nullptr) return;
            const uint8_t* p = static_cast<const uint8_t*>(block->address);
            released.push_back({reinterpret_cast<uintptr_t>(p), bytes(p, p + block->size)});
        });
        if (s.read_finds) {
            // The variable is rewritten between the probe and the read.
            fw.before(sim::svc::GetVariable, [this](const sim::call_record& call) {
                if (call.arg(4) != 0)
                    fw.variables.set(u"RandomSeed", entropy_seed_table_guid, variable_bytes(*given.read_finds));
            });
        }
        if (s.read_claims_more != 0) {
            claimed_extra = s.read_claims_more;
            honest_get_variable = fw.runtime_services().GetVariable;
            fw.runtime_services().GetVariable = overclaiming_get_variable;
        }
        fw.forget_calls();
        fw.mark_baseline();
        for (const injected& f : s.failures) fw.fail(f.target, f.nth, f.status);
    }

    // Finds a block by the address it had, without reading through it. The result points into
    // `released`, so another FreePool call can invalidate it; null means the block was not
    // released.
    const bytes* released_content(const void* address) const {
        for (const auto& r : released)
            if (r.first == reinterpret_cast<uintptr_t>(address)) return &r.second;
        return nullptr;
    }

    sources given;
    sim::firmware fw;
    // Null when the case has no earlier table. Once the table has been released this is good for
    // comparing addresses but not for reading.
    uint8_t* earlier = nullptr;
    // The bytes really present after the length field, which differ from the length itself in the
    // all-ones case: 16 against 0xffffffff.
    size_t earlier_stored = 0;
    std::vector<std::pair<uintptr_t, bytes>> released;
};

// Judges one finished run. A failed ASSERT leaves this function alone, so the caller still goes on
// to its console and problem checks.
void expect_outcome(SeedFixture& f, efi_status status, const outcome& want) {
    sim::firmware& fw = f.fw;
    EXPECT_EQ(status, want.status);

    // The block: its size, the seed when installed, all zeros when released.
    const sim::call_record* request = nullptr;
    // Keeps the last request; null after the loop means that none was made, which is expected when
    // there is neither an RNG nor a variable.
    for (const sim::call_record* call : fw.calls_of(sim::svc::AllocatePool)) request = call;
    ASSERT_EQ(request != nullptr, want.block.has_value());
    void* block = nullptr;
    if (request) {
        EXPECT_EQ(request->arg(0), uint64_t(EfiACPIReclaimMemory));
        EXPECT_EQ(request->arg(1), *want.block);
        // A refused request has no output, so `block` stays null and the check for a wiped release
        // below is skipped.
        if (!request->outputs.empty()) block = reinterpret_cast<void*>(uintptr_t(request->outputs[0]));
    }
    void* installed = fw.tables.find(entropy_seed_table_guid);
    if (want.seed) {
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(installed, block);
        const uint8_t* p = static_cast<const uint8_t*>(block);
        uint32_t length;
        std::memcpy(&length, p, 4);
        EXPECT_EQ(length, want.seed->size());
        EXPECT_EQ(bytes(p + 4, p + 4 + want.seed->size()), *want.seed);
        // Covers an RNG that delivered and a variable that failed. With 32 and 64 bytes, offsets
        // 36 to 99 must read zero, so nothing read from a variable that could not be deleted stays
        // behind the seed.
        if (want.variable_room_wiped) {
            size_t from = 4 + want.seed->size();
            EXPECT_EQ(bytes(p + from, p + from + f.given.variable), bytes(f.given.variable, 0));
        }
        EXPECT_EQ(f.released_content(block), nullptr);
    } else {
        // An earlier table may rightly still be installed here, so the check rules out the new
        // block and not every table.
        EXPECT_NE(installed != nullptr && installed == block, true);
        if (block != nullptr) {
            const bytes* wiped = f.released_content(block);
            ASSERT_NE(wiped, nullptr) << "the block was not released";
            // Compares the full requested size, so the length field must be wiped along with the
            // seed bytes.
            EXPECT_EQ(*wiped, bytes(*want.block, 0));
        }
    }
    EXPECT_EQ(fw.leak_report(true), "");

    // The variable goes exactly when it was read and deleted.
    if (f.given.variable != 0) {
        const sim::variable* left = fw.variables.find(u"RandomSeed", entropy_seed_table_guid);
        EXPECT_EQ(left != nullptr, want.variable_stays);
        if (left) EXPECT_EQ(left->data, variable_bytes(f.given.variable));
    }
    EXPECT_NE(fw.variables.find(u"RandomSeedX", entropy_seed_table_guid), nullptr);
    EXPECT_NE(fw.variables.find(u"RandomSeed", EFI_GLOBAL_VARIABLE), nullptr);

    // The earlier table: zeroed and released when taken, else left as it was; installed
    // still only when no new table replaced it.
    if (f.earlier != nullptr) {
        const bytes* gone = f.released_content(f.earlier);
        EXPECT_EQ(gone != nullptr, want.earlier_taken);
        uint32_t length = *f.given.earlier;
        bytes length_field(4);
        std::memcpy(length_field.data(), &length, 4);
        if (gone) {
            // The wipe covers the seed bytes and leaves the length field as it was.
            EXPECT_EQ(*gone, joined({length_field, bytes(f.earlier_stored, 0)}));
        } else {
            // Reading through `earlier` is allowed here because the block was not released.
            EXPECT_EQ(bytes(f.earlier, f.earlier + 4 + f.earlier_stored),
                      joined({length_field, earlier_bytes(f.earlier_stored)}));
            // A new table can replace an earlier one without taking it, as with a length of 513.
            // The old block then stays allocated and unchanged, but is no longer the installed
            // one.
            if (!want.seed) EXPECT_EQ(installed, f.earlier);
        }
    }
}

struct seed_case {
    const char* what;
    sources given;
    outcome want;
};

void run_cases(const std::vector<seed_case>& cases) {
    for (const seed_case& c : cases) {
        // Warnings show above threshold 4 and hide at it.
        for (int32_t threshold : {4, 5}) {
            SCOPED_TRACE(std::string(c.what) + " at threshold " + std::to_string(threshold));
            SeedFixture f(c.given);
            log_threshold = threshold;
            efi_status status = efi_install_entropy_seed_table();
            expect_outcome(f, status, c.want);
            EXPECT_EQ(f.fw.console.text(), threshold == 4 ? "" : c.want.console);
            EXPECT_EQ(f.fw.problems(), std::vector<std::string>{});
        }
    }
}

// The first GetVariable asks for the size and the second reads the data, so failing call 2 leaves
// the variable's room already reserved.
const injected read_fails{sim::svc::GetVariable, 2, EFI_DEVICE_ERROR};
const injected delete_fails{sim::svc::SetVariable, 1, EFI_WRITE_PROTECTED};
const injected pool_refuses{sim::svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES};
// At this point the variable has been read and deleted. The earlier table must still be intact,
// which holds only if it is wiped after a successful installation.
const injected install_fails{sim::svc::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES};

TEST(EntropySeedTest, SourceCombinations) {
    const bytes var64 = variable_bytes(64);
    const std::string failed = obtain_warning;
    const std::string failed_retained = obtain_warning + retain_warning;
    run_cases({
        {"raw RNG alone", {rng_kind::raw}, {EFI_SUCCESS, rng_bytes, 36}},
        {"raw unsupported: the default fills the same bytes", {rng_kind::default_only},
         {EFI_SUCCESS, rng_bytes, 36}},
        {"raw not ready, no variable", {rng_kind::raw_not_ready}, {EFI_NOT_READY, {}, 36, failed}},
        {"default fails after raw unsupported", {rng_kind::default_failing}, {EFI_DEVICE_ERROR, {}, 36, failed}},
        {"no RNG, a 64-byte variable", {rng_kind::none, 64}, {EFI_SUCCESS, var64, 68}},
        {"RNG and a 64-byte variable", {rng_kind::raw, 64}, {EFI_SUCCESS, joined({rng_bytes, var64}), 100}},
        {"RNG delivering nothing and a 64-byte variable", {rng_kind::raw_failing, 64}, {EFI_SUCCESS, var64, 100}},
        {"a 1-byte variable", {rng_kind::none, 1}, {EFI_SUCCESS, variable_bytes(1), 5}},
        {"no RNG, the variable not deleted", {rng_kind::none, 64, {}, {delete_fails}},
         {EFI_WRITE_PROTECTED, {}, 68, failed, true}},
        {"no RNG, the variable not read", {rng_kind::none, 64, {}, {read_fails}},
         {EFI_DEVICE_ERROR, {}, 68, failed, true}},
        {"RNG, the variable not deleted", {rng_kind::raw, 64, {}, {delete_fails}},
         {EFI_SUCCESS, rng_bytes, 100, "", true, true}},
        {"RNG, the variable not read", {rng_kind::raw, 64, {}, {read_fails}},
         {EFI_SUCCESS, rng_bytes, 100, "", true, true}},
        {"nothing at all", {}, {EFI_NOT_FOUND, {}, {}}},
        {"no RNG, no variable, an earlier table", {rng_kind::none, 0, 16}, {EFI_NOT_FOUND, {}, {}}},
        {"RNG and an earlier table of 512", {rng_kind::raw, 0, 512},
         {EFI_SUCCESS, joined({rng_bytes, earlier_bytes(512)}), 548, "", false, false, true}},
        {"RNG and an earlier table of 1", {rng_kind::raw, 0, 1},
         {EFI_SUCCESS, joined({rng_bytes, earlier_bytes(1)}), 37, "", false, false, true}},
        {"RNG and an earlier table of 513", {rng_kind::raw, 0, 513}, {EFI_SUCCESS, rng_bytes, 36}},
        {"RNG and an earlier table of length all ones", {rng_kind::raw, 0, 0xffffffffu},
         {EFI_SUCCESS, rng_bytes, 36}},
        {"RNG and an empty earlier table", {rng_kind::raw, 0, 0}, {EFI_SUCCESS, rng_bytes, 36}},
        {"all three in order", {rng_kind::raw, 64, 16},
         {EFI_SUCCESS, joined({rng_bytes, var64, earlier_bytes(16)}), 116, "", false, false, true}},
        {"variable and earlier table, no RNG", {rng_kind::none, 64, 16},
         {EFI_SUCCESS, joined({var64, earlier_bytes(16)}), 84, "", false, false, true}},
        {"RNG failing, the variable not deleted, an earlier table",
         {rng_kind::raw_failing, 64, 16, {delete_fails}}, {EFI_WRITE_PROTECTED, {}, 116, failed_retained, true}},
        {"the earlier table alone is not enough", {rng_kind::raw_not_ready, 0, 16},
         {EFI_NOT_READY, {}, 52, failed_retained}},
        {"an earlier table and the pool refuses", {rng_kind::raw, 64, 16, {pool_refuses}},
         {EFI_OUT_OF_RESOURCES, {}, 116, allocation_warning + retain_warning, true}},
        {"an earlier table of 513 and the pool refuses", {rng_kind::raw, 0, 513, {pool_refuses}},
         {EFI_OUT_OF_RESOURCES, {}, 36, allocation_warning + retain_warning}},
        {"the pool refuses, no earlier table", {rng_kind::raw, 0, {}, {pool_refuses}},
         {EFI_OUT_OF_RESOURCES, {}, 36, allocation_warning}},
        {"installation fails: the deleted variable is lost", {rng_kind::raw, 64, 16, {install_fails}},
         {EFI_OUT_OF_RESOURCES, {}, 116, failed_retained}},
        // A lookup that succeeds without an interface is no RNG at all.
        {"an RNG without an interface", {rng_kind::no_interface}, {EFI_NOT_FOUND, {}, {}}},
        {"an RNG without an interface and an earlier table", {rng_kind::no_interface, 0, 16},
         {EFI_NOT_FOUND, {}, {}}},
        {"an RNG without an interface and a 64-byte variable", {rng_kind::no_interface, 64},
         {EFI_SUCCESS, var64, 68}},
    });
}

// The size a read reports is what it delivered; a read that claims more than its room has
// failed like any other, and the variable stays.
TEST(EntropySeedTest, ReadSizeIsTheReadsOwn) {
    const std::string failed = obtain_warning;
    const bytes var40 = variable_bytes(40);
    run_cases({
        {"a shorter read after the RNG, an earlier table after it", {rng_kind::raw, 64, 16, {}, 40},
         {EFI_SUCCESS, joined({rng_bytes, var40, earlier_bytes(16)}), 116, "", false, false, true}},
        {"a shorter read alone", {rng_kind::none, 64, {}, {}, 40}, {EFI_SUCCESS, var40, 68}},
        {"a 1-byte read of a 64-byte probe", {rng_kind::raw, 64, {}, {}, 1},
         {EFI_SUCCESS, joined({rng_bytes, variable_bytes(1)}), 100}},
        {"one byte more, an earlier table of 512", {rng_kind::raw, 64, 512, {}, {}, 1},
         {EFI_SUCCESS, joined({rng_bytes, earlier_bytes(512)}), 612, "", true, false, true}},
        {"one byte more after the RNG", {rng_kind::raw, 64, {}, {}, {}, 1},
         {EFI_SUCCESS, rng_bytes, 100, "", true, true}},
        {"one byte more alone", {rng_kind::none, 64, {}, {}, {}, 1}, {EFI_BUFFER_TOO_SMALL, {}, 68, failed, true}},
        {"all ones, an earlier table", {rng_kind::none, 64, 16, {}, {}, ~0ull - 64},
         {EFI_BUFFER_TOO_SMALL, {}, 84, failed + retain_warning, true}},
    });
}

// What the firmware is asked, in order: the room is fixed before any source is read, raw
// comes first, and the default algorithm only after raw proved unsupported.
TEST(EntropySeedTest, FirmwareCallsInOrder) {
    struct order_case {
        rng_kind rng;
        std::vector<std::string> calls;
        std::vector<bool> raw_asked;  // per GetRNG: the raw GUID (true) or NULL
    };
    const std::vector<std::string> lead = {"LocateProtocol", "GetVariable", "AllocatePool"};
    const std::vector<std::string> tail = {"GetVariable", "SetVariable", "InstallConfigurationTable"};
    auto calls = [&](std::vector<std::string> rng) {
        std::vector<std::string> all = lead;
        all.insert(all.end(), rng.begin(), rng.end());
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const order_case cases[] = {
        {rng_kind::raw, calls({"Rng.GetRNG"}), {true}},
        {rng_kind::default_only, calls({"Rng.GetRNG", "Rng.GetRNG"}), {true, false}},
        {rng_kind::raw_not_ready, calls({"Rng.GetRNG"}), {true}},
        {rng_kind::default_failing, calls({"Rng.GetRNG", "Rng.GetRNG"}), {true, false}},
        {rng_kind::none, calls({}), {}},
        {rng_kind::no_interface, calls({}), {}},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.calls.size());
        SeedFixture f({c.rng, 8});
        efi_install_entropy_seed_table();
        sim::firmware& fw = f.fw;
        std::vector<std::string> seen;
        for (const std::string& name : fw.sequence())
            if (name != "CopyMem" && name != "SetMem" && name != "FreePool") seen.push_back(name);
        EXPECT_EQ(seen, c.calls);

        const sim::call_record& locate = fw.nth(sim::svc::LocateProtocol, 1);
        EXPECT_TRUE(efi_guid_equal(*locate.pointer<const efi_guid>(0), EFI_RNG_PROTOCOL_GUID));
        // The probe: no attributes, size 0, no buffer.
        const sim::call_record& probe = fw.nth(sim::svc::GetVariable, 1);
        EXPECT_EQ(std::u16string(probe.pointer<const char16_t>(0)), u"RandomSeed");
        EXPECT_EQ(probe.arg(2), 0u);
        EXPECT_EQ(probe.inputs.at(0), 0u);
        EXPECT_EQ(probe.arg(4), 0u);
        uint64_t block = fw.nth(sim::svc::AllocatePool, 1).outputs.at(0);
        std::vector<const sim::call_record*> draws = fw.calls_of(sim::svc::GetRNG);
        ASSERT_EQ(draws.size(), c.raw_asked.size());
        for (size_t i = 0; i < draws.size(); i++) {
            EXPECT_EQ(draws[i]->arg(1) != 0, c.raw_asked[i]);
            if (c.raw_asked[i]) {
                efi_guid asked;
                std::memcpy(&asked, draws[i]->inputs.data(), sizeof asked);
                EXPECT_TRUE(efi_guid_equal(asked, EFI_RNG_ALGORITHM_RAW));
            }
            EXPECT_EQ(draws[i]->arg(2), 32u);
            EXPECT_EQ(draws[i]->arg(3), block + 4);
        }
        // The read asks for the probed size; the delete is attributes 0, size 0, no data.
        const sim::call_record& read = fw.nth(sim::svc::GetVariable, 2);
        EXPECT_EQ(read.arg(2), 0u);
        EXPECT_EQ(read.inputs.at(0), 8u);
        const sim::call_record& erase = fw.nth(sim::svc::SetVariable, 1);
        EXPECT_EQ(std::u16string(erase.pointer<const char16_t>(0)), u"RandomSeed");
        EXPECT_TRUE(efi_guid_equal(*erase.pointer<const efi_guid>(1), entropy_seed_table_guid));
        EXPECT_EQ(erase.arg(2), 0u);
        EXPECT_EQ(erase.arg(3), 0u);
        EXPECT_EQ(erase.arg(4), 0u);
    }
}

// A probed size that the firmware reports and no buffer could hold.
uint64_t reported_size = 0;
// Stands in for GetVariable and answers any name as if a variable of reported_size existed. The
// size comes through a global because the service slot takes a plain function, which cannot
// capture the case.
efi_status huge_variable(const char16_t*, const efi_guid*, uint32_t*, uint64_t* size, void*) {
    *size = reported_size;
    return EFI_BUFFER_TOO_SMALL;
}

// A room that does not fit a signed 32-bit count asks for all ones, which no pool grants; a
// size is never cut down to one whose block the read would overrun.
TEST(EntropySeedTest, HugeRoomTakesTheAllocationFailure) {
    struct size_case {
        uint64_t probed;
        uint64_t requested;
    };
    // The fixed parts add 52. The first probe is 0x7fffffcb and totals 0x7fffffff; one more byte
    // gives 0x80000000, which no longer fits. Cut to 32 bits, 0x100000008 would look like 8 and
    // ask for just 60 bytes, and adding 52 to ~0 in 64 bits would wrap to 51.
    const size_case cases[] = {
        // With the RNG's 32 bytes and the earlier table's 16.
        {0x7fffffffull - 4 - 32 - 16, 0x7fffffffull},  // the largest room that fits with its length
        {0x7fffffffull - 3 - 32 - 16, ~0ull},
        {0x80000000ull, ~0ull},
        {0x100000000ull + 8, ~0ull},
        {~0ull, ~0ull},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.probed);
        SeedFixture f({rng_kind::raw, 0, 16});
        log_threshold = 5;
        reported_size = c.probed;
        // Swapped in after the fixture is built, so the setup runs against the regular service.
        f.fw.runtime_services().GetVariable = huge_variable;
        EXPECT_EQ(efi_install_entropy_seed_table(), EFI_OUT_OF_RESOURCES);
        const sim::call_record& request = f.fw.nth(sim::svc::AllocatePool, 1);
        EXPECT_EQ(request.arg(1), c.requested);
        // With no block there is nowhere to put random bytes, so the RNG must not be asked.
        EXPECT_EQ(f.fw.count(sim::svc::GetRNG), 0u);
        EXPECT_EQ(f.fw.console.text(), allocation_warning + retain_warning);
        // The failed request must leave the earlier table installed, as the retain warning says.
        EXPECT_EQ(f.fw.tables.find(entropy_seed_table_guid), f.earlier);
    }
}

}  // namespace
