// libFuzzer target for the command-line lexing: the option parser over arbitrary bytes, and
// a walk of split_next_param over every word. Both work on exactly-sized heap buffers so that
// the sanitizers see any access past the terminator.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cmdline/options.h"
#include "include/options.h"
#include "include/system_table.h"

namespace {

efi_status fuzz_allocate_pool(efi_memory_type, uint64_t size, void** buffer) {
    *buffer = malloc(size);
    return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

efi_status fuzz_free_pool(void* buffer) {
    free(buffer);
    return EFI_SUCCESS;
}

void fuzz_copy_mem(void* destination, const void* source, uint64_t length) { memmove(destination, source, length); }

volatile size_t length_sink;
efi_boot_services fuzz_boot_services;
efi_system_table fuzz_system_table;

char* terminated_copy(const uint8_t* data, size_t size) {
    char* text = static_cast<char*>(malloc(size + 1));
    if (size != 0) memcpy(text, data, size);
    text[size] = '\0';
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_boot_services.AllocatePool = fuzz_allocate_pool;
    fuzz_boot_services.FreePool = fuzz_free_pool;
    fuzz_boot_services.CopyMem = fuzz_copy_mem;
    fuzz_system_table.BootServices = &fuzz_boot_services;
    firmware_system_table = &fuzz_system_table;

    char* text = terminated_copy(data, size);
    efi_apply_command_line(text);
    // The parser must leave its argument as it was.
    if (memcmp(text, data, size) != 0 || text[size] != '\0') abort();

    // Every word must lie inside the text and the walk must reach the terminator.
    const char* const text_end = text + size;
    for (char* cursor = skip_whitespace(text); *cursor != '\0';) {
        char* name;
        char* value;
        char* next = split_next_param(cursor, &name, &value);
        if (next <= cursor || next > text_end) abort();
        if (name < cursor || name > text_end) abort();
        if (value != nullptr && (value <= name || value > text_end)) abort();
        // Reading both strings to their NUL lets the sanitizer check that they end in the buffer.
        length_sink = strlen(name) + (value != nullptr ? strlen(value) : 0);
        cursor = next;
    }
    free(text);

    // Options only ever write these values.
    if (log_threshold != 3 && log_threshold != 5 && log_threshold != 10) abort();
    if (mem_encrypt_request < -1 || mem_encrypt_request > 1) abort();
    if (kaslr_disabled > 1 || initrd_disabled > 1 || virtual_map_disabled > 1 || soft_reserve_disabled > 1 ||
        early_pci_dma_disabled > 1 || chunked_reads_disabled > 1)
        abort();
    return 0;
}
