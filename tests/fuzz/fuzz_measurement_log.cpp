// libFuzzer target for the event-log table: a log, its last entry and a final-events table
// built from arbitrary bytes, each in a heap block of exactly the bytes the firmware's
// structures declare (the TCG Spec ID event ends where its EventSize says, a last entry where
// its own size says or, when it is rejected, where the bytes needed to reject it end), so
// the sanitizer sees any read past them. An independent model of the size rule, with the
// same bounds (the algorithm list within the TCG Spec ID event, the entry's size within 32
// bits, the final-events total within 32 bits), predicts the table; any difference aborts.
//
// Malformed logs are built too: a last entry placed before the log, in memory laid out
// before it, and logs that log_bytes cannot count, by a last entry 4 GiB on or by sizes
// whose bytes are not laid out. Each must give no table and leave no pool behind.
//
// Input: one control byte, one twist byte, then the bytes the builders draw from. Control
// bits 0-1: 0 the TPM's crypto-agile log, 1 the TPM with only the TCG 1.2 log, 2 the guest
// protocol, 3 the TPM answering its crypto-agile request with no log; bit 2 a final-events
// table; bit 3 no last entry; bit 4 the first entry is also the last; bit 5 a Spec ID event
// of raw bytes; bit 6 entries of raw bytes; bit 7 the guest protocol besides the TPM, which
// is preferred, and the final-events count raw. Twist bits 0-1: 2 the last entry before the
// log, 3 a log past 32 bits (bit 2: by a last entry 4 GiB on, else by its size); the
// others a log as it is drawn.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "include/system_table.h"
#include "platform/measurement_log.h"

namespace {

using bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_measurement_log: %s\n", what);
    abort();
}

struct source {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint16_t u16() { return uint16_t(byte() | byte() << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
    void take(bytes& out, size_t n) {
        for (size_t i = 0; i < n; i++) out.push_back(byte());
    }
};

void put16(bytes& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void put32(bytes& out, uint32_t v) {
    put16(out, v);
    put16(out, v >> 16);
}

// Reads of an entry under construction: bytes beyond what was drawn read as zero and are
// added, so the entry can be cut at the last byte the model read.
struct growing {
    bytes& b;
    uint8_t at(uint64_t i) {
        if (i >= b.size()) b.resize(i + 1, 0);
        return b[i];
    }
    uint32_t u16(uint64_t i) { return uint32_t(at(i)) | uint32_t(at(i + 1)) << 8; }
    uint32_t u32(uint64_t i) { return u16(i) | u16(i + 2) << 16; }
};

uint32_t le32(const bytes& b, size_t i) { return uint32_t(b[i] | b[i + 1] << 8 | b[i + 2] << 16 | uint32_t(b[i + 3]) << 24); }

// The TCG Spec ID event as the model sees it: its algorithms (first size of each ID) or none.
struct spec_id {
    bool sound = false;
    uint32_t count = 0;
    std::map<uint32_t, uint32_t> sizes;
};

spec_id judge_spec_id(const bytes& h) {
    static const char signature[16] = "Spec ID Event03";
    spec_id s;
    if (h.size() < 32) return s;
    if (le32(h, 0) != 0 || le32(h, 4) != 3) return s;
    for (size_t i = 8; i < 28; i++)
        if (h[i] != 0) return s;
    const uint64_t event_size = le32(h, 28);
    if (32 + event_size != h.size()) fail("the TCG Spec ID event's block is not its size");
    if (event_size < 28 || memcmp(h.data() + 32, signature, 16) != 0) return s;
    const uint64_t count = le32(h, 56);
    if (count == 0 || 60 + 4 * count > h.size()) return s;
    for (uint64_t i = count; i-- > 0;) s.sizes[le32(h, 60 + 4 * i) & 0xffff] = le32(h, 60 + 4 * i) >> 16;
    s.count = uint32_t(count);
    s.sound = true;
    return s;
}

// The size of an entry (0 when rejected), how many of its bytes deciding that needs, and
// where its EventSize is.
struct judged {
    uint32_t size;
    uint64_t needed;
    uint64_t event_size_at;
};

judged judge_entry(bytes& e, const spec_id& s) {
    if (!s.sound) return {0, 0, 0};
    growing g{e};
    if (g.u32(8) != s.count) return {0, 12, 0};
    uint64_t offset = 12;
    for (uint32_t d = 0; d < s.count; d++) {
        auto found = s.sizes.find(g.u16(offset));
        if (found == s.sizes.end()) return {0, offset + 2, 0};
        offset += 2 + found->second;
    }
    uint32_t event_size = g.u32(offset);
    if (g.u32(4) == 0 && event_size == 0) return {0, offset + 4, offset};
    if (offset + 4 + uint64_t(event_size) > 0xffffffffu) return {0, offset + 4, offset};
    if (event_size > 0xffff) {
        // Too big a block to lay out: the entry's own EventSize is cut down instead.
        event_size &= 0xffff;
        if (event_size == 0) event_size = 1;
        for (int i = 0; i < 4; i++) e[offset + i] = uint8_t(event_size >> (8 * i));
    }
    const uint64_t size = offset + 4 + event_size;
    g.at(size - 1);
    return {uint32_t(size), size, offset};
}

// Long enough a list that it is indexed rather than searched.
constexpr uint32_t most_pairs = 320;

// A crypto-agile entry: mostly of the algorithms the TCG Spec ID event lists, so that the walk
// goes deep; sometimes a wrong count, ID or size of 0.
bytes draw_entry(source& in, const bytes& h, bool raw) {
    bytes e;
    if (raw) {
        in.take(e, in.byte() % 96);
        return e;
    }
    const uint8_t shape = in.byte();
    put32(e, in.byte() % 24);
    put32(e, (shape & 1) ? 0 : in.u32());
    uint32_t count = h.size() >= 60 ? le32(h, 56) : 0;
    if (count > most_pairs) count = in.byte() % 4;
    if (shape & 2) count += in.byte() % 3 - 1;
    put32(e, count);
    for (uint32_t d = 0; d < count && d < most_pairs; d++) {
        uint32_t pairs = h.size() >= 60 ? (uint32_t(h.size()) - 60) / 4 : 0;
        uint32_t id = 0, digest = 0;
        if (pairs != 0 && !(shape & 4)) {
            uint32_t p = in.byte() % pairs;
            id = le32(h, 60 + 4 * p) & 0xffff;
            digest = le32(h, 60 + 4 * p) >> 16;
        } else {
            id = in.u16();
            digest = in.byte();
        }
        put16(e, id);
        if (digest > 128) digest = 128;
        in.take(e, digest);
    }
    const uint32_t data = (shape & 8) ? 0 : in.byte() % 64;
    put32(e, data);
    in.take(e, data);
    return e;
}

bytes draw_spec_id(source& in, bool raw) {
    bytes h;
    if (raw) {
        in.take(h, 28);
        put32(h, in.byte() % 120);
    } else {
        const uint8_t shape = in.byte();
        put32(h, 0);
        put32(h, 3);
        h.resize(28, 0);
        if (shape & 32) h[8 + in.byte() % 20] = uint8_t(in.byte() | 1);
        bytes data;
        const char* signature = "Spec ID Event03";
        data.insert(data.end(), signature, signature + 16);
        if (shape & 1) data[in.byte() % 16] ^= 1;
        in.take(data, 8);
        // A long list: IDs from a narrow range, so that some repeat, and short digests.
        const bool long_list = shape & 64;
        const uint32_t count =
            (shape & 2) ? in.u32() : long_list ? 65 + in.byte() % (most_pairs - 64) : in.byte() % 6;
        put32(data, count);
        for (uint32_t a = 0; a < count && a < (long_list ? most_pairs : 8); a++) {
            put16(data, (shape & 4) ? in.u16() : long_list ? in.byte() % 200 : 4 + in.byte() % 4);
            put16(data, long_list ? in.byte() % 4 : (shape & 8) ? in.u16() : in.byte() % 70);
        }
        data.push_back(0);
        int64_t event_size = int64_t(data.size());
        if (shape & 16) event_size -= in.byte() % 12;
        if (event_size < 0) event_size = 0;
        put32(h, uint32_t(event_size));
        h.insert(h.end(), data.begin(), data.end());
    }
    in.take(h, le32(h, 28) > h.size() - 32 ? le32(h, 28) - (h.size() - 32) : 0);
    h.resize(32 + le32(h, 28));
    return h;
}

// --- the firmware: a protocol, pool, one configuration table and the installation ---

struct fake_firmware {
    efi_system_table system_table;
    efi_boot_services boot_services;
    efi_configuration_table final_events_entry;
    efi_tcg2_protocol tcg2;
    efi_cc_measurement_protocol cc;
    bool tcg2_present, cc_present;
    uint32_t formats;
    efi_physical_address agile_location, agile_last, sha1_location, sha1_last;
    std::map<void*, uint64_t> pool;
    std::vector<std::pair<void*, uint64_t>> installed;
    int requests_of_format_1;
    int tables_allocated;
};
fake_firmware* fw;

efi_status LocateProtocol(const efi_guid* guid, void*, void** interface) {
    if (efi_guid_equal(*guid, EFI_TCG2_PROTOCOL_GUID) && fw->tcg2_present) {
        *interface = &fw->tcg2;
        return EFI_SUCCESS;
    }
    if (efi_guid_equal(*guid, EFI_CC_MEASUREMENT_PROTOCOL_GUID) && fw->cc_present) {
        *interface = &fw->cc;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}
efi_status answer(uint32_t format, efi_physical_address* location, efi_physical_address* last, uint8_t* truncated) {
    if ((fw->formats & format) == 0) return EFI_INVALID_PARAMETER;
    if (format == 1) fw->requests_of_format_1++;
    *location = format == 1 ? fw->sha1_location : fw->agile_location;
    *last = format == 1 ? fw->sha1_last : fw->agile_last;
    *truncated = 0;
    return EFI_SUCCESS;
}
efi_status Tcg2GetEventLog(efi_tcg2_protocol*, efi_tcg2_event_log_format format, efi_physical_address* location,
                           efi_physical_address* last, uint8_t* truncated) {
    return answer(format, location, last, truncated);
}
efi_status CcGetEventLog(efi_cc_measurement_protocol*, efi_cc_event_log_format format,
                         efi_physical_address* location, efi_physical_address* last, uint8_t* truncated) {
    if (format != 2) fail("the guest protocol was asked for another format");
    return answer(format, location, last, truncated);
}
// The table is EfiACPIReclaimMemory; a block of work memory, EfiLoaderData, must be freed again.
efi_status AllocatePool(efi_memory_type type, uint64_t size, void** buffer) {
    if (type != EfiACPIReclaimMemory && type != EfiLoaderData) fail("pool of another type");
    if (type == EfiACPIReclaimMemory) fw->tables_allocated++;
    if (size > (1u << 24)) return EFI_OUT_OF_RESOURCES;
    void* block = malloc(size);
    memset(block, 0xaf, size);
    fw->pool[block] = size;
    *buffer = block;
    return EFI_SUCCESS;
}
efi_status FreePool(void* block) {
    if (fw->pool.erase(block) == 0) fail("FreePool of an unknown block");
    free(block);
    return EFI_SUCCESS;
}
efi_status InstallConfigurationTable(const efi_guid* guid, void* table) {
    if (!efi_guid_equal(*guid, measurement_log_table_guid)) fail("another GUID installed");
    fw->installed.push_back({table, fw->pool.count(table) ? fw->pool[table] : 0});
    return EFI_SUCCESS;
}

void CopyMem(void* to, const void* from, uint64_t length) { memmove(to, from, length); }
void SetMem(void* to, uint64_t length, uint8_t value) { memset(to, value, length); }

uint8_t* exact_block(const bytes& b) {
    uint8_t* block = new uint8_t[b.size()];
    if (!b.empty()) memcpy(block, b.data(), b.size());
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t control = data[0];
    source in{data + 1, size - 1};
    fake_firmware fake{};
    fw = &fake;
    fake.boot_services.LocateProtocol = LocateProtocol;
    fake.boot_services.AllocatePool = AllocatePool;
    fake.boot_services.FreePool = FreePool;
    fake.boot_services.InstallConfigurationTable = InstallConfigurationTable;
    fake.boot_services.CopyMem = CopyMem;
    fake.boot_services.SetMem = SetMem;
    fake.system_table.BootServices = &fake.boot_services;
    fake.tcg2.GetEventLog = Tcg2GetEventLog;
    fake.cc.GetEventLog = CcGetEventLog;
    const int road = control & 3;
    fake.tcg2_present = road != 2;
    fake.cc_present = road == 2 || (control & 0x80);
    fake.formats = road == 1 ? 1 : 3;
    firmware_system_table = &fake.system_table;
    const uint8_t twist = in.byte();
    const bool has_last = !(control & 0x08);
    const bool before_log = has_last && (twist & 3) == 2;
    const bool four_gib_on = has_last && (twist & 7) == 7;
    const bool too_long = has_last && (twist & 7) == 3;

    const bool agile = road != 1 && road != 3;
    bytes log;
    uint64_t last_offset = 0;
    uint32_t expected_log = 0, expected_final = 0;
    bool malformed = false;
    // Set for a log past 32 bits by its size: the EventSize to store at an offset of the log,
    // and the log cut there, before data that is never laid out.
    uint64_t huge_at = 0, cut_at = 0;
    uint32_t huge_size = 0;
    spec_id s;
    if (agile) {
        const bytes h = draw_spec_id(in, control & 0x20);
        s = judge_spec_id(h);
        log = h;
        if (control & 0x10) {
            // The first entry is sized by its TCG 1.2 layout, whatever it holds.
            expected_log = uint32_t(h.size());
            if (too_long) {
                huge_at = 28;
                huge_size = 0xffffffffu - in.byte() % 32;
                cut_at = log.size();
                malformed = true;
            }
        } else {
            in.take(log, in.byte() % 40);
            last_offset = log.size();
            bytes e = draw_entry(in, h, control & 0x40);
            judged j = judge_entry(e, s);
            if (too_long && j.size != 0) {
                // Accepted at a size just below 4 GiB that the log's start takes past it.
                huge_at = last_offset + j.event_size_at;
                huge_size = uint32_t(0xffffffffu - in.byte() % last_offset - (j.event_size_at + 4));
                j.needed = j.event_size_at + 4;
                malformed = true;
            }
            e.resize(j.needed);
            log.insert(log.end(), e.begin(), e.end());
            expected_log = uint32_t(last_offset + j.size);
            cut_at = log.size();
        }
    } else {
        // TCG 1.2: every entry is 32 bytes and its data.
        const uint8_t entries = in.byte() % 4;
        for (uint8_t i = 0; i <= entries; i++) {
            last_offset = log.size();
            in.take(log, 28);
            const uint32_t event_size = in.u16() % 300;
            put32(log, event_size);
            in.take(log, event_size);
        }
        expected_log = uint32_t(log.size());
        if (too_long) {
            huge_at = last_offset + 28;
            huge_size = 0xffffffffu - in.byte() % 32;
            cut_at = last_offset + 32;
            malformed = true;
        }
    }
    if (!has_last) expected_log = 0;

    // The memory laid out before the log: for a last entry there, an entry and some bytes.
    bytes memory;
    uint64_t last_at = 0;
    if (before_log) {
        if (agile) {
            memory = draw_entry(in, bytes(log.begin(), log.begin() + 32 + le32(log, 28)), control & 0x40);
        } else {
            in.take(memory, 28);
            put32(memory, in.byte() % 80);
        }
        in.take(memory, 1 + in.byte() % 16);
        last_at = in.byte() % memory.size();
        malformed = true;
    }
    const uint64_t log_at = memory.size();
    memory.insert(memory.end(), log.begin(), huge_at != 0 ? log.begin() + cut_at : log.end());
    if (huge_at != 0)
        for (int i = 0; i < 4; i++) memory[log_at + huge_at + i] = uint8_t(huge_size >> (8 * i));
    uint8_t* log_block = exact_block(memory);
    const efi_physical_address location = reinterpret_cast<uintptr_t>(log_block) + log_at;
    efi_physical_address last = before_log ? location - log_at + last_at : location + last_offset;
    if (four_gib_on) {
        last = location + (1ull << 32) + in.u16();
        malformed = true;
    }
    if (!has_last) last = 0;
    if (agile) {
        fake.agile_location = location;
        fake.agile_last = last;
    } else {
        fake.sha1_location = location;
        fake.sha1_last = last;
    }

    // The final-events table, cut after the last byte the count needs.
    uint8_t* final_block = nullptr;
    if (control & 0x04) {
        bytes table;
        in.take(table, 8);
        uint64_t number = (control & 0x80) ? uint64_t(in.u32()) << 32 | in.u32() : in.byte() % 6;
        put32(table, uint32_t(number));
        put32(table, uint32_t(number >> 32));
        const int32_t count = int32_t(uint32_t(number));
        const bytes& h = log;
        for (int32_t i = 0; agile && i < count && i < 16; i++) {
            bytes e = draw_entry(in, bytes(h.begin(), h.begin() + 32 + le32(h, 28)), control & 0x40);
            judged j = judge_entry(e, s);
            e.resize(j.needed);
            table.insert(table.end(), e.begin(), e.end());
            if (j.size == 0) break;
            expected_final += j.size;
            if (i == 15 && count > 16) {
                // The count goes on past the entries drawn: one more that is rejected.
                bytes stop = {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
                if (s.sound && s.count == 0xffffffffu) stop[8] = 0xfe;
                table.insert(table.end(), stop.begin(), stop.end());
            }
        }
        final_block = exact_block(table);
        fake.final_events_entry.VendorGuid = road == 2 ? EFI_CC_FINAL_EVENTS_TABLE_GUID : EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
        fake.final_events_entry.VendorTable = final_block;
        fake.system_table.NumberOfTableEntries = 1;
        fake.system_table.ConfigurationTable = &fake.final_events_entry;
        if (!agile) expected_final = 0;
    }

    efi_install_measurement_log();

    if (!agile && fake.requests_of_format_1 != 1) fail("the TCG 1.2 log was not asked for once");
    if (agile && fake.requests_of_format_1 != 0) fail("the TCG 1.2 log was asked for");
    if (malformed) {
        if (fake.tables_allocated != 0 || !fake.installed.empty()) fail("a table for a malformed log");
        if (!fake.pool.empty()) fail("pool left");
        delete[] log_block;
        delete[] final_block;
        return 0;
    }
    if (fake.installed.size() != 1) fail("not one table installed");
    const uint8_t* table = static_cast<const uint8_t*>(fake.installed[0].first);
    if (fake.installed[0].second != 12u + expected_log) fail("the block is not 12 bytes and the log");
    if (le32(bytes(table, table + 4), 0) != expected_log) fail("log_bytes differs from the model");
    if (le32(bytes(table + 4, table + 8), 0) != expected_final) fail("final_events_bytes differs from the model");
    if (table[8] != (agile ? 2 : 1)) fail("log_format");
    if (memcmp(table + 9, log.data(), expected_log) != 0) fail("the copy differs from the log");
    if (table[9 + expected_log] != 0 || table[10 + expected_log] != 0 || table[11 + expected_log] != 0)
        fail("the tail is not zero");
    if (fake.pool.size() != 1) fail("pool other than the table left");
    free(fake.installed[0].first);
    delete[] log_block;
    delete[] final_block;
    return 0;
}
