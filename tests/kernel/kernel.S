// The project's test kernel: entered at its first byte, it reports on the PL011 UART of
// QEMU's virt machine and powers the machine off through PSCI.
    .equ UART_DR, 0x09000000
    .equ PSCI_SYSTEM_OFF, 0x84000008

    .section .text.start, "ax"
    .globl _start
_start:
    adr x1, banner
    movz x2, #(UART_DR >> 16), lsl #16
1:  ldrb w3, [x1], #1
    cbz w3, 2f
    strb w3, [x2]
    b 1b
2:  movz x0, #(PSCI_SYSTEM_OFF >> 16), lsl #16
    movk x0, #(PSCI_SYSTEM_OFF & 0xffff)
    hvc #0
3:  wfi
    b 3b

    .section .rodata.banner, "a"
banner:
    .asciz "orvek-test-kernel: entered\n"
