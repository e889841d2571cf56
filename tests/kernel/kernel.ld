/* The test kernel, linked at 0 and run wherever it is put: every reference is PC-relative.
   File: the code part (a multiple of 64 KiB), then the data and, last, the seal. Memory:
   the file, then the bss, rounded up to 64 KiB. */
ENTRY(_start)
SECTIONS
{
    . = 0;
    .text : {
        kernel_image_start = .;
        KEEP(*(.text.start))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(0x10000);
        kernel_code_end = .;
    }
    .data : {
        KEEP(*(.kernel_data))
        kernel_writable_start = .;
        *(.data .data.*)
        kernel_writable_end = .;
        . = ALIGN(8);
        KEEP(*(.kernel_seal))
        kernel_file_end = .;
    }
    .bss (NOLOAD) : ALIGN(16) {
        kernel_bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(16);
        kernel_bss_end = .;
        . = ALIGN(0x10000);
        kernel_memory_end = .;
    }
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}
ASSERT(_start == 0, "the kernel is entered at its first byte")
ASSERT(kernel_writable_end == kernel_writable_start,
       "writable data belongs in .bss: the kernel checks its file bytes against the seal")
