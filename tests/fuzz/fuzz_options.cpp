// libFuzzer target for the whole option parser: arbitrary command lines applied to settings
// that start from any state the boot can be in, compared with a model of the option rules
// written here (word splitting, quotes, '--', the option table, the list words and their
// precedence; the "efifb:" values go, in command-line order, to the model of efifb_request_model.h).
// The text lies in a block of exactly its size; the parser's working copy must be one pool
// block of the bounded length plus one, released before it returns.
//
// Input: one byte for the starting settings, one control byte, then the command line. Control
// bits: 0 AllocatePool fails, 1 every byte stands for one of the option words and marks below
// (so that the runs reach every row of the table and their combinations quickly).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmdline/options.h"
#include "include/options.h"
#include "include/system_table.h"
#include "tests/fuzz/efifb_request_model.h"
#include "tests/fuzz/token_text.h"
#include "tests/sim/option_settings.h"

namespace {

[[noreturn]] void fail() { abort(); }

using settings = sim::option_settings;

settings current() { return sim::current_settings(); }
void store(const settings& s) { sim::store_settings(s); }
bool same(const settings& a, const settings& b) { return a == b; }

// Any state the settings can hold before a parse: the values the options write.
settings starting_state(uint8_t bits) {
    const int32_t thresholds[] = {5, 3, 10, 5};
    const int32_t requests[] = {0, 1, -1, 0};
    return {thresholds[bits & 3],
            uint8_t(bits >> 2 & 1),
            uint8_t(bits >> 3 & 1),
            uint8_t(bits >> 4 & 1),
            uint8_t(bits >> 5 & 1),
            uint8_t(bits >> 6 & 1),
            uint8_t(bits >> 7 & 1),
            requests[(bits >> 1) & 3]};
}

// --- the model ---

bool white(uint8_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0; }

std::string c_string_at(const std::string& text, size_t at) {
    size_t end = text.find('\0', at);
    return text.substr(at, (end == std::string::npos ? text.size() : end) - at);
}

struct word {
    std::string name;
    bool has_value;
    std::string value;
};

// Splits the words of the NUL-terminated text as the rules say, writing the same NULs.
std::vector<word> model_words(std::string text) {
    std::vector<word> words;
    size_t at = 0;
    while (white(uint8_t(text[at]))) at++;
    while (text[at] != '\0') {
        bool quoted = false;
        const bool leading_quote = text[at] == '"';
        if (leading_quote) {
            at++;
            quoted = true;
        }
        const size_t start = at;
        size_t equals = std::string::npos;
        size_t end = start;
        for (; text[end] != '\0'; end++) {
            if (!quoted && white(uint8_t(text[end]))) break;
            if (text[end] == '"') quoted = !quoted;
            if (text[end] == '=' && end != start && equals == std::string::npos) equals = end;
        }
        word w{};
        size_t value_at = 0;
        if (equals != std::string::npos) {
            text[equals] = '\0';
            value_at = equals + 1;
            if (text[value_at] == '"') {
                value_at++;
                if (text[end - 1] == '"') text[end - 1] = '\0';
            }
            w.has_value = true;
        }
        if (leading_quote && end > start && text[end - 1] == '"') text[end - 1] = '\0';
        size_t rest = end;
        if (text[end] != '\0') {
            text[end] = '\0';
            rest = end + 1;
        }
        w.name = c_string_at(text, start);
        if (w.has_value) w.value = c_string_at(text, value_at);
        words.push_back(w);
        at = rest;
        while (white(uint8_t(text[at]))) at++;
    }
    return words;
}

bool holds(const std::string& list, const char* entry) {
    if (list.empty()) return false;
    size_t from = 0;
    for (;;) {
        size_t comma = list.find(',', from);
        if (list.substr(from, comma == std::string::npos ? std::string::npos : comma - from) == entry) return true;
        if (comma == std::string::npos) return false;
        from = comma + 1;
    }
}

settings model_apply(settings s, const std::string& line) {
    for (const word& w : model_words(line.substr(0, 2047) + '\0')) {
        if (!w.has_value && w.name == "--") break;
        if (w.name == "nokaslr") {
            s.kaslr_disabled = 1;
        } else if (w.name == "quiet") {
            s.log_threshold = 3;
        } else if (w.name == "noinitrd") {
            s.initrd_disabled = 1;
        } else if (w.name == "mem_encrypt" && w.has_value) {
            if (holds(w.value, "on"))
                s.mem_encrypt_request = 1;
            else if (holds(w.value, "off"))
                s.mem_encrypt_request = -1;
        } else if (w.name == "efi" && w.has_value) {
            s.chunked_reads_disabled = holds(w.value, "nochunk");
            if (holds(w.value, "novamap")) s.virtual_map_disabled = 1;
            s.soft_reserve_disabled = holds(w.value, "nosoftreserve");
            if (holds(w.value, "disable_early_pci_dma")) s.early_pci_dma_disabled = 1;
            if (holds(w.value, "no_disable_early_pci_dma")) s.early_pci_dma_disabled = 0;
            if (holds(w.value, "debug")) s.log_threshold = 10;
        } else if (w.name == "video" && w.has_value && w.value.compare(0, 6, "efifb:") == 0) {
            s.graphics = efifb_model::apply(s.graphics, w.value.substr(6));
        }
    }
    return s;
}

// A 0xFF byte (a NUL) ends the line early.
const char* const tokens[] = {
    "nokaslr", "quiet",         "noinitrd",   "mem_encrypt=", "efi=",
    "video=",  "efifb:",        "on",         "off",          "nochunk",
    "novamap", "nosoftreserve", "disable_early_pci_dma",      "no_disable_early_pci_dma",
    "debug",   ",",             "\"",         "--",           " ",
    "=",       "\t",            "\xa0",       "efi",          "mem_encrypt",
    "\"efi=",  "=\"",           "\" ",        ", ",           "\xc3\xa0",
    "x",       "\n",           "auto",       "8x6"};

// --- the firmware ---

bool fail_allocation;
int blocks_out;
uint64_t allocated_size;

efi_status fuzz_allocate_pool(efi_memory_type type, uint64_t size, void** buffer) {
    if (type != EfiLoaderData || blocks_out != 0) fail();
    if (fail_allocation) return EFI_OUT_OF_RESOURCES;
    *buffer = malloc(size);
    blocks_out++;
    allocated_size = size;
    return EFI_SUCCESS;
}

efi_status fuzz_free_pool(void* buffer) {
    if (blocks_out != 1) fail();
    blocks_out--;
    free(buffer);
    return EFI_SUCCESS;
}

void fuzz_copy_mem(void* destination, const void* source, uint64_t length) { memmove(destination, source, length); }

efi_boot_services fuzz_boot_services;
efi_system_table fuzz_system_table;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    fuzz_boot_services.AllocatePool = fuzz_allocate_pool;
    fuzz_boot_services.FreePool = fuzz_free_pool;
    fuzz_boot_services.CopyMem = fuzz_copy_mem;
    fuzz_system_table.BootServices = &fuzz_boot_services;
    firmware_system_table = &fuzz_system_table;
    fail_allocation = (data[1] & 1) != 0;
    blocks_out = 0;
    allocated_size = 0;

    const settings before = starting_state(data[0]);
    store(before);
    const std::string input = (data[1] & 2) != 0 ? token_text(tokens, data + 2, size - 2)
                                                 : std::string(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t length = input.size();
    char* text = static_cast<char*>(malloc(length + 1));
    if (length != 0) memcpy(text, input.data(), length);
    text[length] = '\0';
    const std::string line(text);

    const efi_status status = efi_apply_command_line(text);
    if (memcmp(text, input.data(), length) != 0 || text[length] != '\0') fail();
    if (blocks_out != 0) fail();
    if (fail_allocation) {
        if (status != EFI_OUT_OF_RESOURCES || !same(current(), before)) fail();
    } else {
        if (status != EFI_SUCCESS) fail();
        if (allocated_size != (line.size() < 2047 ? line.size() : 2047) + 1) fail();
        if (!same(current(), model_apply(before, line))) fail();
    }

    // The words themselves, as the lexing routines give them, on a copy of exactly the text.
    const std::vector<word> expected = model_words(line + '\0');
    char* copy = static_cast<char*>(malloc(line.size() + 1));
    memcpy(copy, line.c_str(), line.size() + 1);
    size_t n = 0;
    for (char* cursor = skip_whitespace(copy); *cursor != '\0'; n++) {
        char* name;
        char* value;
        cursor = split_next_param(cursor, &name, &value);
        if (n >= expected.size() || expected[n].name != name || expected[n].has_value != (value != nullptr)) fail();
        if (value != nullptr && expected[n].value != value) fail();
    }
    if (n != expected.size()) fail();
    free(copy);

    free(text);
    return 0;
}
