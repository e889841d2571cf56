#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "include/system_table.h"
#include "platform/measurement_log.h"
#include "tests/sim/event_log_model.h"
#include "tests/sim/measurement_model.h"
#include "tests/sim/sim.h"

namespace {

using bytes = std::vector<uint8_t>;

// The digests are filler. What matters is their length, since an entry's size is worked out from
// the digest sizes that the Spec ID event lists.
const bytes sha1_digest(20, 0x11);
const bytes sha256_digest(32, 0x22);
const std::vector<sim::spec_id_algorithm> two_banks = {{sim::alg_sha1, 20}, {sim::alg_sha256, 32}};

// Builds an entry that fits a log starting with two_banks: one digest for each listed algorithm.
// In the TCG layout it takes 12 bytes of PCR, type and digest count, 2 + 20 and 2 + 32 for the
// digests and 4 for the data size, so 72 bytes plus the data.
bytes agile(uint32_t pcr, uint32_t type, const bytes& data) {
    return sim::agile_entry_bytes(pcr, type, {{sim::alg_sha1, sha1_digest}, {sim::alg_sha256, sha256_digest}}, data);
}

// The installed table taken apart into copies. In memory the two lengths are at offsets 0 and 4,
// the format at 8 and the log at 9, unaligned, with the tail behind it.
struct installed_table {
    uint32_t log_bytes;
    uint32_t final_events_bytes;
    uint8_t log_format;
    bytes log;
    bytes tail;
};

// The table the step installed, read back; false when there is none.
bool read_installed(sim::firmware& fw, installed_table* out) {
    const uint8_t* table = static_cast<const uint8_t*>(fw.tables.find(measurement_log_table_guid));
    if (table == nullptr) return false;
    std::memcpy(&out->log_bytes, table, 4);
    std::memcpy(&out->final_events_bytes, table + 4, 4);
    out->log_format = table[8];
    out->log.assign(table + 9, table + 9 + out->log_bytes);
    out->tail.assign(table + 9 + out->log_bytes, table + 12 + out->log_bytes);
    return true;
}

class MeasurementLogTest : public ::testing::Test {
  protected:
    sim::firmware fw;

    // Installs the model at once and returns it, so that a test can still set its logs and formats
    // before the step asks for them.
    sim::tcg2_model& add_tpm() {
        sim::tcg2_model& tpm = fw.make<sim::tcg2_model>(fw);
        tpm.install();
        return tpm;
    }
    sim::cc_measurement_model& add_guest() {
        sim::cc_measurement_model& guest = fw.make<sim::cc_measurement_model>(fw);
        guest.install();
        return guest;
    }

    // Runs the step from a clean call record and reads the table back, which must be the
    // one pool block allocated for it.
    bool run(installed_table* out) {
        fw.forget_calls();
        efi_install_measurement_log();
        if (!read_installed(fw, out)) return false;
        const sim::call_record& allocation = fw.nth(sim::svc::AllocatePool, 1);
        EXPECT_EQ(allocation.arg(0), uint64_t(EfiACPIReclaimMemory));
        EXPECT_EQ(allocation.outputs.at(0), reinterpret_cast<uintptr_t>(fw.tables.find(measurement_log_table_guid)));
        EXPECT_EQ(allocation.arg(1), 12u + out->log_bytes);
        EXPECT_EQ(fw.count(sim::svc::FreePool), 0u);
        return true;
    }
};

// The length must not exceed the size of the vector, as the iterator range is not checked.
bytes prefix(const bytes& all, uint64_t length) { return bytes(all.begin(), all.begin() + length); }

TEST_F(MeasurementLogTest, CopiesTheCryptoAgileLogWithTheTcg2FinalEvents) {
    sim::tcg2_model& tpm = add_tpm();
    sim::event_log log;
    // The firmware reports where the last entry starts, not where it ends, so its size has to be
    // added. With 300 bytes of data in that entry, a wrong size changes the copied length visibly.
    log.spec_id(two_banks).entry(agile(9, 6, {1, 2, 3})).entry(agile(7, 0x80000001, bytes(300, 7)));
    tpm.event_log = log.answer();
    tpm.event_log.truncated = true;  // not consulted
    // Both kinds of final events table are present and differ in size, so the expected length
    // tells which one was counted.
    sim::final_events_table tcg2_final, cc_final;
    tcg2_final.entry(agile(9, 6, {4})).entry(agile(8, 13, {}));
    tcg2_final.install(fw, EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    cc_final.entry(agile(9, 6, bytes(50)));
    cc_final.install(fw, EFI_CC_FINAL_EVENTS_TABLE_GUID);

    installed_table table{};
    ASSERT_TRUE(run(&table));
    EXPECT_EQ(table.log_format, 2);
    EXPECT_EQ(table.log, log.bytes());
    EXPECT_EQ(table.final_events_bytes, tcg2_final.entries().size());
    EXPECT_EQ(table.tail, bytes(3, 0));
    EXPECT_EQ(fw.nth(sim::svc::Tcg2GetEventLog, 1).arg(1), uint64_t(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2));
    // Format 2 was answered with a log, so format 1 is not requested.
    EXPECT_EQ(fw.count(sim::svc::Tcg2GetEventLog), 1u);
    EXPECT_EQ(fw.console.text(), "");
}

// The TCG 1.2 log is taken when the crypto-agile one is refused or empty, and no final
// events are counted for it even when a table is there.
TEST(MeasurementLogCases, FallsBackToTheTcg12Log) {
    struct case_t {
        const char* name;
        bool agile_supported;
        bool agile_empty;
    };
    for (const case_t& c : {case_t{"format 2 refused", false, false}, case_t{"format 2 empty", true, true}}) {
        SCOPED_TRACE(c.name);
        sim::firmware local;
        sim::tcg2_model& tpm = local.make<sim::tcg2_model>(local);
        tpm.install();
        sim::event_log agile_log, sha1_log;
        agile_log.spec_id(two_banks).entry(agile(9, 6, {}));
        sha1_log.sha1(0, 8, bytes(5, 1)).sha1(9, 6, bytes(10, 2));
        tpm.supported_log_formats = c.agile_supported ? 3 : 1;
        tpm.event_log = agile_log.answer();
        if (c.agile_empty) tpm.event_log.location = 0;
        tpm.tcg_1_2_event_log = sha1_log.answer();
        sim::final_events_table final_events;
        final_events.entry(agile(9, 6, {}));
        final_events.install(local, EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        local.forget_calls();

        efi_install_measurement_log();
        installed_table table{};
        ASSERT_TRUE(read_installed(local, &table));
        EXPECT_EQ(table.log_bytes, sha1_log.bytes().size());
        EXPECT_EQ(table.log_bytes, 37u + 42u);
        EXPECT_EQ(table.final_events_bytes, 0u);
        EXPECT_EQ(table.log_format, 1);
        EXPECT_EQ(table.log, sha1_log.bytes());
        ASSERT_EQ(local.count(sim::svc::Tcg2GetEventLog), 2u);
        EXPECT_EQ(local.nth(sim::svc::Tcg2GetEventLog, 2).arg(1), uint64_t(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2));
    }
}

// First and last entry are the same, so the distance between them is 0 and the whole length comes
// from the size of that entry: 32 + 10 = 42. A distance of 0 must not be taken for an empty log.
TEST_F(MeasurementLogTest, OneEntryTcg12LogOfTenBytesOfData) {
    sim::tcg2_model& tpm = add_tpm();
    tpm.supported_log_formats = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    sim::event_log log;
    log.sha1(9, 6, bytes(10, 3));
    tpm.event_log = log.answer();
    installed_table table{};
    ASSERT_TRUE(run(&table));
    EXPECT_EQ(table.log_bytes, 42u);
    EXPECT_EQ(table.log_format, 1);
    EXPECT_EQ(table.log, log.bytes());
}

TEST_F(MeasurementLogTest, TheConfidentialComputingLogWithItsOwnFinalEvents) {
    sim::cc_measurement_model& guest = add_guest();
    sim::event_log log;
    // A single SHA-384 bank gives 48-byte digests, so the entry can be sized correctly just from
    // what this log's own Spec ID event lists.
    log.spec_id({{sim::alg_sha384, 48}}).agile(3, 6, {{sim::alg_sha384, bytes(48, 5)}}, {9, 9});
    guest.event_log = log.answer();
    // The TCG2 table is installed as well, with a larger entry. It must be passed over, because
    // final events belong to the protocol that supplied the log.
    sim::final_events_table tcg2_final, cc_final;
    tcg2_final.entry(agile(9, 6, bytes(50)));
    tcg2_final.install(fw, EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    cc_final.entry(sim::agile_entry_bytes(3, 6, {{sim::alg_sha384, bytes(48, 1)}}, {1}));
    cc_final.install(fw, EFI_CC_FINAL_EVENTS_TABLE_GUID);

    installed_table table{};
    ASSERT_TRUE(run(&table));
    EXPECT_EQ(table.log_format, 2);
    EXPECT_EQ(table.log, log.bytes());
    EXPECT_EQ(table.final_events_bytes, cc_final.entries().size());
    EXPECT_EQ(fw.nth(sim::svc::CcGetEventLog, 1).arg(1), uint64_t(EFI_CC_EVENT_LOG_FORMAT_TCG_2));
}

// The two logs differ in length and content, so the copied bytes show which protocol was asked.
TEST_F(MeasurementLogTest, TheTpmIsPreferredToTheGuestProtocol) {
    sim::tcg2_model& tpm = add_tpm();
    sim::cc_measurement_model& guest = add_guest();
    sim::event_log tpm_log, guest_log;
    tpm_log.spec_id(two_banks).entry(agile(9, 6, {1}));
    guest_log.spec_id(two_banks).entry(agile(9, 6, {2, 2}));
    tpm.event_log = tpm_log.answer();
    guest.event_log = guest_log.answer();
    installed_table table{};
    ASSERT_TRUE(run(&table));
    EXPECT_EQ(table.log, tpm_log.bytes());
    EXPECT_EQ(fw.count(sim::svc::CcGetEventLog), 0u);
}

// Each road to no table at all: nothing installed, nothing allocated, nothing printed.
TEST(MeasurementLogCases, NoTableWithoutAProtocolOrALog) {
    // shape prepares the firmware, and the two numbers say how many log requests each protocol
    // must then receive.
    struct case_t {
        const char* name;
        std::function<void(sim::firmware&)> shape;
        size_t tcg2_requests, cc_requests;
    };
    const std::vector<case_t> cases = {
        {"no protocol", [](sim::firmware&) {}, 0, 0},
        {"tpm refuses both formats",
         [](sim::firmware& f) {
             sim::tcg2_model& tpm = f.make<sim::tcg2_model>(f);
             tpm.install();
             // An empty mask refuses both formats, so two requests are expected. The location set
             // next is not null, but no log stands there; it must not be followed after a refusal.
             tpm.supported_log_formats = 0;
             tpm.event_log.location = 0x1000;
         },
         2, 0},
        {"tpm's logs both empty",
         [](sim::firmware& f) { f.make<sim::tcg2_model>(f).install(); }, 2, 0},
        {"guest refuses format 2: no format 1 asked",
         [](sim::firmware& f) {
             sim::cc_measurement_model& guest = f.make<sim::cc_measurement_model>(f);
             guest.install();
             // The guest model would answer a request for format 1. One request in total shows
             // that the fallback to the older format belongs to the TPM path.
             guest.supported_log_formats = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
             guest.event_log.location = 0x1000;
         },
         0, 1},
        {"guest's log empty", [](sim::firmware& f) { f.make<sim::cc_measurement_model>(f).install(); }, 0, 1},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        sim::firmware local;
        c.shape(local);
        // Discards the calls made while the case was shaped, so that the counts below belong to
        // the step alone.
        local.forget_calls();
        efi_install_measurement_log();
        EXPECT_EQ(local.tables.find(measurement_log_table_guid), nullptr);
        EXPECT_EQ(local.count(sim::svc::Tcg2GetEventLog), c.tcg2_requests);
        EXPECT_EQ(local.count(sim::svc::CcGetEventLog), c.cc_requests);
        EXPECT_EQ(local.count(sim::svc::AllocatePool), 0u);
        EXPECT_EQ(local.console.text(), "");
    }
}

void put_le32(bytes& b, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(value >> (8 * i));
}
bytes joined(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A last entry before the log's start, or a log longer than log_bytes can count, is a
// malformed log: nothing is allocated, copied or printed. The firmware's memory around the
// log is laid out in one block of exactly its bytes.
TEST(MeasurementLogCases, AMalformedLogGivesNoTable) {
    const bytes spec_id = sim::spec_id_entry_bytes(two_banks);
    const bytes sha1_empty = sim::sha1_entry_bytes(0, 8, {});
    bytes sha1_longest = sha1_empty;
    put_le32(sha1_longest, 28, 0xffffffffu);
    // Accepted, and the log that ends with it one byte longer than log_bytes can count. Its
    // data is not laid out.
    bytes agile_longest = agile(9, 6, {});
    put_le32(agile_longest, agile_longest.size() - 4, uint32_t((1ull << 32) - spec_id.size() - agile_longest.size()));
    bytes spec_id_longest = spec_id;
    put_le32(spec_id_longest, 28, 0xfffffff0u);
    // Its event would hold 1,000 pairs; two are laid out.
    bytes spec_id_longest_list = spec_id_longest;
    put_le32(spec_id_longest_list, 56, 1000);
    const bytes agile_first = agile(9, 6, {1});
    struct case_t {
        const char* name;
        uint8_t format;
        bytes memory;
        uint64_t location;  // offsets into memory
        uint64_t last_entry;
    };
    const std::vector<case_t> cases = {
        {"TCG 1.2, 44 bytes before, empty: the size wraps", 1, joined({sha1_empty, bytes(12), sha1_empty}), 44, 0},
        {"TCG 1.2, before, ending within the log", 1, sim::sha1_entry_bytes(0, 8, bytes(100, 1)), 20, 0},
        {"crypto-agile, 12 bytes before, rejected: the size wraps", 2, joined({bytes(12), spec_id, agile_first}),
         12, 0},
        {"crypto-agile, accepted entry just before", 2, joined({agile_first, spec_id, agile_first}),
         agile_first.size(), 0},
        {"TCG 1.2, one entry of EventSize 0xffffffff", 1, sha1_longest, 0, 0},
        {"crypto-agile, the log one byte past 32 bits", 2, joined({spec_id, agile_longest}), 0, spec_id.size()},
        {"crypto-agile, a Spec ID event alone past 32 bits", 2, spec_id_longest, 0, 0},
        {"crypto-agile, a Spec ID event alone past 32 bits, its list unread", 2, spec_id_longest_list, 0, 0},
        {"TCG 1.2, last entry 4 GiB on", 1, sha1_empty, 0, 1ull << 32},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        sim::firmware local;
        sim::tcg2_model& tpm = local.make<sim::tcg2_model>(local);
        tpm.install();
        tpm.supported_log_formats = c.format;
        std::unique_ptr<uint8_t[]> memory(new uint8_t[c.memory.size()]);
        std::memcpy(memory.get(), c.memory.data(), c.memory.size());
        const efi_physical_address base = reinterpret_cast<uintptr_t>(memory.get());
        tpm.event_log = {base + c.location, base + c.last_entry, false};
        sim::final_events_table final_events;
        final_events.entry(agile(9, 6, {}));
        final_events.install(local, EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        local.forget_calls();

        efi_install_measurement_log();
        EXPECT_EQ(local.tables.find(measurement_log_table_guid), nullptr);
        EXPECT_EQ(local.count(sim::svc::AllocatePool), 0u);
        EXPECT_EQ(local.console.text(), "");
        EXPECT_EQ(local.leak_report(), "");
    }
}

// When the last entry is the first, it is sized by the layout the first entry has: the
// Spec ID event is kept whole, and final events are judged against it as ever.
TEST(MeasurementLogCases, ALogOfItsFirstEntryAloneKeepsIt) {
    struct case_t {
        const char* name;
        size_t changed_at;
        uint8_t value;
        bool spec_id_fails;
    };
    for (const case_t& c : {case_t{"a sound Spec ID event", 0, 0, false},
                            case_t{"a Spec ID event whose signature differs", 46, '2', true}}) {
        SCOPED_TRACE(c.name);
        sim::firmware local;
        sim::tcg2_model& tpm = local.make<sim::tcg2_model>(local);
        tpm.install();
        bytes spec_id = sim::spec_id_entry_bytes(two_banks);
        spec_id[c.changed_at] = c.value;
        sim::event_log log;
        log.entry(spec_id);
        tpm.event_log = log.answer();
        sim::final_events_table final_events;
        final_events.entry(agile(9, 6, {1}));
        final_events.install(local, EFI_TCG2_FINAL_EVENTS_TABLE_GUID);

        efi_install_measurement_log();
        installed_table table{};
        ASSERT_TRUE(read_installed(local, &table));
        EXPECT_EQ(table.log, spec_id);
        EXPECT_EQ(table.final_events_bytes, c.spec_id_fails ? 0u : final_events.entries().size());
    }
}

// A log with a start but no last entry is still a log: the table is installed with length 0 and
// takes 12 bytes. The Spec ID event at the start is still used, since the final events can be
// counted.
TEST_F(MeasurementLogTest, AnEmptyLastEntryGivesAHeaderOnlyTableWithItsFinalEvents) {
    sim::tcg2_model& tpm = add_tpm();
    sim::event_log log;
    log.spec_id(two_banks);
    tpm.event_log = log.answer();
    tpm.event_log.last_entry = 0;
    sim::final_events_table final_events;
    final_events.entry(agile(9, 6, {1, 2}));
    final_events.install(fw, EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    installed_table table{};
    ASSERT_TRUE(run(&table));
    EXPECT_EQ(table.log_bytes, 0u);
    EXPECT_EQ(table.final_events_bytes, final_events.entries().size());
    EXPECT_EQ(table.tail, bytes(3, 0));
}

// A Spec ID event that fails a check rejects the last entry and every final event; a last
// entry that does not fit a sound Spec ID event is left out alone.
TEST(MeasurementLogCases, EntriesThatFailTheSizeRuleAreLeftOut) {
    const bytes good_last = agile(9, 6, {1, 2, 3});
    struct case_t {
        const char* name;
        std::function<void(bytes&)> spec_id;  // changes the TCG Spec ID entry
        bytes last;
        bool spec_id_fails;
    };
    auto at = [](size_t offset, uint8_t value) { return [=](bytes& e) { e[offset] = value; }; };
    const std::vector<case_t> cases = {
        {"spec id in PCR 1", at(0, 1), good_last, true},
        {"spec id not EV_NO_ACTION", at(4, 4), good_last, true},
        {"spec id digest not zero", at(27, 1), good_last, true},
        {"spec id digest's first byte not zero", at(8, 1), good_last, true},
        {"spec id signature", at(46, '2'), good_last, true},
        {"spec id signature unterminated", at(47, ' '), good_last, true},
        {"no algorithms", [](bytes& e) { e[56] = 0; }, good_last, true},
        {"more algorithms than the event holds", [](bytes& e) { e[56] = 9; }, good_last, true},
        {"last algorithm pair outside the TCG Spec ID event", [](bytes& e) { e[28] -= 5; }, good_last, true},
        {"spec id event too short for its count", [](bytes& e) { e[28] = 20; }, good_last, true},
        {"digest count differs", [](bytes&) {}, sim::agile_entry_bytes(9, 6, {{sim::alg_sha1, sha1_digest}}, {1}),
         false},
        {"algorithm not in the TCG Spec ID event", [](bytes&) {},
         sim::agile_entry_bytes(9, 6, {{sim::alg_sha1, sha1_digest}, {sim::alg_sha384, bytes(48)}}, {}), false},
        {"type and size both 0", [](bytes&) {}, agile(9, 0, {}), false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        sim::firmware local;
        sim::tcg2_model& tpm = local.make<sim::tcg2_model>(local);
        tpm.install();
        bytes spec_id = sim::spec_id_entry_bytes(two_banks);
        c.spec_id(spec_id);
        sim::event_log log;
        log.entry(spec_id).entry(agile(9, 6, {5})).entry(c.last);
        tpm.event_log = log.answer();
        sim::final_events_table final_events;
        final_events.entry(agile(9, 6, {}));
        final_events.install(local, EFI_TCG2_FINAL_EVENTS_TABLE_GUID);

        efi_install_measurement_log();
        installed_table table{};
        ASSERT_TRUE(read_installed(local, &table));
        EXPECT_EQ(table.log, prefix(log.bytes(), log.last_entry_offset()));
        EXPECT_EQ(table.final_events_bytes, c.spec_id_fails ? 0u : final_events.entries().size());
        EXPECT_EQ(local.console.text(), "");
    }
}

TEST_F(MeasurementLogTest, AnAlgorithmListedTwiceTakesTheFirstSize) {
    sim::tcg2_model& tpm = add_tpm();
    sim::event_log log;
    // Both digests of the entry are 32 bytes long. Taking the second listed size, 20, would make
    // the entry 2 * 12 = 24 bytes too short and cut the end off the copied log.
    log.spec_id({{sim::alg_sha256, 32}, {sim::alg_sha256, 20}})
        .agile(9, 6, {{sim::alg_sha256, sha256_digest}, {sim::alg_sha256, sha256_digest}}, {1, 2});
    tpm.event_log = log.answer();
    installed_table table{};
    ASSERT_TRUE(run(&table));
    EXPECT_EQ(table.log, log.bytes());
}

// Every algorithm ID listed once, with the last one listed again at another size, and
// entries whose digests all name that last ID: a pair-by-pair search would read the whole
// list for every digest. The list is indexed once in a pool block of its own, freed again.
class MeasurementLogLongListTest : public MeasurementLogTest {
  protected:
    static constexpr uint32_t ids = 0x10000;
    static constexpr uint64_t index_bytes = 4 * ids;
    sim::event_log log;
    sim::final_events_table final_events;

    bytes entry(uint8_t data) {
        std::vector<sim::agile_digest> digests(ids + 1, {0xffff, {data}});
        return sim::agile_entry_bytes(9, 6, digests, {data, data});
    }
    void SetUp() override {
        std::vector<sim::spec_id_algorithm> algorithms;
        for (uint32_t id = 0; id < ids; id++) algorithms.push_back({uint16_t(id), uint16_t(id == 0xffff ? 1 : 2)});
        algorithms.push_back({0xffff, 3});
        log.spec_id(algorithms).entry(entry(1)).entry(entry(2));
        add_tpm().event_log = log.answer();
        final_events.entry(entry(3)).entry(entry(4));
        final_events.install(fw, EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        fw.forget_calls();
    }
};

TEST_F(MeasurementLogLongListTest, EveryResultAsThePairsGiveIt) {
    efi_install_measurement_log();
    installed_table table{};
    ASSERT_TRUE(read_installed(fw, &table));
    EXPECT_EQ(table.log, log.bytes());
    EXPECT_EQ(table.final_events_bytes, final_events.entries().size());

    ASSERT_EQ(fw.count(sim::svc::AllocatePool), 2u);
    const sim::call_record& index = fw.nth(sim::svc::AllocatePool, 1);
    EXPECT_EQ(index.arg(0), uint64_t(EfiLoaderData));
    EXPECT_EQ(index.arg(1), index_bytes);
    EXPECT_EQ(fw.nth(sim::svc::AllocatePool, 2).outputs.at(0),
              reinterpret_cast<uintptr_t>(fw.tables.find(measurement_log_table_guid)));
    ASSERT_EQ(fw.count(sim::svc::FreePool), 1u);
    EXPECT_EQ(fw.nth(sim::svc::FreePool, 1).arg(0), index.outputs.at(0));
    EXPECT_EQ(fw.leak_report(true), "");
}

// Without pool for the index the log is refused as without pool for the table; either
// block is returned when a later call fails.
TEST_F(MeasurementLogLongListTest, EachFailureReturnsWhatWasTaken) {
    struct case_t {
        const char* name;
        const sim::service& target;
        uint64_t nth;
        const char* console;
    };
    const char* no_pool = "EFI stub: ERROR: Unable to allocate memory for event log\r\n";
    for (const case_t& c : {case_t{"no pool for the index", sim::svc::AllocatePool, 1, no_pool},
                            case_t{"no pool for the table", sim::svc::AllocatePool, 2, no_pool},
                            case_t{"installation refused", sim::svc::InstallConfigurationTable, 1, ""}}) {
        SCOPED_TRACE(c.name);
        fw.forget_calls();
        fw.console.clear();
        fw.fail(c.target, c.nth, EFI_OUT_OF_RESOURCES);
        efi_install_measurement_log();
        EXPECT_EQ(fw.tables.find(measurement_log_table_guid), nullptr);
        EXPECT_EQ(fw.console.text(), c.console);
        EXPECT_EQ(fw.leak_report(), "");
    }
}

TEST(MeasurementLogCases, FinalEventsAreCountedUpToTheFirstRejectedOne) {
    const bytes first = agile(9, 6, {1});
    const bytes second = agile(4, 13, bytes(40, 4));
    const bytes wrong_count = sim::agile_entry_bytes(9, 6, {{sim::alg_sha256, sha256_digest}}, {});
    struct case_t {
        const char* name;
        std::vector<bytes> entries;
        uint64_t number_of_events;
        uint32_t expected;
    };
    const uint32_t two = uint32_t(first.size() + second.size());
    const std::vector<case_t> cases = {
        {"none", {}, 0, 0},
        {"count 0 with entries", {first, second}, 0, 0},
        {"third rejected", {first, second, wrong_count, first}, 4, two},
        {"count stops before the end", {first, second, first}, 2, two},
        {"negative low word", {first, second}, 0xffffffffu, 0},
        {"high word ignored", {first, second}, 0x100000001ull, uint32_t(first.size())},
        {"first rejected", {wrong_count, first}, 2, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        sim::firmware local;
        sim::tcg2_model& tpm = local.make<sim::tcg2_model>(local);
        tpm.install();
        sim::event_log log;
        log.spec_id(two_banks).entry(first);
        tpm.event_log = log.answer();
        sim::final_events_table final_events;
        for (const bytes& e : c.entries) final_events.entry(e);
        final_events.number_of_events = c.number_of_events;
        final_events.install(local, EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
        efi_install_measurement_log();
        installed_table table{};
        ASSERT_TRUE(read_installed(local, &table));
        EXPECT_EQ(table.final_events_bytes, c.expected);
    }
}

// Final events are optional: without their table the length is 0 and the log is still copied
// whole.
TEST_F(MeasurementLogTest, NoFinalEventsTableCountsNothing) {
    sim::tcg2_model& tpm = add_tpm();
    sim::event_log log;
    log.spec_id(two_banks).entry(agile(9, 6, {1}));
    tpm.event_log = log.answer();
    installed_table table{};
    ASSERT_TRUE(run(&table));
    EXPECT_EQ(table.final_events_bytes, 0u);
    EXPECT_EQ(table.log, log.bytes());
}

TEST_F(MeasurementLogTest, WithoutPoolTheErrorLineAndNoTable) {
    sim::tcg2_model& tpm = add_tpm();
    sim::event_log log;
    log.spec_id(two_banks).entry(agile(9, 6, {1}));
    tpm.event_log = log.answer();
    // The log has been found and sized by the time the allocation fails, so this is reported as an
    // error, unlike the silent cases where there is no log.
    fw.fail(sim::svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    efi_install_measurement_log();
    EXPECT_EQ(fw.tables.find(measurement_log_table_guid), nullptr);
    EXPECT_EQ(fw.console.text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
    EXPECT_EQ(fw.leak_report(), "");
}

// The block belongs to the step until the installation succeeds. When that fails, nothing else
// refers to it and it has to be freed.
TEST_F(MeasurementLogTest, AFailedInstallationReleasesTheBlockSilently) {
    sim::tcg2_model& tpm = add_tpm();
    sim::event_log log;
    log.spec_id(two_banks).entry(agile(9, 6, {1}));
    tpm.event_log = log.answer();
    fw.forget_calls();
    fw.fail(sim::svc::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    efi_install_measurement_log();
    EXPECT_EQ(fw.tables.find(measurement_log_table_guid), nullptr);
    ASSERT_EQ(fw.count(sim::svc::FreePool), 1u);
    // Comparing the addresses makes sure that the freed block is the one allocated for the table.
    EXPECT_EQ(fw.nth(sim::svc::FreePool, 1).arg(0), fw.nth(sim::svc::AllocatePool, 1).outputs.at(0));
    EXPECT_EQ(fw.console.text(), "");
    EXPECT_EQ(fw.leak_report(), "");
}

TEST_F(MeasurementLogTest, AnEarlierTableIsReplacedAndKept) {
    sim::tcg2_model& tpm = add_tpm();
    sim::event_log log;
    log.spec_id(two_banks).entry(agile(9, 6, {1}));
    tpm.event_log = log.answer();
    // Not a pool block, so it must not be passed to FreePool; run() checks that no free happens.
    // It has to stay alive while the firmware's table list may still point to it.
    uint8_t earlier[12] = {};
    fw.tables.install(measurement_log_table_guid, earlier);
    installed_table table{};
    ASSERT_TRUE(run(&table));
    // run() has already matched the new pointer to the fresh pool block, so the same GUID now
    // leads to the new table.
    EXPECT_NE(fw.tables.find(measurement_log_table_guid), static_cast<void*>(earlier));
    EXPECT_EQ(fw.leak_report(true), "");
}

}  // namespace
