/*
 * Replaces the CPU primitives with one shared state that tests set up and inspect. Register reads
 * return the stored values, and maintenance operations are appended to ops in call order, so a
 * test can check their sequence. Entering the kernel jumps back into the test instead of
 * returning. The state lasts for the whole process, so reset must separate one test from the next.
 */
#include "tests/sim/fake_cpu.h"

#include <cstdio>
#include <cstdlib>

#include "include/cpu.h"

namespace sim {

fake_cpu& cpu() {
    static fake_cpu state;
    return state;
}

std::vector<uint64_t> fake_cpu::cleaned_lines() const {
    std::vector<uint64_t> lines;
    // Order and repeats are kept, so a line cleaned twice appears twice.
    for (const cpu_op& op : ops)
        if (op.kind == cpu_op_kind::clean_invalidate_dcache_line) lines.push_back(op.argument);
    return lines;
}

void fake_cpu::reset() {
    ctr_el0 = default_ctr_el0;
    clidr_el1 = default_clidr_el1;
    ops.clear();
    kernel_entered = false;
    kernel_entry = 0;
    kernel_fdt = 0;
    // Also retires the old jump buffer, which must be set and armed again before the next entry.
    armed = false;
}

}  // namespace sim

uint64_t cpu_read_ctr_el0() { return sim::cpu().ctr_el0; }

uint64_t cpu_read_clidr_el1() { return sim::cpu().clidr_el1; }

void cpu_clean_invalidate_dcache_line(uint64_t address) {
    sim::cpu().ops.push_back({sim::cpu_op_kind::clean_invalidate_dcache_line, address});
}

void cpu_invalidate_icache_all() { sim::cpu().ops.push_back({sim::cpu_op_kind::invalidate_icache_all, 0}); }

void cpu_dsb_ish() { sim::cpu().ops.push_back({sim::cpu_op_kind::dsb_ish, 0}); }

void cpu_isb() { sim::cpu().ops.push_back({sim::cpu_op_kind::isb, 0}); }

void cpu_enter_kernel(uint64_t entry, uint64_t fdt_address) {
    sim::fake_cpu& state = sim::cpu();
    state.ops.push_back({sim::cpu_op_kind::enter_kernel, entry});
    state.kernel_entered = true;
    state.kernel_entry = entry;
    state.kernel_fdt = fdt_address;
    // Jumping through a buffer that was not set is undefined, so the run stops here with the
    // arguments printed.
    if (!state.armed) {
        std::fprintf(stderr, "sim: cpu_enter_kernel(0x%llx, 0x%llx) with no armed jump buffer\n",
                     static_cast<unsigned long long>(entry), static_cast<unsigned long long>(fdt_address));
        std::abort();
    }
    // One arming serves one entry, and this has to come first because nothing after longjmp runs.
    state.armed = false;
    std::longjmp(state.kernel_jump, 1);
}
