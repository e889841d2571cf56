/*
 * Drives efi_measure_into_pcr against a simulated firmware and compares what arrives with records
 * written out as bytes. A test installs a TPM model, a confidential-guest model or both, calls
 * measure(), then reads the model's events and the firmware's call record. The models must be
 * reachable before the call, because the protocols are looked up during it. The same event serves
 * both protocols except for its register index, which with_register_index patches for the guest.
 * Failures are injected per service, and two closing tests call the models' protocols directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "include/system_table.h"
#include "inputs/measure.h"
#include "tests/sim/measurement_model.h"
#include "tests/sim/sim.h"

namespace {

using bytes = std::vector<uint8_t>;

// The records as the TCG event log carries them, written out byte by byte.
const bytes initrd_record = {
    0x27, 0x00, 0x00, 0x00,  // Size 39
    0x0e, 0x00, 0x00, 0x00,  // HeaderSize 14
    0x01, 0x00,              // HeaderVersion 1
    0x09, 0x00, 0x00, 0x00,  // PCRIndex 9
    0x06, 0x00, 0x00, 0x00,  // EV_EVENT_TAG
    0xec, 0x22, 0x3b, 0x8f,  // taggedEventID
    0x0d, 0x00, 0x00, 0x00,  // taggedEventDataSize 13
    'O', 'r', 'v', 'e', 'k', ' ', 'i', 'n', 'i', 't', 'r', 'd', 0x00,
};
// Size covers the whole record, itself included: 4 + 14 of header + 4 of id + 4 of length + 26 of
// text = 52. The text length counts the closing NUL, so 25 characters give 26.
const bytes load_options_record = {
    0x34, 0x00, 0x00, 0x00,  // Size 52
    0x0e, 0x00, 0x00, 0x00,
    0x01, 0x00,
    0x09, 0x00, 0x00, 0x00,
    0x06, 0x00, 0x00, 0x00,
    0xed, 0x22, 0x3b, 0x8f,
    0x1a, 0x00, 0x00, 0x00,  // taggedEventDataSize 26
    'L', 'O', 'A', 'D', 'E', 'D', '_', 'I', 'M', 'A', 'G', 'E', ':', ':',
    'L', 'o', 'a', 'd', 'O', 'p', 't', 'i', 'o', 'n', 's', 0x00,
};

// Size (4), HeaderSize (4) and HeaderVersion (2) come before the index, with no padding between
// them.
constexpr size_t pcr_index_offset = 10;

// Works on a copy, so the shared expected records stay as they are. The field starts at offset 10,
// which is not aligned for a uint32_t, hence memcpy instead of a store through a cast pointer.
bytes with_register_index(bytes record, uint32_t index) {
    std::memcpy(record.data() + pcr_index_offset, &index, sizeof index);
    return record;
}

// The whole console line for one failure. The event is the numeric kind, 0 for the initrd and 1
// for the load options, and the status is hexadecimal without leading zeros, as in "0x5".
std::string warning(int event, const char* status) {
    return "EFI stub: WARNING: Failed to measure data for event " + std::to_string(event) + ": " + status + "\r\n";
}

// Hands over the vector's own storage, which lets a test compare the address the protocol received
// with data.data().
efi_status measure(const bytes& data, tagged_event_kind kind) {
    return efi_measure_into_pcr(data.data(), data.size(), kind);
}

// A zero byte sits at index 4, so code that took the data for a C string would lose the last two
// bytes. Being at namespace scope, the buffer keeps one address through all the tests.
const bytes data = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02};

// gtest builds a new fixture object for each test, so installed protocols, events and console text
// do not carry over from one test to the next.
class MeasureTest : public ::testing::Test {
  protected:
    // Drops whatever was recorded while the firmware was set up, so that nth(service, 1) and the
    // counts start with the test's own calls.
    void SetUp() override { fw.forget_calls(); }

    // Searches the calls recorded since the last forget_calls. The GUID is read through the
    // pointer the caller passed, after that call has returned, so it must still be alive then.
    bool looked_up(const efi_guid& guid) const {
        for (const sim::call_record* call : fw.calls_of(sim::svc::LocateProtocol))
            if (efi_guid_equal(*call->pointer<const efi_guid>(0), guid)) return true;
        return false;
    }

    sim::firmware fw;
};

// The lengths include the NUL: "Orvek initrd" has 12 characters and gives 13. They end up as
// taggedEventDataSize in the records, so text and length have to change together.
TEST_F(MeasureTest, TableHoldsTheTwoKindsWithTheirTextsInline) {
    const tagged_event_entry& initrd = tagged_event_table[tagged_event_initrd];
    const tagged_event_entry& options = tagged_event_table[tagged_event_load_options];
    EXPECT_EQ(initrd.target_pcr, 9u);
    EXPECT_EQ(initrd.tagged_event_id, 0x8f3b22ecu);
    EXPECT_EQ(initrd.data_length, 13u);
    EXPECT_EQ(options.target_pcr, 9u);
    EXPECT_EQ(options.tagged_event_id, 0x8f3b22edu);
    EXPECT_EQ(options.data_length, 26u);
    // The text, its NUL and zero bytes to the end of the field.
    char want_initrd[tagged_event_text_capacity] = "Orvek initrd";
    char want_options[tagged_event_text_capacity] = "LOADED_IMAGE::LoadOptions";
    // An array initialised from a shorter literal is zero to its end, so comparing the full field
    // also covers the padding. A string compare would stop at the NUL and miss stray bytes behind
    // it.
    EXPECT_EQ(std::memcmp(initrd.data_bytes, want_initrd, sizeof want_initrd), 0);
    EXPECT_EQ(std::memcmp(options.data_bytes, want_options, sizeof want_options), 0);
}

// Pairs a kind with the record expected for it. The pointer refers to a namespace-scope constant,
// which outlives the case.
struct record_case {
    tagged_event_kind kind;
    const bytes* record;
};

TEST_F(MeasureTest, Tcg2GetsTheTaggedEventByteForByte) {
    const record_case cases[] = {{tagged_event_initrd, &initrd_record},
                                 {tagged_event_load_options, &load_options_record}};
    auto& tpm = fw.make<sim::tcg2_model>(fw);
    tpm.install();
    for (size_t i = 0; i < std::size(cases); i++) {
        const record_case& c = cases[i];
        SCOPED_TRACE(c.kind);
        // Resets the call record for each case but not the model's events. That is why the calls
        // below are number 1 again while the event count grows to i + 1.
        fw.forget_calls();
        ASSERT_EQ(measure(data, c.kind), EFI_SUCCESS);
        ASSERT_EQ(tpm.events().size(), i + 1);
        const sim::measured_event& event = tpm.events().back();
        EXPECT_EQ(event.record, *c.record);
        EXPECT_EQ(event.flags, 0u);
        EXPECT_EQ(event.data_address, reinterpret_cast<uintptr_t>(data.data())) << "the data is not copied";
        EXPECT_EQ(event.data, data);
        // Argument 0 is the protocol's own pointer, the "this" that UEFI protocol functions take
        // first.
        EXPECT_EQ(fw.nth(sim::svc::Tcg2HashLogExtendEvent, 1).arg(0), reinterpret_cast<uintptr_t>(&tpm.protocol));

        // One EfiLoaderData pool record for the call, given back before the return.
        const sim::call_record& allocation = fw.nth(sim::svc::AllocatePool, 1);
        EXPECT_EQ(allocation.arg(0), uint64_t(EfiLoaderData));
        // The block is exactly as long as the record, 39 bytes for the initrd and 52 for the load
        // options, with no slack.
        EXPECT_EQ(allocation.arg(1), c.record->size());
        // Argument 4 is the record, after the protocol, flags, data address and data length. It
        // has to be the very block AllocatePool returned, and the next check wants the same block
        // freed.
        EXPECT_EQ(fw.nth(sim::svc::Tcg2HashLogExtendEvent, 1).arg(4), allocation.outputs.at(0));
        EXPECT_EQ(fw.nth(sim::svc::FreePool, 1).arg(0), allocation.outputs.at(0));
        // Once the TPM protocol is found, the guest protocol is not even asked for.
        EXPECT_FALSE(looked_up(EFI_CC_MEASUREMENT_PROTOCOL_GUID));
        EXPECT_EQ(fw.leak_report(), "");
    }
    EXPECT_EQ(fw.console.text(), "");
}

TEST_F(MeasureTest, ConfidentialGuestMapsPcr9AndLogsTheRegisterItGets) {
    auto& guest = fw.make<sim::cc_measurement_model>(fw);
    guest.install();
    // 3 is the register the model gives for PCR 9 by default. The other value has four different
    // bytes, so a narrowed or reordered index would show.
    const uint32_t register_indexes[] = {3, 0x1234abcd};
    for (uint32_t index : register_indexes) {
        SCOPED_TRACE(index);
        // The mapping changes between two calls on the same firmware, so an index remembered from
        // the first call would fail the second.
        guest.mr_for_pcr[9] = index;
        fw.forget_calls();
        ASSERT_EQ(measure(data, tagged_event_load_options), EFI_SUCCESS);
        const sim::call_record& map = fw.nth(sim::svc::CcMapPcrToMrIndex, 1);
        EXPECT_EQ(map.arg(1), 9u);
        // Bytes 10 to 13 hold the mapped register and not PCR 9: 03 00 00 00 in the first round,
        // cd ab 34 12 in the second.
        EXPECT_EQ(guest.events().back().record, with_register_index(load_options_record, index));
        EXPECT_EQ(guest.events().back().flags, 0u);
        EXPECT_EQ(guest.events().back().data, data);
        EXPECT_TRUE(looked_up(EFI_TCG2_PROTOCOL_GUID)) << "the TPM is asked for first";
        // The mapping comes before the allocation, so a failed mapping leaves no record to free.
        // The free comes after the hash call, which still reads the record.
        EXPECT_EQ(fw.sequence(), (std::vector<std::string>{"LocateProtocol", "LocateProtocol", "CC.MapPcrToMrIndex",
                                                            "AllocatePool", "CopyMem", "CopyMem",
                                                            "CC.HashLogExtendEvent", "FreePool"}));
        EXPECT_EQ(fw.leak_report(), "");
    }
    EXPECT_EQ(fw.console.text(), "");
}

// The guest model is installed first here, so the choice of the TPM cannot come from the order of
// installation.
TEST_F(MeasureTest, BothProtocolsMeasureThroughTheTpmAlone) {
    auto& guest = fw.make<sim::cc_measurement_model>(fw);
    guest.install();
    auto& tpm = fw.make<sim::tcg2_model>(fw);
    tpm.install();
    ASSERT_EQ(measure(data, tagged_event_initrd), EFI_SUCCESS);
    ASSERT_EQ(tpm.events().size(), 1u);
    EXPECT_EQ(tpm.events()[0].record, initrd_record);
    EXPECT_TRUE(guest.events().empty());
    EXPECT_EQ(fw.count(sim::svc::CcMapPcrToMrIndex), 0u);
    // The first lookup already succeeds, so no second one follows.
    EXPECT_EQ(fw.count(sim::svc::LocateProtocol), 1u);
}

// Having nothing to measure with is an ordinary outcome: the status is returned without the
// warning that a failing service call gives, and before any record is allocated.
TEST_F(MeasureTest, NoMeasuringProtocolIsUnsupportedAndSilent) {
    EXPECT_EQ(measure(data, tagged_event_load_options), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console.text(), "");
    EXPECT_EQ(fw.count(sim::svc::AllocatePool), 0u);
    ASSERT_EQ(fw.count(sim::svc::LocateProtocol), 2u);
    EXPECT_TRUE(efi_guid_equal(*fw.nth(sim::svc::LocateProtocol, 1).pointer<const efi_guid>(0), EFI_TCG2_PROTOCOL_GUID));
    EXPECT_TRUE(efi_guid_equal(*fw.nth(sim::svc::LocateProtocol, 2).pointer<const efi_guid>(0),
                               EFI_CC_MEASUREMENT_PROTOCOL_GUID));
    for (const sim::call_record* call : fw.calls_of(sim::svc::LocateProtocol))
        EXPECT_EQ(call->arg(1), 0u) << "no registration key";
}

// The first call finds nothing. If that result were kept, the second call would still return
// EFI_UNSUPPORTED although a TPM has been installed in between.
TEST_F(MeasureTest, ProtocolsAreLookedUpAgainOnEveryCall) {
    EXPECT_EQ(measure(data, tagged_event_initrd), EFI_UNSUPPORTED);
    auto& tpm = fw.make<sim::tcg2_model>(fw);
    tpm.install();
    EXPECT_EQ(measure(data, tagged_event_initrd), EFI_SUCCESS);
    EXPECT_EQ(tpm.events().size(), 1u);
}

// A firmware that answers with an error status but hands out the interface anyway: only the
// pointer counts.
sim::tcg2_model* odd_lookup_tpm = nullptr;
// A slot in the boot services table takes a plain function, which cannot capture the model, so it
// comes through odd_lookup_tpm. That pointer must be set before the TPM's GUID is looked up. Every
// other GUID gets a null interface.
efi_status lookup_with_error_status(const efi_guid* guid, void*, void** interface) {
    *interface = efi_guid_equal(*guid, EFI_TCG2_PROTOCOL_GUID) ? &odd_lookup_tpm->protocol : nullptr;
    return EFI_NOT_FOUND;
}

TEST_F(MeasureTest, AProtocolIsPresentWhenThePointerComesBackWhateverTheStatus) {
    // The model is made but not installed, so its protocol can be reached through the replaced
    // lookup alone.
    auto& tpm = fw.make<sim::tcg2_model>(fw);
    odd_lookup_tpm = &tpm;
    fw.boot_services().LocateProtocol = lookup_with_error_status;
    EXPECT_EQ(measure(data, tagged_event_initrd), EFI_SUCCESS);
    EXPECT_EQ(tpm.events().size(), 1u);
    // The model belongs to this test's firmware, so the global pointer is cleared before it could
    // dangle.
    odd_lookup_tpm = nullptr;
}

TEST_F(MeasureTest, AFailedLookupLeavesThePointerNullAndFallsBackToTheGuestProtocol) {
    auto& tpm = fw.make<sim::tcg2_model>(fw);
    tpm.install();
    auto& guest = fw.make<sim::cc_measurement_model>(fw);
    guest.install();
    // The first lookup is the one for the TPM. The second, for the guest protocol, goes through
    // normally.
    fw.fail(sim::svc::LocateProtocol, 1, EFI_NOT_FOUND);
    EXPECT_EQ(measure(data, tagged_event_initrd), EFI_SUCCESS);
    EXPECT_TRUE(tpm.events().empty());
    ASSERT_EQ(guest.events().size(), 1u);
    // Register 3 in place of PCR 9 shows that the record was built for the guest protocol.
    EXPECT_EQ(guest.events()[0].record, with_register_index(initrd_record, 3));
}

// Selects the model a case installs, and with it the HashLogExtendEvent whose calls are counted.
enum class firmware_kind { tpm, guest };

// The status is both what the failing service is made to return and what the measurement must
// return. The message is the complete console output, so an extra line would fail the case too.
struct failure_case {
    const char* what;
    firmware_kind kind;
    sim::service failing;
    efi_status status;
    tagged_event_kind event;
    std::string message;
    bool hashed;  // HashLogExtendEvent was reached
};

// Each case on a firmware of its own, so that the failure injected is the first of its service.
TEST(MeasureFailureTest, FailuresWarnWithTheEventIndexAndLeaveNothingAllocated) {
    // UEFI errors have the top bit set, as in 0x8000000000000007 for EFI_DEVICE_ERROR, while
    // warnings are small numbers such as 5. The code under test has to compare with EFI_SUCCESS,
    // since a test of the top bit would let the warnings pass.
    const failure_case cases[] = {
        {"TPM hash, load options", firmware_kind::tpm, sim::svc::Tcg2HashLogExtendEvent, EFI_DEVICE_ERROR,
         tagged_event_load_options, warning(1, "0x8000000000000007"), true},
        {"TPM hash, initrd", firmware_kind::tpm, sim::svc::Tcg2HashLogExtendEvent, EFI_VOLUME_FULL,
         tagged_event_initrd, warning(0, "0x800000000000000b"), true},
        {"TPM record", firmware_kind::tpm, sim::svc::AllocatePool, EFI_OUT_OF_RESOURCES, tagged_event_initrd,
         warning(0, "0x8000000000000009"), false},
        {"guest mapping", firmware_kind::guest, sim::svc::CcMapPcrToMrIndex, EFI_INVALID_PARAMETER,
         tagged_event_load_options, warning(1, "0x8000000000000002"), false},
        {"guest record", firmware_kind::guest, sim::svc::AllocatePool, EFI_OUT_OF_RESOURCES,
         tagged_event_load_options, warning(1, "0x8000000000000009"), false},
        {"guest hash", firmware_kind::guest, sim::svc::CcHashLogExtendEvent, EFI_DEVICE_ERROR, tagged_event_initrd,
         warning(0, "0x8000000000000007"), true},
        // A warning is no success either.
        {"TPM hash, warning", firmware_kind::tpm, sim::svc::Tcg2HashLogExtendEvent, sim::warn_stale_data,
         tagged_event_initrd, warning(0, "0x5"), true},
        {"TPM record, warning", firmware_kind::tpm, sim::svc::AllocatePool, sim::warn_unknown_glyph,
         tagged_event_load_options, warning(1, "0x1"), false},
        {"guest mapping, warning", firmware_kind::guest, sim::svc::CcMapPcrToMrIndex, sim::warn_unknown_glyph,
         tagged_event_load_options, warning(1, "0x1"), false},
        {"guest hash, warning", firmware_kind::guest, sim::svc::CcHashLogExtendEvent, sim::warn_stale_data,
         tagged_event_initrd, warning(0, "0x5"), true},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::firmware local;
        if (c.kind == firmware_kind::tpm)
            local.make<sim::tcg2_model>(local).install();
        else
            local.make<sim::cc_measurement_model>(local).install();
        local.fail(c.failing, 1, c.status);
        EXPECT_EQ(measure(data, c.event), c.status);
        EXPECT_EQ(local.console.text(), c.message);
        const sim::service hash =
            c.kind == firmware_kind::tpm ? sim::svc::Tcg2HashLogExtendEvent : sim::svc::CcHashLogExtendEvent;
        // A hash call that fails still counts as reached.
        EXPECT_EQ(local.count(hash), c.hashed ? 1u : 0u);
        // A record that was made is given back; none is made when the mapping fails.
        const uint64_t records_made =
            local.count(sim::svc::AllocatePool) - (sim::same_service(c.failing, sim::svc::AllocatePool) ? 1 : 0);
        // With the hash failing there is one allocation and one free. With AllocatePool failing
        // the single call made no block, 1 - 1 = 0, so no free may follow. With the mapping
        // failing both counts are 0.
        EXPECT_EQ(local.count(sim::svc::FreePool), records_made);
        EXPECT_EQ(local.leak_report(), "");
    }
}

}  // namespace

// The measuring models themselves, where later users rely on them.
TEST(MeasurementModelTest, EventLogAnswersOnlyForSupportedFormats) {
    sim::firmware fw;
    auto& tpm = fw.make<sim::tcg2_model>(fw);
    // The three values are the log's start, the start of its last entry and the truncated flag, as
    // the checks below read them back.
    tpm.event_log = {0x40000000, 0x40001000, true};
    auto& guest = fw.make<sim::cc_measurement_model>(fw);
    guest.event_log = {0x50000000, 0x50000800, false};
    efi_physical_address location = 0, last = 0;
    uint8_t truncated = 0;
    ASSERT_EQ(tpm.protocol.GetEventLog(&tpm.protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated),
              EFI_SUCCESS);
    EXPECT_EQ(location, 0x40000000u);
    EXPECT_EQ(last, 0x40001000u);
    EXPECT_EQ(truncated, 1);
    // The supported formats form a bit mask. With just the TCG 1.2 bit left, the same request as
    // before is refused.
    tpm.supported_log_formats = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    EXPECT_EQ(tpm.protocol.GetEventLog(&tpm.protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated),
              EFI_INVALID_PARAMETER);
    ASSERT_EQ(guest.protocol.GetEventLog(&guest.protocol, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated),
              EFI_SUCCESS);
    EXPECT_EQ(location, 0x50000000u);
    EXPECT_EQ(truncated, 0);
    EXPECT_EQ(guest.protocol.GetEventLog(&guest.protocol, 1, &location, &last, &truncated), EFI_INVALID_PARAMETER);
    // Refused requests are recorded as well, so each protocol shows one answered and one refused
    // call.
    EXPECT_EQ(fw.count(sim::svc::Tcg2GetEventLog), 2u);
    EXPECT_EQ(fw.count(sim::svc::CcGetEventLog), 2u);
}

TEST(MeasurementModelTest, MalformedRecordsAndUnknownRegistersAreRefused) {
    sim::firmware fw;
    auto& tpm = fw.make<sim::tcg2_model>(fw);
    auto& guest = fw.make<sim::cc_measurement_model>(fw);
    const uintptr_t address = reinterpret_cast<uintptr_t>(data.data());
    // Taking the record by value gives the call a writable copy, which the non-const event pointer
    // needs, and leaves the caller's bytes alone.
    auto hash_tpm = [&](bytes record) {
        return tpm.protocol.HashLogExtendEvent(&tpm.protocol, 0, address, data.size(),
                                               reinterpret_cast<efi_tcg2_event*>(record.data()));
    };
    auto hash_guest = [&](bytes record) {
        return guest.protocol.HashLogExtendEvent(&guest.protocol, 0, address, data.size(),
                                                 reinterpret_cast<efi_cc_event*>(record.data()));
    };
    EXPECT_EQ(hash_tpm(initrd_record), EFI_SUCCESS);
    bytes short_size = initrd_record;
    // 17 is one less than the 4 bytes of Size plus the 14 of header, so the record claims to end
    // inside its own header.
    short_size[0] = 17;
    EXPECT_EQ(hash_tpm(short_size), EFI_INVALID_PARAMETER);
    bytes wrong_version = initrd_record;
    // Offset 8 is the low byte of HeaderVersion, behind Size and HeaderSize.
    wrong_version[8] = 2;
    EXPECT_EQ(hash_tpm(wrong_version), EFI_INVALID_PARAMETER);
    // PCRs are numbered from 0 to 23, so 24 is the first index out of range.
    EXPECT_EQ(hash_tpm(with_register_index(initrd_record, 24)), EFI_INVALID_PARAMETER);
    // The refused records left no event behind; the one logged is the sound record from the start.
    EXPECT_EQ(tpm.events().size(), 1u);

    efi_cc_mr_index index = 0;
    EXPECT_EQ(guest.protocol.MapPcrToMrIndex(&guest.protocol, 9, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 3u);
    // Nothing is mapped for PCR 16, so the call fails instead of returning some default register.
    EXPECT_EQ(guest.protocol.MapPcrToMrIndex(&guest.protocol, 16, &index), EFI_INVALID_PARAMETER);
    EXPECT_EQ(hash_guest(with_register_index(initrd_record, 3)), EFI_SUCCESS);
    EXPECT_EQ(hash_guest(with_register_index(initrd_record, 0)), EFI_INVALID_PARAMETER) << "the build-time register";
    EXPECT_EQ(guest.events().size(), 1u);
}
