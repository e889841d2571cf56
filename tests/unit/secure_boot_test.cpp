/*
 * Checks how the Secure Boot state is derived from three firmware variables. A SecureBootQuery
 * stores the wanted variables in a simulated firmware, makes all messages visible and hooks
 * GetVariable to note each request before it is answered. The tests then call
 * efi_query_secure_boot and compare the answer, the console text and the order of reads. Log
 * threshold and runtime services are shared with the code under test, so a test that changes them
 * does so after constructing its query.
 */
#include "platform/secure_boot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "include/options.h"
#include "tests/sim/sim.h"

namespace {

using bytes = std::vector<uint8_t>;
using names = std::vector<std::u16string>;

// The shim's variable is believed only with exactly this kind of access. Adding the non-volatile
// bit, as stored_access does, makes a MokSBStateRT of 1 count for nothing, since a stored variable
// could have been written by something other than the shim.
constexpr uint32_t volatile_access = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t stored_access = EFI_VARIABLE_NON_VOLATILE | volatile_access;

const std::string error_line = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
const std::string enabled_line = "EFI stub: UEFI Secure Boot is enabled.\r\n";

// The rows fill this by position: data, then attributes, then vendor. stored{{}} is a variable
// that exists with no bytes, which gives another answer than an absent one.
struct stored {
    bytes data;
    uint32_t attributes = stored_access;
    const efi_guid* vendor = nullptr;  // the variable's own vendor when NULL
};

// The three variables as the firmware holds them; absent when empty.
struct variables {
    std::optional<stored> secure_boot;
    std::optional<stored> setup_mode;
    std::optional<stored> mok_state;
};

// What one GetVariable call was asked for, seen as it began.
struct read_request {
    std::u16string name;
    efi_guid vendor;
    bool wants_attributes;
    uint64_t size_offered;
    uint8_t data_before;
    uint32_t attributes_before;
};

// The hook keeps a pointer to this object, so a query has to stay where it was constructed; the
// tests hold it as a local and pass only references to its firmware on.
class SecureBootQuery {
  public:
    explicit SecureBootQuery(const variables& v) {
        store(u"SecureBoot", EFI_GLOBAL_VARIABLE, v.secure_boot);
        store(u"SetupMode", EFI_GLOBAL_VARIABLE, v.setup_mode);
        store(u"MokSBStateRT", mok_vendor_guid, v.mok_state);
        // Every message visible, the information line too.
        log_threshold = 7;
        fw.before(sim::svc::GetVariable, [this](const sim::call_record& call) {
            // The attributes pointer may be NULL, when the caller does not want them. The request
            // then records all ones, which cannot be taken for the cleared word that the shim read
            // has to pass.
            const uint32_t* attributes = call.pointer<const uint32_t>(2);
            requests.push_back({call.pointer<const char16_t>(0), *call.pointer<const efi_guid>(1),
                                attributes != nullptr, *call.pointer<const uint64_t>(3),
                                *call.pointer<const uint8_t>(4), attributes ? *attributes : 0xFFFFFFFFu});
        });
        fw.forget_calls();
    }

    // Includes reads that fail, because the hook runs before the call is answered.
    names read() const {
        names result;
        for (const read_request& r : requests) result.push_back(r.name);
        return result;
    }

    sim::firmware fw;
    std::vector<read_request> requests;

  private:
    void store(const char16_t* name, const efi_guid& vendor, const std::optional<stored>& value) {
        // An empty optional stores nothing, so that a read of the name finds no variable.
        if (!value) return;
        fw.variables.set(name, value->vendor ? *value->vendor : vendor, value->data, value->attributes);
    }
};

// Compares the number of variables, not their contents, and relies on the absence of SetVariable
// calls for the rest. A row with SecureBoot and SetupMode but no MokSBStateRT expects 1 + 1 + 0 =
// 2.
void expect_variables_unchanged(const sim::firmware& fw, const variables& v) {
    EXPECT_EQ(fw.count(sim::svc::SetVariable), 0u);
    size_t expected = size_t(v.secure_boot.has_value()) + v.setup_mode.has_value() + v.mok_state.has_value();
    EXPECT_EQ(fw.variables.all().size(), expected);
}

TEST(SecureBootTest, VariableCombinations) {
    struct combination {
        const char* what;
        variables stored_variables;
        secure_boot_state answer;
        std::string console;
        names read;
    };
    const names all_three = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};
    const names first_two = {u"SecureBoot", u"SetupMode"};
    // The reads go in a fixed order and stop once the answer is settled. SecureBoot absent means
    // disabled after one read, and a size other than one byte means unknown. SecureBoot 0 still
    // reads SetupMode. SecureBoot 1 with SetupMode 1 is disabled after two reads, so its volatile
    // MokSBStateRT goes unread; with any other SetupMode the shim's variable decides, and only a
    // volatile 1 turns the answer to disabled.
    const combination cases[] = {
        {"no variables at all", {}, secure_boot_disabled, "", {u"SecureBoot"}},
        {"SecureBoot 0", {stored{{0}}, stored{{0}}, {}}, secure_boot_disabled, "", first_two},
        {"SecureBoot 0, no SetupMode", {stored{{0}}, {}, {}}, secure_boot_disabled, "", first_two},
        {"SecureBoot 1 in setup mode", {stored{{1}}, stored{{1}}, stored{{1}, volatile_access}},
         secure_boot_disabled, "", first_two},
        {"SecureBoot 1, SetupMode 0, no MokSBStateRT", {stored{{1}}, stored{{0}}, {}}, secure_boot_enabled,
         enabled_line, all_three},
        {"SecureBoot 1, no SetupMode, volatile MokSBStateRT 1", {stored{{1}}, {}, stored{{1}, volatile_access}},
         secure_boot_disabled, "", all_three},
        {"MokSBStateRT 1 stored non-volatile", {stored{{1}}, stored{{0}}, stored{{1}, stored_access}},
         secure_boot_enabled, enabled_line, all_three},
        {"MokSBStateRT 1 non-volatile only", {stored{{1}}, stored{{0}}, stored{{1}, EFI_VARIABLE_NON_VOLATILE}},
         secure_boot_enabled, enabled_line, all_three},
        {"volatile MokSBStateRT 2", {stored{{1}}, stored{{0}}, stored{{2}, volatile_access}}, secure_boot_enabled,
         enabled_line, all_three},
        {"volatile MokSBStateRT 0", {stored{{1}}, stored{{0}}, stored{{0}, volatile_access}}, secure_boot_enabled,
         enabled_line, all_three},
        {"SecureBoot 2 counts as on", {stored{{2}}, stored{{0}}, {}}, secure_boot_enabled, enabled_line, all_three},
        {"SecureBoot 0xff counts as on", {stored{{0xFF}}, stored{{0}}, {}}, secure_boot_enabled, enabled_line,
         all_three},
        {"SetupMode 2 is not setup mode", {stored{{1}}, stored{{2}}, {}}, secure_boot_enabled, enabled_line,
         all_three},
        {"SecureBoot of two bytes", {stored{{1, 0}}, stored{{0}}, {}}, secure_boot_unknown, error_line,
         {u"SecureBoot"}},
        {"SecureBoot of no bytes", {stored{{}}, stored{{0}}, {}}, secure_boot_unknown, error_line, {u"SecureBoot"}},
        {"SetupMode of two bytes is not setup mode", {stored{{1}}, stored{{1, 0}}, {}}, secure_boot_enabled,
         enabled_line, all_three},
        {"MokSBStateRT of two bytes", {stored{{1}}, stored{{0}}, stored{{1, 0}, volatile_access}},
         secure_boot_enabled, enabled_line, all_three},
        {"SecureBoot only under another vendor", {stored{{1}, stored_access, &mok_vendor_guid}, {}, {}},
         secure_boot_disabled, "", {u"SecureBoot"}},
        {"SetupMode only under another vendor", {stored{{1}}, stored{{1}, stored_access, &mok_vendor_guid}, {}},
         secure_boot_enabled, enabled_line, all_three},
        {"MokSBStateRT only under another vendor",
         {stored{{1}}, stored{{0}}, stored{{1}, volatile_access, &EFI_GLOBAL_VARIABLE}}, secure_boot_enabled,
         enabled_line, all_three},
    };
    for (const combination& c : cases) {
        SCOPED_TRACE(c.what);
        SecureBootQuery query(c.stored_variables);
        EXPECT_EQ(efi_query_secure_boot(), c.answer);
        EXPECT_EQ(query.fw.console.text(), c.console);
        // The list of names catches a read that is skipped, added or made in another order even
        // where the answer would come out the same.
        EXPECT_EQ(query.read(), c.read);
        expect_variables_unchanged(query.fw, c.stored_variables);
    }
}

TEST(SecureBootTest, EveryReadAsksForOneZeroedByte) {
    // This combination is one that needs all three reads, so each kind of request can be examined.
    SecureBootQuery query({stored{{1}}, stored{{0}}, stored{{1}, volatile_access}});
    ASSERT_EQ(efi_query_secure_boot(), secure_boot_disabled);
    ASSERT_EQ(query.requests.size(), 3u);
    for (const read_request& r : query.requests) {
        SCOPED_TRACE(sim::utf8(r.name));
        EXPECT_EQ(r.size_offered, 1u);
        // A byte cleared beforehand keeps a read that delivers nothing from leaving an old value
        // to be taken as data.
        EXPECT_EQ(r.data_before, 0u);
    }
    EXPECT_TRUE(efi_guid_equal(query.requests[0].vendor, EFI_GLOBAL_VARIABLE));
    EXPECT_TRUE(efi_guid_equal(query.requests[1].vendor, EFI_GLOBAL_VARIABLE));
    EXPECT_TRUE(efi_guid_equal(query.requests[2].vendor, mok_vendor_guid));
    // Only the shim variable's attributes matter, into a word cleared first.
    EXPECT_FALSE(query.requests[0].wants_attributes);
    EXPECT_FALSE(query.requests[1].wants_attributes);
    EXPECT_TRUE(query.requests[2].wants_attributes);
    EXPECT_EQ(query.requests[2].attributes_before, 0u);
}

TEST(SecureBootTest, FailedReads) {
    struct failed_read {
        const char* what;
        variables stored_variables;
        // Which GetVariable call fails, counted from 1 in the order SecureBoot, SetupMode,
        // MokSBStateRT.
        uint64_t nth;
        efi_status status;
        secure_boot_state answer;
        std::string console;
        size_t reads;
    };
    // Undisturbed, this gives disabled through the shim's variable, so a failing third read shows
    // as a change to enabled. setup does the same for the second read, where the failure also lets
    // the query go on to a third.
    const variables off_by_shim = {stored{{1}}, stored{{0}}, stored{{1}, volatile_access}};
    const variables setup = {stored{{1}}, stored{{1}}, {}};
    // EFI_NOT_FOUND on SecureBoot means disabled, while another error there means unknown and
    // prints the error line. A failure of either later read is quiet and counts as the variable
    // not being set.
    const failed_read cases[] = {
        {"SecureBoot read fails", off_by_shim, 1, EFI_DEVICE_ERROR, secure_boot_unknown, error_line, 1},
        {"SecureBoot read denied", off_by_shim, 1, EFI_SECURITY_VIOLATION, secure_boot_unknown, error_line, 1},
        {"SecureBoot read too small", off_by_shim, 1, EFI_BUFFER_TOO_SMALL, secure_boot_unknown, error_line, 1},
        {"SecureBoot reported absent", off_by_shim, 1, EFI_NOT_FOUND, secure_boot_disabled, "", 1},
        {"SetupMode read fails: not setup mode", setup, 2, EFI_DEVICE_ERROR, secure_boot_enabled, enabled_line, 3},
        {"MokSBStateRT read fails", off_by_shim, 3, EFI_DEVICE_ERROR, secure_boot_enabled, enabled_line, 3},
        {"MokSBStateRT reported absent", off_by_shim, 3, EFI_NOT_FOUND, secure_boot_enabled, enabled_line, 3},
    };
    for (const failed_read& c : cases) {
        SCOPED_TRACE(c.what);
        SecureBootQuery query(c.stored_variables);
        query.fw.fail(sim::svc::GetVariable, c.nth, c.status);
        EXPECT_EQ(efi_query_secure_boot(), c.answer);
        EXPECT_EQ(query.fw.console.text(), c.console);
        EXPECT_EQ(query.requests.size(), c.reads);
        expect_variables_unchanged(query.fw, c.stored_variables);
    }
}

// A firmware that writes the byte but reports another size: the byte counts as not delivered.
decltype(efi_runtime_services::GetVariable) simulated_get_variable = nullptr;
// The replacement service is a plain function pointer and cannot capture anything, so the size to
// report and the original service reach it through globals.
uint64_t reported_size = 1;

efi_status get_variable_reporting_size(const char16_t* name, const efi_guid* vendor, uint32_t* attributes,
                                       uint64_t* size, void* data) {
    efi_status status = simulated_get_variable(name, vendor, attributes, size, data);
    // Only a successful answer is altered; the size that goes with an error passes through as it
    // is.
    if (status == EFI_SUCCESS) *size = reported_size;
    return status;
}

TEST(SecureBootTest, SuccessReportingOtherThanOneByteIsAFailedRead) {
    for (uint64_t reported : {uint64_t(0), uint64_t(2)}) {
        SCOPED_TRACE(reported);
        SecureBootQuery query({stored{{1}}, stored{{0}}, {}});
        // Has to be saved before the table entry is replaced, or the replacement would call itself
        // without end.
        simulated_get_variable = query.fw.runtime_services().GetVariable;
        reported_size = reported;
        query.fw.runtime_services().GetVariable = get_variable_reporting_size;
        EXPECT_EQ(efi_query_secure_boot(), secure_boot_unknown);
        EXPECT_EQ(query.fw.console.text(), error_line);
        EXPECT_EQ(query.read(), names{u"SecureBoot"});
    }
}

TEST(SecureBootTest, AtTheInitialThresholdOnlyTheErrorShows) {
    {
        SecureBootQuery query({stored{{1}}, stored{{0}}, {}});
        // Set after the query is constructed, because the constructor raises the threshold to 7.
        log_threshold = 5;
        EXPECT_EQ(efi_query_secure_boot(), secure_boot_enabled);
        EXPECT_EQ(query.fw.console.text(), "");
    }
    {
        SecureBootQuery query({stored{{1, 1}}, {}, {}});
        log_threshold = 5;
        EXPECT_EQ(efi_query_secure_boot(), secure_boot_unknown);
        EXPECT_EQ(query.fw.console.text(), error_line);
    }
}

TEST(SecureBootTest, EveryCallReadsAfresh) {
    SecureBootQuery query({stored{{1}}, stored{{0}}, {}});
    EXPECT_EQ(efi_query_secure_boot(), secure_boot_enabled);
    query.fw.variables.set(u"SetupMode", EFI_GLOBAL_VARIABLE, {1});
    EXPECT_EQ(efi_query_secure_boot(), secure_boot_disabled);
    // Three reads for the first answer and two for the second, which stops at setup mode. Nothing
    // is remembered between the calls.
    EXPECT_EQ(query.requests.size(), 5u);
}

}  // namespace
