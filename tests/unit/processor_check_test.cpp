/*
 * Runs the SMBIOS processor check against simulated firmware. A test builds processor records,
 * adds them to a model of the SMBIOS protocol, installs the model, calls the check and then
 * compares virtual_map_disabled, the console text and the recorded service calls. The string
 * lookup is tried by itself on raw records, without the protocol. The flag and the log threshold
 * are globals shared with the code under test, so the table tests build a new firmware and reset
 * the flag for each row.
 */
#include "platform/processor_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/options.h"
#include "tests/sim/sim.h"
#include "tests/sim/smbios_model.h"

namespace {

using strings = std::vector<std::string>;

const std::string warning_line = "EFI stub: WARNING: Working around broken SetVirtualAddressMap()\r\n";
constexpr uint32_t unlisted_id = 0x000f0d11;  // QEMU's default processor record
const std::string ampere = "Ampere(TM) Altra(TM) Processor";

class ProcessorCheck : public ::testing::Test {
  protected:
    // fw has to stay declared before smbios: members are initialised in declaration order, and the
    // initialiser of smbios already uses fw.
    sim::firmware fw;
    sim::smbios_model& smbios = fw.make<sim::smbios_model>(fw);
};

// --- string lookup ---

struct string_case {
    const char* what;
    uint8_t number;
    const char* expected;  // NULL: no string
    size_t offset;         // of the expected string within the string set
};

TEST_F(ProcessorCheck, FindsStringsByNumberUpToTheFinalEmptyOne) {
    const strings set = {"One", "Two words", "3"};
    const uint8_t* record = smbios.add_record(sim::processor_record(unlisted_id, set));
    // The formatted part of the record is 0x2a (42) bytes long and the strings follow it directly.
    // With this set "One" starts at 0, "Two words" at 3 + 1 = 4, "3" at 4 + 9 + 1 = 14, and the
    // closing empty string at 14 + 1 + 1 = 16.
    const size_t set_start = 0x2a;
    const string_case cases[] = {
        {"number 0 names no string", 0, nullptr, 0},
        {"the first", 1, "One", 0},
        {"the second", 2, "Two words", 4},
        {"the last", 3, "3", 14},
        {"one past the last: the final empty string", 4, "", 16},
        {"two past", 5, nullptr, 0},
        {"far past", 255, nullptr, 0},
    };
    for (const string_case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t number = c.number;
        const char* found = lookup_smbios_string(reinterpret_cast<const efi_smbios_table_header*>(record), &number);
        if (c.expected == nullptr) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        // Has to be fatal, because the next two lines use the pointer.
        ASSERT_NE(found, nullptr);
        // Comparing addresses, not just text, shows that the result points into the record itself
        // and is not a copy.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(found), record + set_start + c.offset);
        EXPECT_EQ(std::string(found), c.expected);
    }
}

// With no strings at all, number 1 already reaches the closing empty string and number 2 is past
// the set. A NULL header also gives NULL, so a failed record fetch can be passed straight on.
TEST_F(ProcessorCheck, RecordWithoutStringsHasOnlyItsEmptyString) {
    const uint8_t* record = smbios.add_record(sim::processor_record(unlisted_id, strings{}));
    auto header = reinterpret_cast<const efi_smbios_table_header*>(record);
    const uint8_t one = 1, two = 2;
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(lookup_smbios_string(header, &one)), record + 0x2a);
    EXPECT_EQ(lookup_smbios_string(header, &two), nullptr);
    EXPECT_EQ(lookup_smbios_string(nullptr, &one), nullptr);
}

// --- the check ---

struct check_case {
    const char* what;
    uint32_t processor_id;
    strings set;
    uint8_t version_number;
    bool listed;
};

TEST(ProcessorCheckTable, ListsProcessorsByMaskedIdOrVersionPrefix) {
    // An ID counts by its upper 16 bits and its lowest 4, so 0x0a16fff1 is read as 0x0a160001 and
    // is listed, while 0x0a160009 keeps bit 3 and is not. Names match by case-sensitive prefix at
    // the start of the version string: the Ampere prefix is 30 characters long, so the row with 29
    // of them fails.
    const check_case cases[] = {
        {"Altra ID", 0x0a160001, {"x"}, 1, true},
        {"Altra Max ID", 0x0a160002, {"x"}, 1, true},
        {"ID differs in bits 4 to 15, no version string", 0x0a16fff1, {}, 0, true},
        {"ID differs in bits 4 and 15 only", 0x0a168011, {"x"}, 1, true},
        {"ID low bits 3", 0x0a160003, {"x"}, 1, false},
        {"ID bit 3 set", 0x0a160009, {"x"}, 1, false},
        {"ID low bits 0", 0x0a160000, {"x"}, 1, false},
        {"ID bit 16 changed", 0x0a170001, {"x"}, 1, false},
        {"ID bit 31 changed", 0x8a160001, {"x"}, 1, false},
        {"ID with the listed word in the high half only", 0x00010a16, {"x"}, 1, false},
        {"whole Ampere prefix and a model", unlisted_id, {"Ampere(TM) Altra(TM) Processor Q80-30"}, 1, true},
        {"Ampere prefix alone", unlisted_id, {ampere}, 1, true},
        {"Ampere with a word between", unlisted_id, {"Ampere(TM) Altra(TM) Max Processor"}, 1, false},
        {"Ampere prefix one byte short", unlisted_id, {ampere.substr(0, 29)}, 1, false},
        {"Ampere in capitals", unlisted_id, {"AMPERE(TM) ALTRA(TM) PROCESSOR"}, 1, false},
        {"eMAG and a model number", unlisted_id, {"eMAG 8180"}, 1, true},
        {"eMAG alone", unlisted_id, {"eMAG"}, 1, true},
        {"EMAG in capitals", unlisted_id, {"EMAG 8180"}, 1, false},
        {"eMA only", unlisted_id, {"eMA"}, 1, false},
        {"eMAG not at the start", unlisted_id, {" eMAG"}, 1, false},
        {"version as the third string", unlisted_id, {"a", "b", "eMAG"}, 3, true},
        {"listed name in another string than the version", unlisted_id, {"eMAG", "virt-7.2"}, 2, false},
        {"QEMU's default", unlisted_id, {"QEMU", "virt-7.2"}, 2, false},
        {"version number 0", unlisted_id, {"eMAG"}, 0, false},
        {"version number one past: the final empty string", unlisted_id, {"eMAG"}, 2, false},
        {"version number further past", unlisted_id, {"eMAG"}, 3, false},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::firmware machine;
        sim::smbios_model& model = machine.make<sim::smbios_model>(machine);
        model.add_record(sim::processor_record(c.processor_id, c.set, c.version_number));
        model.install();
        // The check can set this flag but leaves a 1 as it finds it, so without the reset one
        // unlisted row would make the later listed rows fail.
        virtual_map_disabled = 0;
        EXPECT_EQ(efi_check_vamap_quirk(), EFI_SUCCESS);
        // A listed processor keeps the virtual map and gets the warning; an unlisted one has the
        // map turned off without a message.
        EXPECT_EQ(virtual_map_disabled, c.listed ? 0 : 1);
        EXPECT_EQ(machine.console.text(), c.listed ? warning_line : "");
        EXPECT_EQ(machine.count(sim::svc::SmbiosGetNext), 1u);
    }
}

TEST_F(ProcessorCheck, AsksOnceForTheFirstProcessorRecord) {
    std::vector<uint8_t> other = sim::processor_record(0x0a160001, strings{"eMAG"});
    // Byte 0 of a record is its type. The ID and name would match if the type were ignored, so the
    // expected 1 in the flag shows that this record was passed over.
    other[0] = 1;  // a listed-looking record of another type comes first
    smbios.add_record(other);
    smbios.add_record(sim::processor_record(unlisted_id, "virt-7.2"));
    smbios.add_record(sim::processor_record(0x0a160001, "eMAG"));  // a second socket
    smbios.install();
    // Clears what the set-up may have recorded, so that the counts and the call number 1 below
    // refer to the check alone.
    fw.forget_calls();
    EXPECT_EQ(efi_check_vamap_quirk(), EFI_SUCCESS);
    EXPECT_EQ(virtual_map_disabled, 1);
    EXPECT_EQ(fw.console.text(), "");
    ASSERT_EQ(fw.count(sim::svc::SmbiosGetNext), 1u);
    const sim::call_record& call = fw.nth(sim::svc::SmbiosGetNext, 1);
    ASSERT_EQ(call.inputs.size(), 2u);
    // This handle value asks the protocol to start from the first record; the second input is the
    // wanted type, 4 for a processor.
    EXPECT_EQ(call.inputs[0], EFI_SMBIOS_HANDLE_PI_RESERVED);
    EXPECT_EQ(call.inputs[1], 4u);
    EXPECT_EQ(call.arg(4), 0u);  // no producer handle wanted
    EXPECT_EQ(fw.nth(sim::svc::LocateProtocol, 1).arg(1), 0u);  // no registration key
}

TEST(ProcessorCheckTable, UnusableFirmwareDisablesTheMapSilently) {
    struct {
        const char* what;
        bool install;
        efi_status get_next_failure;  // EFI_SUCCESS: none injected
        uint8_t record_type;
        efi_status answer = EFI_SUCCESS;  // of a GetNext that hands out the record
    } cases[] = {
        {"no protocol", false, EFI_SUCCESS, 4},
        {"GetNext fails", true, EFI_DEVICE_ERROR, 4},
        {"GetNext finds nothing", true, EFI_NOT_FOUND, 4},
        {"no processor record", true, EFI_SUCCESS, 17},
        // A warning is no success, whatever it hands out.
        {"GetNext warns with the record", true, EFI_SUCCESS, 4, sim::warn_stale_data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::firmware machine;
        sim::smbios_model& model = machine.make<sim::smbios_model>(machine);
        std::vector<uint8_t> record = sim::processor_record(0x0a160001, "eMAG");
        // Type 17 makes the record one that a search for type 4 must not find, although its
        // contents would be listed.
        record[0] = c.record_type;
        model.add_record(record);
        model.answer = c.answer;
        if (c.install) model.install();
        if (c.get_next_failure != EFI_SUCCESS) machine.fail(sim::svc::SmbiosGetNext, 1, c.get_next_failure);
        virtual_map_disabled = 0;
        // The fetch is tried alone first: each row has to end in NULL there before the check built
        // around the same firmware state is run.
        EXPECT_EQ(efi_fetch_smbios_record(4), nullptr);
        machine.forget_calls();
        // The fetch above made a GetNext call of its own, so the failure is set again to meet the
        // first call made by the check.
        if (c.get_next_failure != EFI_SUCCESS) machine.fail(sim::svc::SmbiosGetNext, 1, c.get_next_failure);
        // Unusable firmware is not reported to the caller as an error. The outcome shows only in
        // the flag, which ends up the same as for an unlisted processor.
        EXPECT_EQ(efi_check_vamap_quirk(), EFI_SUCCESS);
        EXPECT_EQ(virtual_map_disabled, 1);
        EXPECT_EQ(machine.console.text(), "");
    }
}

// A type 4 record of `length` formatted bytes, each field written only where it fits, then
// the string set's bytes; kept in a block that ends with them.
std::vector<uint8_t> short_record(uint8_t length, uint32_t processor_id, uint8_t version_number,
                                  const std::vector<uint8_t>& set) {
    std::vector<uint8_t> full = sim::processor_record(processor_id, strings{}, version_number);
    // length must not exceed the size of the full record. Fields beyond it are dropped with their
    // values: a version number passed along with length 12 does not reach the result.
    std::vector<uint8_t> bytes(full.begin(), full.begin() + length);
    // Byte 1 of a record is its formatted length, which tells a reader where the strings begin; it
    // has to agree with the cut.
    bytes[1] = length;
    bytes.insert(bytes.end(), set.begin(), set.end());
    return bytes;
}

TEST(ProcessorCheckTable, RecordTooShortForAFieldHasNone) {
    const std::vector<uint8_t> no_strings = {0, 0};
    const std::vector<uint8_t> emag_first = {'e', 'M', 'A', 'G', 0, 0};
    // The ID takes bytes 8 to 15 and the version number byte 16. Length 15 therefore holds the
    // whole listed word in bytes 8 to 11 but not the whole ID, and does not count; length 16 is
    // the first with an ID and 17 the first with a version number.
    const struct {
        const char* what;
        std::vector<uint8_t> record;
        bool listed;
    } cases[] = {
        {"the header alone", short_record(4, 0x0a160001, 1, no_strings), false},
        // The strings "\x01" and "\x16\x0a" lie where the ID would, as a listed ID word.
        {"8 bytes, a listed word in the strings", short_record(8, 0, 0, {0x01, 0x00, 0x16, 0x0a, 0x00, 0x00}), false},
        {"12 bytes, an unlisted word and no version's number", short_record(12, unlisted_id, 1, no_strings), false},
        {"15 bytes, the listed word without the rest of the ID", short_record(15, 0x0a160001, 0, no_strings), false},
        {"16 bytes hold the ID", short_record(16, 0x0a160001, 0, no_strings), true},
        // The strings "\x02" and "eMAG" lie where the version's number would, as number 2.
        {"16 bytes, a number in the strings", short_record(16, unlisted_id, 0, {0x02, 0, 'e', 'M', 'A', 'G', 0, 0}),
         false},
        {"17 bytes hold the version's number", short_record(17, unlisted_id, 1, emag_first), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::firmware machine;
        sim::smbios_model& model = machine.make<sim::smbios_model>(machine);
        model.add_record(c.record);
        model.install();
        virtual_map_disabled = 0;
        EXPECT_EQ(efi_check_vamap_quirk(), EFI_SUCCESS);
        EXPECT_EQ(virtual_map_disabled, c.listed ? 0 : 1);
        EXPECT_EQ(machine.console.text(), c.listed ? warning_line : "");
    }
}

TEST_F(ProcessorCheck, NovamapKeepsTheMapOffOnAListedProcessor) {
    smbios.add_record(sim::processor_record(unlisted_id, "eMAG 8180"));
    smbios.install();
    // Stands for a map that was already switched off before the check. Being listed does not
    // switch it on again, and the warning is printed all the same.
    virtual_map_disabled = 1;
    EXPECT_EQ(efi_check_vamap_quirk(), EFI_SUCCESS);
    EXPECT_EQ(virtual_map_disabled, 1);
    EXPECT_EQ(fw.console.text(), warning_line);
}

TEST_F(ProcessorCheck, WarnsAtWarningLevel) {
    smbios.add_record(sim::processor_record(0x0a160001, "eMAG"));
    smbios.install();
    // A warning is hidden at threshold 4 and shown at 5. The flag stays 0 after both calls, so the
    // decision does not depend on whether the message is visible.
    log_threshold = 4;
    EXPECT_EQ(efi_check_vamap_quirk(), EFI_SUCCESS);
    EXPECT_EQ(fw.console.text(), "");
    log_threshold = 5;
    EXPECT_EQ(efi_check_vamap_quirk(), EFI_SUCCESS);
    EXPECT_EQ(fw.console.text(), warning_line);
    EXPECT_EQ(virtual_map_disabled, 0);
}

TEST_F(ProcessorCheck, FetchGivesTheRecordAsTheFirmwareHoldsIt) {
    const uint8_t* record = smbios.add_record(sim::processor_record(unlisted_id, "virt-7.2"));
    smbios.install();
    // The address of the stored record comes back, not a copy. Type 3 has no record here and gives
    // NULL.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(efi_fetch_smbios_record(4)), record);
    EXPECT_EQ(efi_fetch_smbios_record(3), nullptr);
}

}  // namespace
