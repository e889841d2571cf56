/*
 * Wraps the AArch64 instructions used for cache maintenance and for entering the kernel.
 */
#include "include/cpu.h"

uint64_t cpu_read_ctr_el0() {
    uint64_t value;
    asm volatile("mrs %0, ctr_el0" : "=r"(value));
    return value;
}

uint64_t cpu_read_clidr_el1() {
    uint64_t value;
    asm volatile("mrs %0, clidr_el1" : "=r"(value));
    return value;
}

void cpu_clean_invalidate_dcache_line(uint64_t address) {
    asm volatile("dc civac, %0" : : "r"(address) : "memory");
}

// Completion is guaranteed only after a following DSB; an ISB then makes this core refetch its
// instructions.
void cpu_invalidate_icache_all() { asm volatile("ic ialluis" : : : "memory"); }

void cpu_dsb_ish() { asm volatile("dsb ish" : : : "memory"); }

void cpu_isb() { asm volatile("isb" : : : "memory"); }

void cpu_enter_kernel(uint64_t entry, uint64_t fdt_address) {
    // Binding the variables to x0 to x3 makes the compiler load the arguments there, as the branch
    // itself moves nothing.
    register uint64_t x0 asm("x0") = fdt_address;
    register uint64_t x1 asm("x1") = 0;
    register uint64_t x2 asm("x2") = 0;
    register uint64_t x3 asm("x3") = 0;
    // Called as a routine; should the kernel ever return, the undefined instruction traps.
    asm volatile("blr %4\n\tudf #0" : : "r"(x0), "r"(x1), "r"(x2), "r"(x3), "r"(entry) : "x30", "memory");
    __builtin_unreachable();
}
