// Making decoded code fetchable and protecting the image's pages.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "boot/image_protection.h"
#include "include/options.h"
#include "tests/sim/memory_attribute_model.h"
#include "tests/sim/sim.h"

namespace {

using sim::cpu_op;
using sim::cpu_op_kind;

// The simulated image starts at 0x40000000. With the sizes below, its code part ends at 0x40020000
// and its data part fills the remaining 0x60000 bytes.
constexpr efi_physical_address base = 0x40000000;
constexpr uint64_t image_size = 0x80000;
constexpr uint32_t code_size = 0x20000;

// The tail expected after every flush, in this order: drop stale instructions, wait until that has
// completed, then make the processor refetch. Cleaning, when there is any, has to come before
// these three.
std::vector<cpu_op> barriers() {
    return {{cpu_op_kind::invalidate_icache_all, 0}, {cpu_op_kind::dsb_ish, 0}, {cpu_op_kind::isb, 0}};
}

class ImageProtection : public ::testing::Test {
  protected:
    // The call under test receives only the base and the whole size, so the length of the code
    // part has to come from the simulated image.
    void SetUp() override { sim::image().code_size = code_size; }
    sim::firmware fw;
};

TEST_F(ImageProtection, CleansTheCodePartOnlyWhenTheProcessorNeedsIt) {
    struct row {
        const char* what;
        uint64_t ctr, clidr;
        uint64_t line;  // 0: no cleaning
    };
    // CTR_EL0 bit 28 (IDC) and the level fields of CLIDR_EL1 each decide on their own whether
    // cleaning can be skipped. LoC of zero is enough, whereas LoUU and LoUIS must both be zero,
    // hence the two rows with just one of them cleared. The line size is 4 bytes shifted left by
    // CTR_EL0 bits 16 to 19, so 5 gives 128 bytes.
    const row rows[] = {
        {"Cortex-A57", sim::fake_cpu::default_ctr_el0, sim::fake_cpu::default_clidr_el1, 64},
        {"IDC set", sim::fake_cpu::default_ctr_el0 | (1u << 28), sim::fake_cpu::default_clidr_el1, 0},
        {"LoC zero", sim::fake_cpu::default_ctr_el0, sim::fake_cpu::default_clidr_el1 & ~0x07000000ull, 0},
        {"LoUU and LoUIS zero", sim::fake_cpu::default_ctr_el0, 0x02000023, 0},
        {"only LoUIS zero", sim::fake_cpu::default_ctr_el0, 0x0a000023, 64},
        {"only LoUU zero", sim::fake_cpu::default_ctr_el0, 0x02200023, 64},
        {"128-byte lines", (sim::fake_cpu::default_ctr_el0 & ~0xf0000ull) | (5u << 16),
         sim::fake_cpu::default_clidr_el1, 128},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The operation log must start empty for each row. The firmware is not reset, so its call
        // count grows over the whole loop.
        sim::cpu().reset();
        sim::cpu().ctr_el0 = r.ctr;
        sim::cpu().clidr_el1 = r.clidr;
        efi_flush_and_protect_image(base, image_size);
        std::vector<cpu_op> expected;
        // A line of 0 would never advance the loop, so it stands for no cleaning. Only the code
        // part is walked: 0x20000 bytes make 2048 operations at 64 bytes a line and 1024 at 128.
        if (r.line != 0)
            for (uint64_t offset = 0; offset < code_size; offset += r.line)
                expected.push_back({cpu_op_kind::clean_invalidate_dcache_line, base + offset});
        for (const cpu_op& op : barriers()) expected.push_back(op);
        EXPECT_EQ(sim::cpu().ops, expected);
    }
    EXPECT_EQ(fw.console.text(), "") << "without the protocol nothing is said";
    // One protocol lookup per call, whether or not the row needed cleaning.
    EXPECT_EQ(fw.count(sim::svc::LocateProtocol), std::size(rows));
}

// The attribute calls as (service, base, length, attribute) rows.
struct attribute_call {
    std::string service;
    uint64_t base, length, attributes;
    bool operator==(const attribute_call& o) const {
        return service == o.service && base == o.base && length == o.length && attributes == o.attributes;
    }
};

// Keeps sets and clears in one list in call order, so a test can check their sequence. Argument 0
// is the protocol itself and is skipped; the query changes nothing and is left out.
std::vector<attribute_call> attribute_changes(const sim::firmware& fw) {
    std::vector<attribute_call> out;
    for (const sim::call_record& call : fw.calls())
        if (std::string(call.name) == sim::svc::SetMemoryAttributes.name ||
            std::string(call.name) == sim::svc::ClearMemoryAttributes.name)
            out.push_back({call.name, call.arg(1), call.arg(2), call.arg(3)});
    return out;
}

const std::string set_name = sim::svc::SetMemoryAttributes.name;
const std::string clear_name = sim::svc::ClearMemoryAttributes.name;

// The order matters: the code becomes read-only before it becomes executable, so it is never
// writable and executable at once. The data part already has EFI_MEMORY_XP from the start and
// needs no call.
TEST_F(ImageProtection, NonExecutableImageGetsItsCodeMadeExecutable) {
    sim::install_memory_attributes(fw, EFI_MEMORY_XP | EFI_MEMORY_WB);
    efi_flush_and_protect_image(base, image_size);
    const sim::call_record& get = fw.nth(sim::svc::GetMemoryAttributes, 1);
    EXPECT_EQ(get.arg(1), base);
    EXPECT_EQ(get.arg(2), image_size);
    EXPECT_EQ(attribute_changes(fw), (std::vector<attribute_call>{{set_name, base, code_size, EFI_MEMORY_RO},
                                                                 {clear_name, base, code_size, EFI_MEMORY_XP}}));
    EXPECT_EQ(fw.console.text(), "");
}

// Without EFI_MEMORY_XP the code can already run, so the second change goes to the rest of the
// image instead: 0x60000 bytes from 0x40020000.
TEST_F(ImageProtection, ExecutableImageGetsItsDataMadeNonExecutable) {
    sim::install_memory_attributes(fw, EFI_MEMORY_WB);
    efi_flush_and_protect_image(base, image_size);
    EXPECT_EQ(attribute_changes(fw),
              (std::vector<attribute_call>{{set_name, base, code_size, EFI_MEMORY_RO},
                                           {set_name, base + code_size, image_size - code_size, EFI_MEMORY_XP}}));
    EXPECT_EQ(fw.console.text(), "");
}

// Here the image size equals the code size, which leaves a data part of 0 bytes. No call may be
// made for that empty range.
TEST_F(ImageProtection, ImageThatIsAllCodeHasNoDataPartToProtect) {
    sim::install_memory_attributes(fw, EFI_MEMORY_WB);
    efi_flush_and_protect_image(base, code_size);
    EXPECT_EQ(attribute_changes(fw), (std::vector<attribute_call>{{set_name, base, code_size, EFI_MEMORY_RO}}));
    EXPECT_EQ(fw.console.text(), "");
}

// Each refused call: its warning, and no attribute call after it.
struct refusal {
    const char* what;
    uint64_t attributes;
    const sim::service* service;
    // Counts calls of this one service, not of all attribute calls: the data part's change is the
    // second set.
    uint64_t nth;
    const char* message;  // %s: the status, for the message that shows it
    size_t changes_made;  // attribute changes attempted, the refused one included
};

class ImageProtectionRefusal : public ::testing::TestWithParam<refusal> {
  protected:
    void SetUp() override { sim::image().code_size = code_size; }

    // The warning is at warning level: shown at the initial threshold, hidden at 4.
    void expect_warning(efi_status status, int32_t threshold) {
        const refusal& r = GetParam();
        log_threshold = threshold;
        // The initial attributes choose the branch, and so which call comes after the read-only
        // one. The failure has to be armed before the call under test.
        sim::install_memory_attributes(fw, r.attributes);
        fw.fail(*r.service, r.nth, status);
        efi_flush_and_protect_image(base, image_size);
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(status));
        char line[160];
        // Only the query's message has a %s; the others ignore the extra argument.
        std::snprintf(line, sizeof line, r.message, hex);
        EXPECT_EQ(fw.console.text(), threshold > 4 ? std::string("EFI stub: ") + line : "");
        // Checked at both thresholds, so hiding the warning must not change where the work stops.
        EXPECT_EQ(attribute_changes(fw).size(), r.changes_made);
    }
    sim::firmware fw;
};

TEST_P(ImageProtectionRefusal, WarnsAndStops) { expect_warning(EFI_ACCESS_DENIED, 5); }

// Anything but EFI_SUCCESS is a refusal.
TEST_P(ImageProtectionRefusal, AWarningStatusIsARefusal) { expect_warning(sim::warn_unknown_glyph, 5); }

TEST_P(ImageProtectionRefusal, TheWarningIsHiddenBelowWarningLevel) { expect_warning(EFI_ACCESS_DENIED, 4); }

INSTANTIATE_TEST_SUITE_P(
    Calls, ImageProtectionRefusal,
    ::testing::Values(
        refusal{"get", EFI_MEMORY_XP, &sim::svc::GetMemoryAttributes, 1,
                "WARNING: Failed to retrieve memory attributes for image region: %s\r\n", 0},
        refusal{"read-only", EFI_MEMORY_XP, &sim::svc::SetMemoryAttributes, 1,
                "WARNING: Failed to remap code region read-only\r\n", 1},
        refusal{"code executable", EFI_MEMORY_XP, &sim::svc::ClearMemoryAttributes, 1,
                "WARNING: Failed to remap code region executable\r\n", 2},
        refusal{"data non-executable", 0, &sim::svc::SetMemoryAttributes, 2,
                "WARNING: Failed to remap data region non-executable\r\n", 2}),
    [](const ::testing::TestParamInfo<refusal>& info) {
        // Test names may hold only letters, digits and underscores, so "read-only" becomes
        // "read_only".
        std::string name = info.param.what;
        for (char& c : name)
            if (c == ' ' || c == '-') c = '_';
        return name;
    });

}  // namespace
