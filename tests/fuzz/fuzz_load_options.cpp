// libFuzzer target for the load-options conversion: arbitrary bytes as LoadOptions with an
// arbitrary LoadOptionsSize, measured, converted and applied on a minimal firmware. The
// options live in a buffer whose bytes past LoadOptionsSize are poisoned, so the sanitizer
// sees any read beyond the size the firmware gave, by the conversion or by the measurement.
//
// Input: one control byte, four bytes of LoadOptionsSize (taken modulo the rest plus one),
// then the option bytes. Control bits: 0 TPM present, 1 confidential-computing protocol
// present, 2 LoadOptions NULL, 3-4 the AllocatePool call (1 to 3) that fails.
#include <sanitizer/asan_interface.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <map>
#include <string>

#include "cmdline/command_line.h"
#include "include/options.h"
#include "include/system_table.h"

namespace {

struct fake_firmware {
    efi_system_table system_table;
    efi_boot_services boot_services;
    efi_simple_text_output_protocol con_out;
    efi_tcg2_protocol tcg2;
    efi_cc_measurement_protocol cc;
    bool tcg2_present;
    bool cc_present;
    uint64_t allocations;
    uint64_t failing_allocation;
    std::map<void*, uint64_t> pool;  // block and its size
    std::string console;
    const void* options;
    uint32_t options_size;
    uint64_t measurements;
};

fake_firmware fake;
volatile uint8_t hash_sink;

efi_status fake_allocate_pool(efi_memory_type, uint64_t size, void** buffer) {
    if (++fake.allocations == fake.failing_allocation) return EFI_OUT_OF_RESOURCES;
    *buffer = malloc(size);
    if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    fake.pool[*buffer] = size;
    return EFI_SUCCESS;
}

efi_status fake_free_pool(void* buffer) {
    if (fake.pool.erase(buffer) != 1) abort();  // not a block of ours, or freed twice
    free(buffer);
    return EFI_SUCCESS;
}

void fake_copy_mem(void* destination, const void* source, uint64_t length) { memmove(destination, source, length); }
void fake_set_mem(void* buffer, uint64_t size, uint8_t value) { memset(buffer, value, size); }

efi_status fake_locate_protocol(const efi_guid* guid, void*, void** interface) {
    *interface = nullptr;
    if (fake.tcg2_present && efi_guid_equal(*guid, EFI_TCG2_PROTOCOL_GUID)) *interface = &fake.tcg2;
    if (fake.cc_present && efi_guid_equal(*guid, EFI_CC_MEASUREMENT_PROTOCOL_GUID)) *interface = &fake.cc;
    return *interface != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Hashes as firmware does, reading every byte, and checks the load-options event.
efi_status measure(efi_physical_address data, uint64_t length, const void* event) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(data));
    if (bytes != fake.options || length != fake.options_size || length == 0) abort();
    for (uint64_t i = 0; i < length; i++) hash_sink = hash_sink ^ bytes[i];
    uint32_t size;
    memcpy(&size, event, sizeof size);
    const uint8_t* record = static_cast<const uint8_t*>(event);
    if (size != 52 || memcmp(record + 26, "LOADED_IMAGE::LoadOptions", 26) != 0) abort();
    fake.measurements++;
    return EFI_SUCCESS;
}

efi_status fake_tcg2_hash(efi_tcg2_protocol*, uint64_t flags, efi_physical_address data, uint64_t length,
                          efi_tcg2_event* event) {
    if (flags != 0) abort();
    return measure(data, length, event);
}

efi_status fake_cc_hash(efi_cc_measurement_protocol*, uint64_t flags, efi_physical_address data, uint64_t length,
                        efi_cc_event* event) {
    if (flags != 0) abort();
    return measure(data, length, event);
}

efi_status fake_cc_map(efi_cc_measurement_protocol*, uint32_t pcr, efi_cc_mr_index* index) {
    if (pcr != 9) abort();
    *index = 3;
    return EFI_SUCCESS;
}

efi_status fake_output_string(efi_simple_text_output_protocol*, const char16_t* text) {
    for (; *text != 0; text++) fake.console.push_back(*text < 0x80 ? char(*text) : '?');
    return EFI_SUCCESS;
}

void reset(uint8_t control) {
    fake.~fake_firmware();
    new (&fake) fake_firmware{};
    fake.boot_services.AllocatePool = fake_allocate_pool;
    fake.boot_services.FreePool = fake_free_pool;
    fake.boot_services.CopyMem = fake_copy_mem;
    fake.boot_services.SetMem = fake_set_mem;
    fake.boot_services.LocateProtocol = fake_locate_protocol;
    fake.con_out.OutputString = fake_output_string;
    fake.tcg2.HashLogExtendEvent = fake_tcg2_hash;
    fake.cc.HashLogExtendEvent = fake_cc_hash;
    fake.cc.MapPcrToMrIndex = fake_cc_map;
    fake.system_table.BootServices = &fake.boot_services;
    fake.system_table.ConOut = &fake.con_out;
    fake.tcg2_present = (control & 1) != 0;
    fake.cc_present = (control & 2) != 0;
    fake.failing_allocation = (control >> 3) & 3;
    firmware_system_table = &fake.system_table;

    log_threshold = 5;
    kaslr_disabled = virtual_map_disabled = soft_reserve_disabled = initrd_disabled = 0;
    early_pci_dma_disabled = chunked_reads_disabled = 0;
    mem_encrypt_request = 0;
}

void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | c >> 6));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | c >> 12));
        out.push_back(char(0x80 | (c >> 6 & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | c >> 18));
        out.push_back(char(0x80 | (c >> 12 & 0x3F)));
        out.push_back(char(0x80 | (c >> 6 & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

// The whole line before any cut, for comparison: a lone surrogate is U+FFFD, and a high
// surrogate that ends the options is left out.
std::string uncut_line(const uint8_t* options, uint64_t units) {
    std::string line;
    for (uint64_t i = 0; i < units; i++) {
        uint32_t unit = options[2 * i] | uint32_t(options[2 * i + 1]) << 8;
        if (unit == 0 || unit == '\n') break;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == units) break;
            uint32_t next = options[2 * i + 2] | uint32_t(options[2 * i + 3]) << 8;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                append_utf8(line, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                i++;
                continue;
            }
        }
        append_utf8(line, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
    }
    return line;
}

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint8_t control = data[0];
    uint32_t options_size;
    memcpy(&options_size, data + 1, sizeof options_size);
    const uint8_t* payload = data + 5;
    const size_t payload_size = size - 5;
    options_size = uint32_t(options_size % (payload_size + 1));
    reset(control);

    // The firmware's buffer: the payload, readable only as far as the size says.
    uint8_t* buffer = static_cast<uint8_t*>(malloc(payload_size + 1));
    if (payload_size != 0) memcpy(buffer, payload, payload_size);
    ASAN_POISON_MEMORY_REGION(buffer + options_size, payload_size + 1 - options_size);
    const bool null_options = (control & 4) != 0;

    efi_loaded_image_protocol loaded_image{};
    loaded_image.LoadOptions = null_options ? nullptr : buffer;
    loaded_image.LoadOptionsSize = options_size;
    fake.options = loaded_image.LoadOptions;
    fake.options_size = options_size;

    char* const untouched = reinterpret_cast<char*>(&loaded_image);
    char* line = untouched;
    const efi_status status = efi_obtain_command_line(&loaded_image, &line);

    const bool measured_something = (fake.tcg2_present || fake.cc_present) && !null_options && options_size != 0;
    if (measured_something && fake.failing_allocation != 1 && fake.measurements != 1) abort();
    if (!measured_something && fake.measurements != 0) abort();

    if (status == EFI_SUCCESS) {
        if (line == untouched || fake.pool.size() != 1 || fake.pool.count(line) != 1) abort();
        const std::string got(line);
        const std::string whole = null_options ? std::string() : uncut_line(buffer, options_size / 2);
        const bool too_long = whole.size() >= command_line_limit;
        if (got.size() >= command_line_limit || whole.compare(0, got.size(), got) != 0) abort();
        // The block holds exactly the line, and a cut reports the line's own length.
        if (fake.pool.at(line) != got.size() + 1) abort();
        if (too_long &&
            fake.console.find("truncated to " + std::to_string(got.size()) + " bytes") == std::string::npos)
            abort();
        // A line is cut only when too long, and then just before white space; the formatter
        // leaves out a U+FFFD that would end right at the limit.
        std::string rest = whole.substr(got.size());
        if (rest.compare(0, 3, "\xEF\xBF\xBD") == 0 && (rest.size() == 3 || too_long)) rest = rest.substr(3);
        if (!too_long && !rest.empty()) abort();
        if (too_long && !got.empty() && !is_ascii_white_space(whole[got.size()]) &&
            !(whole.compare(got.size(), 3, "\xEF\xBF\xBD") == 0 && is_ascii_white_space(whole[got.size() + 3])))
            abort();
        if (too_long != (fake.console.find("Command line is too long") != std::string::npos)) abort();
        fake_free_pool(line);
    } else {
        if (line != untouched || !fake.pool.empty() || fake.failing_allocation == 0) abort();
    }

    ASAN_UNPOISON_MEMORY_REGION(buffer + options_size, payload_size + 1 - options_size);
    free(buffer);
    return 0;
}
