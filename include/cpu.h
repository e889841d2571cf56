// The processor operations the boot needs. The image links the AArch64 version; host tests
// link a recording fake, so nothing else in the tree knows which one it runs on.
#pragma once

#include <stdint.h>

uint64_t cpu_read_ctr_el0();
uint64_t cpu_read_clidr_el1();
// Clean and invalidate one data cache line by address to the point of coherency.
void cpu_clean_invalidate_dcache_line(uint64_t address);
// Invalidate all instruction caches to the point of unification, inner shareable.
void cpu_invalidate_icache_all();
void cpu_dsb_ish();
void cpu_isb();
// Enter the kernel at its first byte: the tree's address in x0, x1 to x3 zero.
[[noreturn]] void cpu_enter_kernel(uint64_t entry, uint64_t fdt_address);
