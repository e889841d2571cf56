// The first 0x1000 bytes of the image: the zimg header that outside tools read, then the
// PE32+ headers the firmware loads from. Every value that depends on the link comes from
// a __hdr_ symbol of boot/image.ld.
    .section .head, "a"
header_start:
    .ascii "MZ"
    .short 0
    .ascii "zimg"                   // image_type
    .long __hdr_payload_offset
    .long __hdr_payload_size
    .quad 0
    .ascii "zstd"                   // compression_name, 32 bytes
    .fill 28, 1, 0
    .long 0x818223cd                // image_magic
    .long pe_header - header_start  // pe_header_offset

pe_header:
    .ascii "PE\0\0"
    .short 0xaa64                   // Machine: ARM64
    .short 2                        // NumberOfSections
    .long 0                         // TimeDateStamp
    .long 0                         // PointerToSymbolTable
    .long 0                         // NumberOfSymbols
    .short optional_header_end - optional_header
    .short 0x206                    // executable, line numbers and debug info stripped

optional_header:
    .short 0x20b                    // PE32+
    .byte 0, 0                      // linker version
    .long __hdr_text_size           // SizeOfCode
    .long __hdr_data_virtual_size   // SizeOfInitializedData
    .long 0                         // SizeOfUninitializedData
    .long __hdr_entry               // AddressOfEntryPoint
    .long __hdr_text_start          // BaseOfCode
    .quad 0                         // ImageBase
    .long 0x1000                    // SectionAlignment
    .long 0x200                     // FileAlignment
    .short 0, 0                     // operating-system version
    .short 3, 0                     // image version
    .short 0, 0                     // subsystem version
    .long 0                         // Win32VersionValue
    .long __hdr_image_size          // SizeOfImage
    .long 0x1000                    // SizeOfHeaders
    .long 0                         // CheckSum
    .short 10                       // EFI application
    .short 0x100                    // NX compatible
    .quad 0, 0, 0, 0                // stack and heap reserve and commit
    .long 0                         // LoaderFlags
    .long 6                         // NumberOfRvaAndSizes
    .fill 6, 8, 0                   // no export, import, resource, exception, certificate or relocation table
optional_header_end:

    .ascii ".text\0\0\0"
    .long __hdr_text_size           // VirtualSize
    .long __hdr_text_start          // VirtualAddress
    .long __hdr_text_size           // SizeOfRawData
    .long __hdr_text_start          // PointerToRawData
    .long 0, 0
    .short 0, 0
    .long 0x60000020                // code, execute, read

    .ascii ".data\0\0\0"
    .long __hdr_data_virtual_size
    .long __hdr_data_start
    .long __hdr_data_raw_size
    .long __hdr_data_start
    .long 0, 0
    .short 0, 0
    .long 0xc0000040                // initialised data, read, write

    .if optional_header_end - optional_header != 0xa0
    .error "the PE32+ optional header must be 0xa0 bytes"
    .endif
