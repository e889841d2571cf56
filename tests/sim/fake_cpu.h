// The recording processor behind include/cpu.h in host builds.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <vector>

namespace sim {

enum class cpu_op_kind { clean_invalidate_dcache_line, invalidate_icache_all, dsb_ish, isb, enter_kernel };

struct cpu_op {
    cpu_op_kind kind;
    uint64_t argument;  // the line's address, the kernel's entry; 0 for the others
    bool operator==(const cpu_op& other) const { return kind == other.kind && argument == other.argument; }
};

struct fake_cpu {
    // A Cortex-A57: 64-byte lines, no IDC or DIC; split L1, unified L2, LoUU 1, LoC 2.
    static constexpr uint64_t default_ctr_el0 = 0x8444c004;
    static constexpr uint64_t default_clidr_el1 = 0x0a200023;

    uint64_t ctr_el0 = default_ctr_el0;
    uint64_t clidr_el1 = default_clidr_el1;
    // Cache and barrier operations and the kernel entry, in order.
    std::vector<cpu_op> ops;

    bool kernel_entered = false;
    uint64_t kernel_entry = 0;
    uint64_t kernel_fdt = 0;

    // cpu_enter_kernel longjmps here with the value 1 once armed; without an armed buffer
    // it aborts the test program. Use it in an if statement of the test's own frame:
    //   if (setjmp(sim::cpu().arm_kernel_entry()) == 0) { run_the_boot(); }
    // (locals changed between the setjmp and the jump must be volatile to be read after it).
    std::jmp_buf& arm_kernel_entry() {
        armed = true;
        return kernel_jump;
    }
    std::jmp_buf kernel_jump;
    bool armed = false;

    std::vector<uint64_t> cleaned_lines() const;
    void reset();
};

// Reset by every sim::firmware at construction.
fake_cpu& cpu();

}  // namespace sim
