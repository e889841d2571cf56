// libFuzzer target for the SMBIOS processor check: a type 4 record of arbitrary bytes, its
// formatted area of any length from the type and length bytes on (a field it stops short of
// is absent), and a string set that ends with its two NULs, laid at the very end of a heap block of its exact size
// (at an address of any alignment), so the sanitizer sees any read past the set. A model of
// the string numbering and of the processor list predicts every lookup, the setting and the
// warning; any difference aborts.
//
// Input: one control byte, the formatted area's length, its bytes from offset 2 on, then the
// string bytes. Control bits 0-2: the record's misalignment; bit 3 the setting starts set
// ("novamap"); bit 4 no protocol; bit 5 GetNext fails; bits 6-7 the extra string number probed.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "include/options.h"
#include "include/system_table.h"
#include "platform/processor_check.h"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_processor_check: %s\n", what);
    abort();
}

struct fake_firmware {
    efi_system_table system_table;
    efi_boot_services boot_services;
    efi_simple_text_output_protocol console;
    efi_smbios_protocol smbios;
    bool protocol_present, get_next_fails;
    efi_smbios_table_header* record;
    int get_next_calls;
    std::u16string printed;
};
fake_firmware* fw;

efi_status LocateProtocol(const efi_guid* guid, void* registration, void** interface) {
    if (registration != nullptr) fail("a registration key was given");
    if (!efi_guid_equal(*guid, EFI_SMBIOS_PROTOCOL_GUID) || !fw->protocol_present) return EFI_NOT_FOUND;
    *interface = &fw->smbios;
    return EFI_SUCCESS;
}

efi_status GetNext(efi_smbios_protocol* self, efi_smbios_handle* handle, efi_smbios_type* type,
                   efi_smbios_table_header** record, efi_handle* producer) {
    if (self != &fw->smbios || handle == nullptr || type == nullptr || record == nullptr) fail("GetNext misused");
    if (*handle != EFI_SMBIOS_HANDLE_PI_RESERVED || *type != 4 || producer != nullptr)
        fail("GetNext not asked for the first processor record");
    if (++fw->get_next_calls > 1) fail("GetNext called twice");
    if (fw->get_next_fails) return EFI_NOT_FOUND;
    *handle = 0x0400;
    *record = fw->record;
    return EFI_SUCCESS;
}

efi_status OutputString(efi_simple_text_output_protocol*, const char16_t* text) {
    fw->printed += text;
    return EFI_SUCCESS;
}

// The strings of the set in order, up to the empty one that ends it, with their offsets.
struct model_set {
    std::vector<std::string> strings;
    std::vector<size_t> offsets;
    size_t end_offset;  // of the final empty string
};

model_set split(const std::vector<uint8_t>& set) {
    model_set m;
    size_t at = 0;
    while (set[at] != 0) {
        size_t start = at;
        while (set[at] != 0) at++;
        m.strings.emplace_back(reinterpret_cast<const char*>(set.data() + start), at - start);
        m.offsets.push_back(start);
        at++;
    }
    m.end_offset = at;
    return m;
}

// The offset the lookup must give, or -1 for NULL.
long expected_offset(const model_set& m, unsigned n) {
    if (n == 0) return -1;
    if (n <= m.strings.size()) return long(m.offsets[n - 1]);
    if (n == m.strings.size() + 1) return long(m.end_offset);
    return -1;
}

// A record without the ID has id_held false; without the version's number, version 0.
bool listed(bool id_held, uint32_t id, const model_set& m, unsigned version) {
    uint32_t masked = id & 0xffff000f;
    if (id_held && (masked == 0x0a160001 || masked == 0x0a160002)) return true;
    if (version == 0 || version > m.strings.size()) return false;
    const std::string& text = m.strings[version - 1];
    return text.compare(0, 30, "Ampere(TM) Altra(TM) Processor") == 0 || text.compare(0, 4, "eMAG") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t control = data[0];
    const size_t length = 2 + data[1] % 254;
    std::vector<uint8_t> record = {4, uint8_t(length)};
    size_t at = 2;
    while (record.size() < length) record.push_back(at < size ? data[at++] : 0);
    std::vector<uint8_t> set;
    while (at < size) set.push_back(data[at++]);
    set.push_back(0);
    set.push_back(0);

    const size_t misalignment = control & 7;
    const size_t total = misalignment + record.size() + set.size();
    uint8_t* block = new uint8_t[total];
    uint8_t* placed = block + misalignment;
    memcpy(placed, record.data(), record.size());
    memcpy(placed + record.size(), set.data(), set.size());
    const efi_smbios_table_header* header = reinterpret_cast<const efi_smbios_table_header*>(placed);

    fake_firmware fake{};
    fw = &fake;
    fake.boot_services.LocateProtocol = LocateProtocol;
    fake.console.OutputString = OutputString;
    fake.smbios.GetNext = GetNext;
    fake.system_table.BootServices = &fake.boot_services;
    fake.system_table.ConOut = &fake.console;
    fake.protocol_present = !(control & 0x10);
    fake.get_next_fails = control & 0x20;
    fake.record = reinterpret_cast<efi_smbios_table_header*>(placed);
    firmware_system_table = &fake.system_table;
    log_threshold = 5;

    const model_set m = split(set);
    const unsigned version = length > smbios_processor_version_offset ? record[smbios_processor_version_offset] : 0;
    const unsigned extra = (control >> 6) == 0 ? 0 : unsigned(m.strings.size()) + (control >> 6) - 1;
    for (unsigned n : {0u, 1u, version, extra, unsigned(m.strings.size()), 255u}) {
        if (n > 255) continue;
        const uint8_t number = uint8_t(n);
        const char* found = lookup_smbios_string(header, &number);
        long want = expected_offset(m, n);
        if (want < 0 ? found != nullptr : found != reinterpret_cast<const char*>(placed + length + want))
            fail("lookup_smbios_string gave another string");
    }
    const uint8_t one = 1;
    if (lookup_smbios_string(nullptr, &one) != nullptr) fail("a NULL record gave a string");

    const bool id_held = length >= smbios_processor_id_offset + 8;
    const uint32_t id = id_held ? uint32_t(record[8]) | uint32_t(record[9]) << 8 | uint32_t(record[10]) << 16 |
                                      uint32_t(record[11]) << 24
                                : 0;
    const bool reachable = fake.protocol_present && !fake.get_next_fails;
    const bool is_listed = reachable && listed(id_held, id, m, version);
    const uint8_t before = (control & 8) ? 1 : 0;
    virtual_map_disabled = before;
    if (efi_check_vamap_quirk() != EFI_SUCCESS) fail("the check failed");
    if (virtual_map_disabled != (is_listed ? before : 1)) fail("the setting disagrees with the list");
    const std::u16string warning = u"EFI stub: WARNING: Working around broken SetVirtualAddressMap()\r\n";
    if (fake.printed != (is_listed ? warning : u"")) fail("the warning disagrees with the list");
    if (fake.get_next_calls != (fake.protocol_present ? 1 : 0)) fail("GetNext not called once");

    delete[] block;
    firmware_system_table = nullptr;
    virtual_map_disabled = 0;
    return 0;
}
