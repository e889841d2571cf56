// The test kernel's entry, exception vectors and power-off: the little that C++ cannot say.
// Entered at its first byte with the device tree in x0 and x1..x3 zero; runs at EL1 or EL2,
// with the MMU on (firmware identity map) or off, wherever it was put.

    .equ PSCI_SYSTEM_OFF, 0x84000008

    .section .text.start, "ax"
    .globl _start
_start:
    // Nothing may touch x0..x3 before they are kept: they are what the report is about.
    mov x19, x0
    mov x20, x1
    mov x21, x2
    mov x22, x3
    msr daifset, #0xb               // debug, IRQ, FIQ masked; SErrors stay visible
    adrp x4, kernel_bss_start
    add x4, x4, :lo12:kernel_bss_start
    adrp x5, kernel_bss_end
    add x5, x5, :lo12:kernel_bss_end
1:  cmp x4, x5
    b.hs 2f
    stp xzr, xzr, [x4], #16
    b 1b
2:  msr spsel, #1
    adrp x4, kernel_stack_top
    add sp, x4, :lo12:kernel_stack_top
    adrp x4, exception_vectors
    add x4, x4, :lo12:exception_vectors
    mrs x5, CurrentEL
    cmp x5, #(2 << 2)
    b.eq 3f
    msr vbar_el1, x4
    b 4f
3:  msr vbar_el2, x4
4:  isb
    mov x0, x19
    mov x1, x20
    mov x2, x21
    mov x3, x22
    bl kernel_main
    b power_off

// Every vector reports its slot and the syndrome, then powers off: a boot test sees a line
// and a halt instead of a hang.
    .section .text.vectors, "ax"
    .balign 2048
exception_vectors:
    .irp slot, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    mov x0, #\slot
    b exception_common
    .endr

exception_common:
    // A fault while reporting a fault goes straight to power-off.
    adrp x9, exception_taken
    add x9, x9, :lo12:exception_taken
    ldr w10, [x9]
    cbnz w10, power_off
    mov w10, #1
    str w10, [x9]
    adrp x9, exception_stack_top
    add sp, x9, :lo12:exception_stack_top
    mrs x9, CurrentEL
    cmp x9, #(2 << 2)
    b.eq 1f
    mrs x1, esr_el1
    mrs x2, far_el1
    mrs x3, elr_el1
    b 2f
1:  mrs x1, esr_el2
    mrs x2, far_el2
    mrs x3, elr_el2
2:  bl kernel_exception
    b power_off

// PSCI SYSTEM_OFF; the conduit is hvc from EL1 and smc from EL2.
    .section .text.power_off, "ax"
    .globl power_off
power_off:
    movz w0, #(PSCI_SYSTEM_OFF >> 16), lsl #16
    movk w0, #(PSCI_SYSTEM_OFF & 0xffff)
    mrs x9, CurrentEL
    cmp x9, #(2 << 2)
    b.eq 1f
    hvc #0
    b 2f
1:  smc #0
2:  wfi
    b 2b

    .section .bss.kernel_stack, "aw", %nobits
    .balign 16
    .space 0x10000
kernel_stack_top:
    .space 0x8000                   // a report line lives on the stack
exception_stack_top:
exception_taken:
    .space 16
