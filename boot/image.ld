/* Linked at address 0, so every symbol equals its RVA and its file offset. */
ENTRY(efi_decompressor_entry)

SECTIONS
{
    . = 0;
    .head : { KEEP(*(.head)) }

    . = 0x1000;
    .text : {
        __text_start = .;
        *(.text .text.*)
        . = ALIGN(8);
        KEEP(*(.payload))
        *(.rodata .rodata.*)
        . = ALIGN(0x1000);
        __text_end = .;
    }

    .data : {
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(0x200);
        __data_raw_end = .;
    }
    .bss (NOLOAD) : {
        *(.bss .bss.*)
        *(COMMON)
    }
    __bss_end = .;

    __hdr_payload_offset = compressed_payload;
    __hdr_payload_size = image_size_trailer - compressed_payload;
    __hdr_text_start = __text_start;
    __hdr_text_size = __text_end - __text_start;
    __hdr_data_start = __data_start;
    __hdr_data_raw_size = __data_raw_end - __data_start;
    __hdr_data_virtual_size = __bss_end - __data_start;
    __hdr_image_size = __bss_end;
    __hdr_entry = efi_decompressor_entry;

    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.ARM.exidx*) }
}

ASSERT(__text_start == 0x1000, "the code section must start at 0x1000")
ASSERT(SIZEOF(.data) > 0, "the data section must carry file data")
