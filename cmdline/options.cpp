#include "cmdline/options.h"

#include "graphics/efifb_options.h"
#include "include/options.h"
#include "include/system_table.h"
#include "lib/char_class.h"
#include "lib/string.h"
#include "memory/memory.h"

namespace {

// The longest text the parser looks at, its NUL not counted.
constexpr uint64_t parsed_length_limit = 2047;

bool names_equal(const char* name, const char* option) { return str_compare(name, option) == 0; }

void apply_efi_list(const char* list) {
    chunked_reads_disabled = match_list_entry(list, "nochunk") ? 1 : 0;
    if (match_list_entry(list, "novamap")) virtual_map_disabled = 1;
    soft_reserve_disabled = match_list_entry(list, "nosoftreserve") ? 1 : 0;
    // Tested in this order so that the "no_" form wins within one list.
    if (match_list_entry(list, "disable_early_pci_dma")) early_pci_dma_disabled = 1;
    if (match_list_entry(list, "no_disable_early_pci_dma")) early_pci_dma_disabled = 0;
    if (match_list_entry(list, "debug")) log_threshold = 10;
}

void apply_mem_encrypt_list(const char* list) {
    if (match_list_entry(list, "on"))
        mem_encrypt_request = 1;
    else if (match_list_entry(list, "off"))
        mem_encrypt_request = -1;
}

void apply_video_value(const char* value) {
    constexpr char efifb_prefix[] = "efifb:";
    constexpr uint64_t efifb_prefix_length = sizeof(efifb_prefix) - 1;
    if (str_bounded_compare(value, efifb_prefix, efifb_prefix_length) != 0) return;
    parse_efifb_options(value + efifb_prefix_length);
}

// Option words are compared in this order; the first that fits is carried out. Sequential code
// rather than a table of strings keeps absolute addresses out of the image's data.
void apply_option(const char* name, const char* value) {
    if (names_equal(name, "nokaslr")) {
        kaslr_disabled = 1;
    } else if (names_equal(name, "quiet")) {
        log_threshold = 3;
    } else if (names_equal(name, "noinitrd")) {
        initrd_disabled = 1;
    } else if (names_equal(name, "mem_encrypt")) {
        if (value != nullptr) apply_mem_encrypt_list(value);
    } else if (names_equal(name, "efi")) {
        if (value != nullptr) apply_efi_list(value);
    } else if (names_equal(name, "video")) {
        if (value != nullptr) apply_video_value(value);
    }
}

}  // namespace

bool should_avoid_soft_reserved() { return soft_reserve_disabled == 0; }

char* skip_whitespace(char* text) {
    while (char_is_white_space(*text)) text++;
    return text;
}

char* split_next_param(char* word, char** name, char** value) {
    bool inside_quotes = false;
    const bool leading_quote = *word == '"';
    if (leading_quote) {
        word++;
        inside_quotes = true;
    }

    char* equals = nullptr;
    char* end = word;
    for (; *end != '\0'; end++) {
        const char c = *end;
        if (!inside_quotes && char_is_white_space(c)) break;
        if (c == '"')
            inside_quotes = !inside_quotes;
        else if (c == '=' && equals == nullptr && end != word)
            equals = end;
    }
    // end now stands on the NUL or the white space that ends the word.
    char* const last = end > word ? end - 1 : nullptr;

    *name = word;
    *value = nullptr;
    if (equals != nullptr) {
        *equals = '\0';
        char* v = equals + 1;
        if (*v == '"') {
            v++;
            if (*last == '"') *last = '\0';
        }
        *value = v;
    }
    if (leading_quote && last != nullptr && *last == '"') *last = '\0';

    char* rest = end;
    if (*end != '\0') {
        *end = '\0';
        rest = end + 1;
    }
    return skip_whitespace(rest);
}

bool match_list_entry(const char* list, const char* word) {
    if (*list == '\0') return false;
    const uint64_t word_length = str_length(word);
    const char* entry = list;
    for (;;) {
        // A match of word_length bytes means the entry has that many non-NUL bytes, so the
        // byte after them is still inside the list.
        if (str_bounded_compare(entry, word, word_length) == 0 &&
            (entry[word_length] == ',' || entry[word_length] == '\0'))
            return true;
        while (*entry != ',' && *entry != '\0') entry++;
        if (*entry == '\0') return false;
        entry++;
    }
}

efi_status efi_apply_command_line(const char* command_line) {
    if (command_line == nullptr) return EFI_SUCCESS;

    const uint64_t length = str_bounded_length(command_line, parsed_length_limit);
    efi_boot_services* boot_services = firmware_system_table->BootServices;
    void* block = nullptr;
    const efi_status status = boot_services->AllocatePool(EfiLoaderData, length + 1, &block);
    if (status != EFI_SUCCESS) return status;

    // The lexing cuts words apart with NUL bytes, so it works on a copy.
    char* copy = static_cast<char*>(block);
    efi_copy_bytes(copy, command_line, length);
    copy[length] = '\0';

    char* cursor = skip_whitespace(copy);
    while (*cursor != '\0') {
        char* name;
        char* value;
        cursor = split_next_param(cursor, &name, &value);
        if (value == nullptr && names_equal(name, "--")) break;
        apply_option(name, value);
    }

    boot_services->FreePool(block);
    return EFI_SUCCESS;
}
