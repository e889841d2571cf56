// The test kernel's report: what it received, as lines for the boot tests (format in README.md).
// Header-only and free of anything AArch64, so that the host unit tests run this very code on
// trees and tables built in host memory, where a "physical address" is a host pointer.
//
// Everything is written to a sink, a record with write(const char*, uint32_t).
#ifndef ORVEK_TEST_KERNEL_REPORT_H
#define ORVEK_TEST_KERNEL_REPORT_H

#include "fdt_reader.h"

namespace test_kernel {

// ---------------------------------------------------------------- memory

inline const uint8_t* physical(uint64_t address) { return reinterpret_cast<const uint8_t*>(uintptr_t(address)); }
// Built from single bytes, so the result is the same on a big-endian or little-endian host. p[0] |
// p[1] << 8 is computed as int, hence the cast back.
inline uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The low half comes first in memory: the eight bytes 01 00 00 00 02 00 00 00 give
// 0x0000000200000001.
inline uint64_t load_le64(const uint8_t* p) { return load_le32(p) | uint64_t(load_le32(p + 4)) << 32; }

// ---------------------------------------------------------------- CRC-32 (zlib's)

struct crc32_table_type {
    uint32_t entry[256];
};
// Entry i is what remains of byte i after eight steps of the reflected polynomial. For i = 128
// seven steps only shift the set bit down to bit 0, and the eighth replaces it by the polynomial,
// so entry[128] is 0xedb88320; entry[0] stays 0.
constexpr crc32_table_type make_crc32_table() {
    crc32_table_type table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; bit++) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table.entry[i] = c;
    }
    return table;
}
// Evaluated at compile time, so the table is constant data and no start-up code has to fill it
// before the first checksum.
inline constexpr crc32_table_type crc32_table = make_crc32_table();

// Chains like zlib's crc32(): start from 0, feed the pieces in order.
inline uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint64_t length) {
    // The inversion here undoes the one on return, which is what lets calls be chained: the CRC of
    // A followed by B equals crc32_update(crc32_update(0, A), B). A length of 0 returns crc
    // unchanged, so the CRC of nothing is 0.
    uint32_t c = ~crc;
    for (uint64_t i = 0; i < length; i++) c = crc32_table.entry[(c ^ data[i]) & 0xff] ^ (c >> 8);
    return ~c;
}

// ---------------------------------------------------------------- lines

constexpr char report_prefix[] = "orvek-kernel: ";
// Content may fill 8192 - 16 = 8176 bytes; the rest is held back for line_end.
constexpr uint32_t line_capacity = 8192;
// Room always kept for " truncated\n".
constexpr uint32_t line_reserve = 16;

// A line under construction. It takes a little over 8 KiB of the stack of each function that
// declares one, and calls nest: write_report, report_system_table, report_table_contents and
// report_agile_entries each hold one at the same time. Nothing is initialised until line_begin
// runs.
struct report_line {
    char text[line_capacity];
    uint32_t length;
    bool truncated;
};

// Appends all of it or, once something did not fit, nothing more on this line.
inline bool line_fits(report_line& line, uint64_t bytes) {
    // The sum is 64 bits wide, so a huge length from a tree or table cannot wrap round and pass. A
    // line holding 8170 bytes still takes 6 more but not 7. After one refusal shorter pieces are
    // refused too, so a truncated line has lost its tail and not something from its middle.
    if (!line.truncated && line.length + bytes <= line_capacity - line_reserve) return true;
    line.truncated = true;
    return false;
}
// Copies the whole piece or none of it. Callers that put several pieces together first ask
// line_fits for their sum, so that no key is left without its value.
inline void line_raw(report_line& line, const char* text, uint32_t length) {
    if (!line_fits(line, length)) return;
    for (uint32_t i = 0; i < length; i++) line.text[line.length++] = text[i];
}
inline uint32_t text_length(const char* text) {
    uint32_t n = 0;
    while (text[n]) n++;
    return n;
}
inline void line_raw(report_line& line, const char* text) { line_raw(line, text, text_length(text)); }

// Must come before anything else is added to a line, since it sets the length and clears the
// truncation mark. The same record may be started again after line_end has sent it.
inline void line_begin(report_line& line, const char* topic) {
    line.length = 0;
    line.truncated = false;
    line_raw(line, report_prefix);
    line_raw(line, topic);
}

// " word"
inline void line_word(report_line& line, const char* word) {
    // Asks for the space and the word together; otherwise a word that does not fit could leave a
    // lone space behind. The two calls below then cannot be refused.
    if (!line_fits(line, 1 + uint64_t(text_length(word)))) return;
    line_raw(line, " ");
    line_raw(line, word);
}

// Writes no NUL and returns the number of characters: at most 20 for a decimal 64-bit value and 18
// for a hexadecimal one with its prefix. The caller must provide that much room.
inline uint32_t format_number(char* out, uint64_t value, bool hex) {
    char digits[24];
    uint32_t n = 0;
    // Digits come out lowest first and are reversed below: 4096 in decimal is collected as 6, 9,
    // 0, 4. Testing the value after the step rather than before it makes zero print as one 0
    // instead of nothing.
    do {
        uint32_t digit = uint32_t(hex ? value & 15 : value % 10);
        digits[n++] = char(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value = hex ? value >> 4 : value / 10;
    } while (value);
    uint32_t length = 0;
    if (hex) out[length++] = '0', out[length++] = 'x';
    while (n) out[length++] = digits[--n];
    return length;
}

// " key=value", or " value" without a key; hexadecimal with 0x, or decimal.
inline void line_number(report_line& line, const char* key, uint64_t value, bool hex) {
    // The space and at most 39 characters of the key bring length to 40, the equals sign to 41,
    // and the longest number to 61, so 64 bytes suffice. A longer key is cut. Raising the bound in
    // the loop means raising this size too.
    char text[64];
    uint32_t length = 0;
    text[length++] = ' ';
    if (key) {
        for (uint32_t i = 0; key[i] && length < 40; i++) text[length++] = key[i];
        text[length++] = '=';
    }
    length += format_number(text + length, value, hex);
    line_raw(line, text, length);
}
inline void line_hex(report_line& line, const char* key, uint64_t value) { line_number(line, key, value, true); }
inline void line_dec(report_line& line, const char* key, uint64_t value) { line_number(line, key, value, false); }

// Masks to four bits itself, so callers may pass a whole byte for its low digit and shift only for
// the high one.
inline char hex_digit(uint32_t value) { return "0123456789abcdef"[value & 15]; }

// " key=0011aa..", the bytes in order.
inline void line_bytes(report_line& line, const char* key, const uint8_t* data, uint32_t length) {
    // Counts the space, the equals sign and two digits for each byte. The loop below stores into
    // the line without further checks and relies on this one. An empty value gives the key and the
    // equals sign alone.
    if (!line_fits(line, 2 + uint64_t(text_length(key)) + 2 * uint64_t(length))) return;
    line_raw(line, " ");
    line_raw(line, key);
    line_raw(line, "=");
    for (uint32_t i = 0; i < length; i++) {
        line.text[line.length++] = hex_digit(data[i] >> 4);
        line.text[line.length++] = hex_digit(data[i]);
    }
}

// The space, 0x20, is excluded because names on a line are separated by spaces, and the backslash
// because it starts an escape.
inline bool plain_name_char(uint8_t c) { return c > 0x20 && c < 0x7f && c != '\\' && c != '"'; }

// " name", with space, quote, backslash and every byte outside printable ASCII as \xNN.
inline void line_name(report_line& line, fdt_text name) {
    // The size is worked out before anything is written, so a name appears whole or not at all.
    // The name "a b" needs 1 + 1 + 4 + 1 = 7 bytes: the separating space, a, a four-character
    // escape for the inner space, and b.
    uint64_t needed = 1;
    for (uint32_t i = 0; i < name.length; i++) needed += plain_name_char(uint8_t(name.text[i])) ? 1 : 4;
    if (!line_fits(line, needed)) return;
    line.text[line.length++] = ' ';
    for (uint32_t i = 0; i < name.length; i++) {
        uint8_t c = uint8_t(name.text[i]);
        if (plain_name_char(c)) {
            line.text[line.length++] = char(c);
        } else {
            line.text[line.length++] = '\\';
            line.text[line.length++] = 'x';
            line.text[line.length++] = hex_digit(c >> 4);
            line.text[line.length++] = hex_digit(c);
        }
    }
}

// ' key="text"' with \" and \\ and \xNN for bytes outside printable ASCII. A text too long
// for the line is cut, its quote closed, and the line marked truncated.
inline void line_quoted(report_line& line, const char* key, const uint8_t* data, uint32_t length) {
    // The 4 bytes are the space, the equals sign and both quotes. When even an empty text does not
    // fit, the key is dropped as well.
    if (!line_fits(line, 4 + uint64_t(text_length(key)))) return;
    line_raw(line, " ");
    line_raw(line, key);
    line_raw(line, "=\"");
    for (uint32_t i = 0; i < length; i++) {
        uint8_t c = data[i];
        // 4 for the escape, 1 for the closing quote.
        if (line.length + 5 > line_capacity - line_reserve) {
            // Room for the longest escape is demanded even before a plain byte, so the loop ends
            // with at most 8175 bytes used and the closing quote still fits within 8176. The mark
            // also keeps later pieces, such as the word for a missing terminator, off this line.
            line.truncated = true;
            break;
        }
        if (c == '"' || c == '\\') {
            line.text[line.length++] = '\\';
            line.text[line.length++] = char(c);
        } else if (c >= 0x20 && c < 0x7f) {
            // A space stays as it is here, unlike in line_name, because the quotes already delimit
            // the text.
            line.text[line.length++] = char(c);
        } else {
            line.text[line.length++] = '\\';
            line.text[line.length++] = 'x';
            line.text[line.length++] = hex_digit(c >> 4);
            line.text[line.length++] = hex_digit(c);
        }
    }
    line.text[line.length++] = '"';
}

// " key=xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" from the UEFI byte order (first three groups
// little-endian).
inline void line_guid(report_line& line, const char* key, const uint8_t* guid) {
    // Maps each printed position to its byte in memory. A GUID starting with the bytes 3f 68 0f 80
    // is printed starting with 800f683f, while the last eight bytes keep their order. The text
    // comes to 32 digits and 4 hyphens, 36 characters.
    static constexpr uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    char text[40];
    uint32_t length = 0;
    for (uint32_t i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[length++] = '-';
        text[length++] = hex_digit(guid[order[i]] >> 4);
        text[length++] = hex_digit(guid[order[i]]);
    }
    if (!line_fits(line, 2 + uint64_t(text_length(key)) + length)) return;
    line_raw(line, " ");
    line_raw(line, key);
    line_raw(line, "=");
    line_raw(line, text, length);
}

template <class Sink>
void line_end(Sink& sink, report_line& line) {
    // Writes past the limit line_fits enforces, into the reserve: 10 characters for the word and 1
    // for the newline, 11 of the 16 held back. Longer text here needs a larger line_reserve. The
    // newline is written for a truncated line as well, so the next one starts cleanly.
    if (line.truncated) {
        for (const char* p = " truncated"; *p; p++) line.text[line.length++] = *p;
    }
    line.text[line.length++] = '\n';
    sink.write(line.text, line.length);
}

// A line with nothing but a topic and optionally one word.
template <class Sink>
void report_simple(Sink& sink, const char* topic, const char* word) {
    report_line line;
    line_begin(line, topic);
    if (word) line_word(line, word);
    line_end(sink, line);
}

// ---------------------------------------------------------------- own bytes

// The seal that tools/build-test-kernel writes over the last bytes of the kernel file: CRCs
// of everything before it, whole and per 64 KiB chunk. Little-endian.
constexpr uint32_t seal_magic = 0x4c414553;  // "SEAL"
constexpr uint32_t seal_chunk_bytes = 0x10000;
// Bounds the sealed part of the file to 256 chunks of 64 KiB, which is 16 MiB.
constexpr uint32_t seal_chunk_limit = 256;
// report_integrity reads these fields by their byte offsets rather than through this type, so
// moving one means changing the offsets there. The checksum array has a fixed size, which keeps
// the record at 1048 bytes however many chunks are used; entries from chunk_count on are not
// looked at.
struct image_seal {
    uint32_t magic;
    uint32_t chunk_bytes;
    uint32_t sealed_bytes;  // the file up to the seal, which is where the seal starts
    uint32_t crc32;
    uint32_t chunk_count;
    uint32_t reserved;
    uint32_t chunk_crc32[seal_chunk_limit];
};
static_assert(sizeof(image_seal) == 24 + 4 * seal_chunk_limit, "the seal layout is shared with the build");

// "intact yes|no|unsealed ...". Returns whether the bytes are intact.
template <class Sink>
bool report_integrity(Sink& sink, uint64_t image_base, uint64_t seal_offset) {
    const uint8_t* image = physical(image_base);
    const uint8_t* seal = image + seal_offset;
    report_line line;
    line_begin(line, "intact");
    uint32_t sealed = load_le32(seal + 8);
    uint32_t count = load_le32(seal + 16);
    // The magic is tested before the other fields, so that a file that was not sealed is told
    // apart from one whose seal does not fit it.
    if (load_le32(seal) != seal_magic) {
        line_word(line, "unsealed");
    } else if (load_le32(seal + 4) != seal_chunk_bytes || sealed != seal_offset || count > seal_chunk_limit ||
               count != (uint64_t(sealed) + seal_chunk_bytes - 1) / seal_chunk_bytes) {
        // The sealed length has to equal the seal's own offset, which keeps the checksums below
        // from running into the seal or past it. The count has to be that length in chunks,
        // rounded up: 0x12345 bytes need (0x12345 + 0xffff) / 0x10000 = 2.
        line_word(line, "no");
        line_word(line, "bad-seal");
    } else {
        uint32_t whole = 0, bad = 0;
        uint64_t first_bad = 0;
        for (uint32_t chunk = 0; chunk < count; chunk++) {
            uint64_t start = uint64_t(chunk) * seal_chunk_bytes;
            // The last chunk may be short: with 0x12345 sealed bytes, chunk 1 starts at 0x10000
            // and has 0x2345 bytes.
            uint64_t length = sealed - start < seal_chunk_bytes ? sealed - start : seal_chunk_bytes;
            // Every chunk is summed twice: here chained into the checksum of the whole, and below
            // from 0 for its own entry. The increment in that condition runs only on a mismatch,
            // so bad counts all faulty chunks while first_bad keeps the start of the first.
            whole = crc32_update(whole, image + start, length);
            if (crc32_update(0, image + start, length) != load_le32(seal + 24 + 4 * chunk) && !bad++)
                first_bad = start;
        }
        // Both must hold. A damaged entry in the chunk list alone gives "no" with the whole
        // checksum still matching, and a damaged whole checksum gives "no" with zero bad chunks.
        bool intact = whole == load_le32(seal + 12) && bad == 0;
        line_word(line, intact ? "yes" : "no");
        line_hex(line, "crc32", whole);
        line_hex(line, "sealed-bytes", sealed);
        if (!intact) {
            line_hex(line, "expected", load_le32(seal + 12));
            line_dec(line, "bad-chunks", bad);
            if (bad) line_hex(line, "first-bad", first_bad);
        }
        line_end(sink, line);
        return intact;
    }
    line_end(sink, line);
    return false;
}

// ---------------------------------------------------------------- device tree

// A /chosen number as the boot image writes it: present and of the expected length.
struct chosen_number {
    // False for a property that is missing or has another length than expected; value is 0 then,
    // so it must not be used without testing this.
    bool valid;
    uint64_t value;
};

// What later parts of the report take from the device tree. A value-initialised record has every
// number invalid, and report_device_tree returns it like that on each early exit, so the reports
// after it need no other sign that the tree failed.
struct handover_facts {
    chosen_number system_table, mmap_start, mmap_size, mmap_desc_size, mmap_desc_ver;
};

// " len=N value=0x..." for 4 and 8 bytes (big-endian), " len=N bytes=..." otherwise.
inline void line_property_value(report_line& line, const uint8_t* value, uint32_t length) {
    line_dec(line, "len", length);
    // The choice goes by length alone: any 4-byte or 8-byte value is shown as a big-endian number,
    // whatever the property means.
    if (length == 4) line_hex(line, "value", load_be32(value));
    else if (length == 8) line_hex(line, "value", load_be64(value));
    else line_bytes(line, "bytes", value, length);
}

enum class property_format { number, text, bytes };

// "<topic> <name> absent" or "<topic> <name> len=N ..." for the first property of that name.
template <class Sink>
chosen_number report_property(Sink& sink, const fdt_tree& tree, const char* topic, const char* node, const char* name,
                              property_format format, uint32_t expected_length) {
    const uint8_t* value = nullptr;
    uint32_t length = 0;
    bool found = fdt_find_property(tree, node, name, value, length);
    report_line line;
    line_begin(line, topic);
    line_word(line, name);
    chosen_number number{false, 0};
    if (!found) {
        line_word(line, "absent");
    } else if (format == property_format::number) {
        line_property_value(line, value, length);
        // A value of the wrong length is still printed but comes back invalid: a 4-byte map start,
        // for one, is shown and then not used as an address. expected_length must be 4 or 8 for
        // this format, since anything other than 4 is read as eight bytes.
        if (length == expected_length) number = {true, length == 4 ? load_be32(value) : load_be64(value)};
    } else if (format == property_format::bytes) {
        line_dec(line, "len", length);
        line_bytes(line, "bytes", value, length);
    } else {
        line_dec(line, "len", length);
        // Only the final NUL is taken off; one inside the text is shown as an escape. The length
        // test comes first because an empty value has no last byte, and such a value is reported
        // as empty text and unterminated.
        bool terminated = length > 0 && value[length - 1] == 0;
        line_quoted(line, "text", value, terminated ? length - 1 : length);
        if (!terminated) line_word(line, "unterminated");
    }
    line_end(sink, line);
    return number;
}

constexpr uint32_t reservation_lines_limit = 16;

// Reports the tree in stages, each of which allows the next: the header by fdt_open, the structure
// by fdt_validate, then the contents. The numbers collected from the chosen node are the input of
// the system-table and memory-map reports.
template <class Sink>
handover_facts report_device_tree(Sink& sink, uint64_t fdt_address) {
    handover_facts facts{};
    if (fdt_address == 0) {
        report_simple(sink, "fdt", "none");
        return facts;
    }
    fdt_tree tree;
    fdt_error error = fdt_open(physical(fdt_address), tree);
    report_line line;
    line_begin(line, "fdt-header");
    line_hex(line, "address", fdt_address);
    line_hex(line, "magic", tree.header.magic);
    // With a wrong magic the tree's other header fields have been set to zero and would tell
    // nothing. After any other fault they are printed as stored, so the line shows which value was
    // refused.
    if (error != fdt_error::bad_magic) {
        const fdt_header_fields& h = tree.header;
        line_hex(line, "totalsize", h.totalsize);
        line_hex(line, "off_dt_struct", h.off_dt_struct);
        line_hex(line, "off_dt_strings", h.off_dt_strings);
        line_hex(line, "off_mem_rsvmap", h.off_mem_rsvmap);
        line_dec(line, "version", h.version);
        line_dec(line, "last_comp_version", h.last_comp_version);
        line_hex(line, "boot_cpuid_phys", h.boot_cpuid_phys);
        line_hex(line, "size_dt_strings", h.size_dt_strings);
        line_hex(line, "size_dt_struct", h.size_dt_struct);
    }
    line_end(sink, line);
    // The structure block is walked only if the header's offsets held. The property and subnode
    // lookups further down ignore the result of their own walk, so they depend on this check
    // having passed.
    if (error == fdt_error::none) error = fdt_validate(tree);
    line_begin(line, "fdt");
    if (error != fdt_error::none) {
        line_word(line, "invalid");
        line_raw(line, " reason=");
        line_raw(line, fdt_error_name(error));
        line_end(sink, line);
        return facts;
    }
    line_word(line, "valid");
    line_end(sink, line);

    line_begin(line, "fdt-memreserve");
    line_dec(line, "count", tree.reservation_count);
    line_end(sink, line);
    // The count above is the full one; only the first 16 entries get a line of their own.
    for (uint32_t i = 0; i < tree.reservation_count && i < reservation_lines_limit; i++) {
        uint64_t address, size;
        fdt_reservation(tree, i, address, size);
        line_begin(line, "fdt-memreserve-entry");
        line_dec(line, "index", i);
        line_hex(line, "address", address);
        line_hex(line, "size", size);
        line_end(sink, line);
    }

    report_property(sink, tree, "root", "", "#address-cells", property_format::number, 4);
    report_property(sink, tree, "root", "", "#size-cells", property_format::number, 4);
    line_begin(line, "root-nodes");
    // All names share one line. If they do not fit, the line ends after the last name that does
    // and is marked truncated.
    fdt_for_each_root_subnode(tree, [&](fdt_text name) { line_name(line, name); });
    line_end(sink, line);

    // This line is filled before it is known whether the node exists, and is held back until the
    // line about the node has been sent. That one is built in a record of its own, so it does not
    // disturb this one. Without the node the held line is dropped.
    line_begin(line, "chosen-properties");
    bool chosen = fdt_for_each_property(tree, "chosen",
                                        [&](fdt_text name, const uint8_t*, uint32_t) { line_name(line, name); });
    report_simple(sink, "chosen-node", chosen ? "present" : "absent");
    if (!chosen) return facts;
    line_end(sink, line);
    report_property(sink, tree, "chosen", "chosen", "bootargs", property_format::text, 0);
    facts.system_table =
        report_property(sink, tree, "chosen", "chosen", "orvek,uefi-system-table", property_format::number, 8);
    facts.mmap_start = report_property(sink, tree, "chosen", "chosen", "orvek,uefi-mmap-start", property_format::number, 8);
    // The map size has four bytes where the map start has eight, which is why report_memory_map
    // compares the low 32 bits of the record's sizes.
    facts.mmap_size = report_property(sink, tree, "chosen", "chosen", "orvek,uefi-mmap-size", property_format::number, 4);
    facts.mmap_desc_size =
        report_property(sink, tree, "chosen", "chosen", "orvek,uefi-mmap-desc-size", property_format::number, 4);
    facts.mmap_desc_ver =
        report_property(sink, tree, "chosen", "chosen", "orvek,uefi-mmap-desc-ver", property_format::number, 4);
    report_property(sink, tree, "chosen", "chosen", "kaslr-seed", property_format::bytes, 0);
    return facts;
}

// ---------------------------------------------------------------- memory map

constexpr uint64_t memory_runtime = 1ull << 63;
// read_descriptor reads up to byte 39, the end of Attribute at offset 32, so a smaller descriptor
// size must be refused before it is called.
constexpr uint32_t descriptor_bytes = 40;  // EFI_MEMORY_DESCRIPTOR up to Attribute
constexpr uint64_t descriptor_limit = 16384;
constexpr uint64_t page_bytes = 4096;

// The address and sizes are filled in even when the map is refused, so that they can be printed.
// Code that reads descriptors must go by valid, or by descriptor_count, which is 0 for a refused
// map.
struct memory_map_view {
    bool valid;
    uint64_t first;            // address of the first descriptor
    uint64_t size;             // bytes of descriptors
    uint64_t descriptor_size;
};

// The lower bound is tested first, so a descriptor size of zero never reaches the divisions. With
// 48-byte descriptors a size of 4800 gives 100 entries, while 4810 leaves 10 bytes over and is
// refused. An empty map passes with zero entries.
inline bool memory_map_sane(uint64_t size, uint64_t descriptor_size) {
    return descriptor_size >= descriptor_bytes && descriptor_size <= 4096 && descriptor_size % 8 == 0 &&
           size % descriptor_size == 0 && size / descriptor_size <= descriptor_limit;
}

inline memory_map_view chosen_memory_map(const handover_facts& facts) {
    memory_map_view view{false, facts.mmap_start.value, facts.mmap_size.value, facts.mmap_desc_size.value};
    // The sizes are judged only once all three properties proved valid. The version takes no part
    // in this; it is compared in report_memory_map.
    view.valid = facts.mmap_start.valid && facts.mmap_size.valid && facts.mmap_desc_size.valid &&
                 memory_map_sane(view.size, view.descriptor_size);
    return view;
}

// The final map's record: u64 map size, u64 descriptor size, u32 version, u64 key at 24,
// u64 capacity at 32, descriptors from 40.
constexpr uint64_t record_header_bytes = 40;

inline memory_map_view record_memory_map(uint64_t record) {
    const uint8_t* r = physical(record);
    // The descriptors follow the 40-byte header directly. The sizes are taken as stored and
    // checked just below, before any descriptor is read.
    memory_map_view view{false, record + record_header_bytes, load_le64(r), load_le64(r + 8)};
    view.valid = memory_map_sane(view.size, view.descriptor_size);
    return view;
}

struct memory_descriptor {
    uint32_t type;
    uint64_t physical_start, virtual_start, pages, attribute;
};

// Steps by the map's own descriptor size, not by the 40 bytes known here, since firmware may use
// larger ones: with 48, index 2 starts 96 bytes in. The index must be below descriptor_count.
inline memory_descriptor read_descriptor(const memory_map_view& map, uint64_t index) {
    const uint8_t* d = physical(map.first + index * map.descriptor_size);
    return {load_le32(d), load_le64(d + 8), load_le64(d + 16), load_le64(d + 24), load_le64(d + 32)};
}

// Returning 0 for a refused map spares the loops over descriptors a test of their own and avoids a
// division by a zero size.
inline uint64_t descriptor_count(const memory_map_view& map) { return map.valid ? map.size / map.descriptor_size : 0; }

inline bool range_contains(uint64_t start, uint64_t pages, uint64_t address) {
    // The bound on pages keeps pages * 4096 below 2^64, and comparing the distance from start
    // avoids computing an end that could wrap. Two pages at 0x40000000 hold 0x40001fff but not
    // 0x40002000; zero pages hold nothing.
    return pages < (1ull << 52) && address >= start && address - start < pages * page_bytes;
}

// " index=.. type=.. base=.. pages=.. attribute=.. KEY=yes|no" of the first descriptor that
// holds the address, KEY telling whether it holds the last of the bytes too; " absent" if none.
inline void line_holding_descriptor(report_line& line, const memory_map_view& map, uint64_t address, uint64_t bytes,
                                    const char* covers_key) {
    for (uint64_t i = 0; i < descriptor_count(map); i++) {
        memory_descriptor d = read_descriptor(map, i);
        if (!range_contains(d.physical_start, d.pages, address)) continue;
        line_dec(line, "index", i);
        line_dec(line, "type", d.type);
        line_hex(line, "base", d.physical_start);
        line_hex(line, "pages", d.pages);
        line_hex(line, "attribute", d.attribute);
        // Looks at the last byte, address + bytes - 1, in this same descriptor. For two pages at
        // 0x40000000 and an address of 0x40001000, 0x1000 bytes are covered and 0x1001 are not. A
        // range that continues into a neighbouring descriptor counts as not covered.
        bool covers = bytes == 0 || range_contains(d.physical_start, d.pages, address + bytes - 1);
        // At most 32 characters of the key, four of the answer and the NUL make 37, within the 40
        // here.
        char word[40];
        uint32_t length = 0;
        for (const char* p = covers_key; *p && length < 32; p++) word[length++] = *p;
        for (const char* p = covers ? "=yes" : "=no"; *p; p++) word[length++] = *p;
        word[length] = 0;
        line_word(line, word);
        return;
    }
    line_word(line, "absent");
}

// After SetVirtualAddressMap the firmware's own pointers are virtual; a runtime descriptor
// that covers one gives its physical place. Anything else is taken as physical already.
inline uint64_t to_physical(const memory_map_view& map, uint64_t address) {
    for (uint64_t i = 0; i < descriptor_count(map); i++) {
        memory_descriptor d = read_descriptor(map, i);
        // A virtual start of all ones is passed over as no mapping. With a region at virtual
        // 0x20010000 and physical 0x7c010000, the address 0x20010488 becomes 0x7c010488. For a
        // refused map the loop does not run and the address comes back unchanged.
        if ((d.attribute & memory_runtime) && d.virtual_start != ~0ull && range_contains(d.virtual_start, d.pages, address))
            return d.physical_start + (address - d.virtual_start);
    }
    return address;
}

// ---------------------------------------------------------------- configuration tables

struct guid_bytes {
    uint8_t b[16];
};
// Produces the bytes in memory order, so a table's GUID can be compared byte by byte. The first
// three numbers are stored low byte first and the last one high byte first: 0x800f683f, 0xd08b,
// 0x423a, 0xa293... becomes 3f 68 0f 80 8b d0 3a 42 a2 93 and so on.
constexpr guid_bytes make_guid(uint32_t a, uint16_t b, uint16_t c, uint64_t d) {
    guid_bytes g{};
    for (int i = 0; i < 4; i++) g.b[i] = uint8_t(a >> (8 * i));
    for (int i = 0; i < 2; i++) g.b[4 + i] = uint8_t(b >> (8 * i)), g.b[6 + i] = uint8_t(c >> (8 * i));
    for (int i = 0; i < 8; i++) g.b[8 + i] = uint8_t(d >> (8 * (7 - i)));
    return g;
}

// Chooses how report_table_contents decodes a table. A new kind needs a case in its switch, and
// also a place in the walk of report_system_table if later reports depend on it.
enum class table_kind : uint8_t {
    final_memory_map,
    memreserve,
    initrd,
    entropy_seed,
    measurement_log,
    screen_info,
    rt_properties,
    final_events,  // walked with the copied log's Spec ID event, after the tables
    named_only,    // recognised by name, not decoded
};

// Plain data, no pointers: the image carries no absolute addresses.
struct known_table {
    guid_bytes guid;
    table_kind kind;
    // Room for 19 characters and the NUL; a longer literal does not compile. The name is also the
    // topic of the table's decoded line.
    char name[20];
};

inline constexpr known_table known_tables[] = {
    {make_guid(0x800f683f, 0xd08b, 0x423a, 0xa293965c3c6fe2b4), table_kind::final_memory_map, "final-memory-map"},
    {make_guid(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8f09aee5cb977c2), table_kind::memreserve, "memreserve"},
    {make_guid(0x5568e427, 0x68fc, 0x4f3d, 0xac74ca555231cc68), table_kind::initrd, "initrd"},
    {make_guid(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81e58aadf180f57b), table_kind::entropy_seed, "entropy-seed"},
    {make_guid(0xb7799cb0, 0xeca2, 0x4943, 0x96671fae07b747fa), table_kind::measurement_log, "measurement-log"},
    {make_guid(0xe03fc20a, 0x85dc, 0x406e, 0xb90e4ab502371d95), table_kind::screen_info, "screen-info"},
    {make_guid(0xeb66918a, 0x7eef, 0x402a, 0x842e931d21c38ae9), table_kind::rt_properties, "rt-properties"},
    {make_guid(0xb1b621d5, 0xf19c, 0x41a5, 0x830bd9152c69aae0), table_kind::named_only, "device-tree"},
    {make_guid(0x1e2ed096, 0x30e2, 0x4254, 0xbd89863bbef82325), table_kind::final_events, "tcg2-final-events"},
    {make_guid(0xdd4a4648, 0x2de7, 0x4665, 0x964d21d9ef5fb446), table_kind::final_events, "cc-final-events"},
    {make_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc220080c73c8881), table_kind::named_only, "acpi-20"},
    {make_guid(0xf2fd1544, 0x9794, 0x4a2c, 0x992ee5bbcf20e394), table_kind::named_only, "smbios3"},
    {make_guid(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a160090273fc14d), table_kind::named_only, "smbios"},
};
constexpr uint32_t known_table_count = sizeof(known_tables) / sizeof(known_tables[0]);

// Returns the index of the first entry whose 16 bytes all match, or -1. The inner loop stops at
// the first difference, so reaching 16 means equality.
inline int32_t find_known_table(const uint8_t* guid) {
    for (uint32_t t = 0; t < known_table_count; t++) {
        uint32_t i = 0;
        while (i < 16 && known_tables[t].guid.b[i] == guid[i]) i++;
        if (i == 16) return int32_t(t);
    }
    return -1;
}

// Initial RAM disks larger than this are summarised, not checksummed.
constexpr uint64_t initrd_checksum_limit = 256ull << 20;

// ---------------------------------------------------------------- the copied event log

constexpr uint32_t event_tag_type = 6;  // EV_EVENT_TAG
constexpr uint16_t sha256_algorithm = 0x000b;
// Limits the event lines only; events beyond it are still walked and counted.
constexpr uint32_t log_event_line_limit = 64;

// The TCG Spec ID event that heads a crypto-agile log, read within the log's bytes.
struct spec_id_view {
    const char* reason;  // nullptr when it can be used
    // Kept in 64 bits so that multiplying a 32-bit count from the log by four cannot wrap.
    uint64_t algorithms;
    const uint8_t* pairs;
    uint64_t size;  // of the whole first entry
};

inline spec_id_view read_spec_id(const uint8_t* log, uint64_t log_bytes) {
    static const char signature[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                       'E', 'v', 'e', 'n', 't', '0', '3', 0};
    spec_id_view view{nullptr, 0, nullptr, 0};
    // The first entry has a 32-byte header with its event size at offset 28, and the event
    // follows. The length test runs before that field is read. An event of at least 28 bytes is
    // required because the algorithm count ends at offset 60, 28 bytes into it.
    if (log_bytes < 32 || 32 + uint64_t(load_le32(log + 28)) > log_bytes || load_le32(log + 28) < 28) {
        view.reason = "short-spec-id";
        return view;
    }
    for (uint32_t i = 0; i < 16; i++)
        if (log[32 + i] != uint8_t(signature[i])) view.reason = "spec-id-signature";
    view.algorithms = load_le32(log + 56);
    view.pairs = log + 60;
    // Each algorithm takes four bytes after those 28, an identifier and a digest size, so two need
    // an event of at least 36 bytes. An event may be longer than its list: with 37 bytes the whole
    // entry is 32 + 37 = 69 bytes and the next one starts at 69.
    if (!view.reason && (view.algorithms == 0 || 28 + 4 * view.algorithms > load_le32(log + 28)))
        view.reason = "spec-id-algorithms";
    view.size = 32 + uint64_t(load_le32(log + 28));
    return view;
}

// Walks at most max_entries crypto-agile entries at entries, every read within bytes: a line
// per PCR 9 event (its type, the tagged event's ID when it is EV_EVENT_TAG, its SHA-256
// digest), then the summary. Offsets are reported from base on.
template <class Sink>
void report_agile_entries(Sink& sink, const char* event_topic, const char* summary_topic, const spec_id_view& spec,
                          const uint8_t* entries, uint64_t bytes, uint64_t max_entries, uint64_t base) {
    // A fault in the Spec ID event keeps the loop from starting, and the summary then reports that
    // reason with offset 0 and zero counts.
    uint64_t count = 0, pcr9 = 0, offset = 0;
    const char* reason = spec.reason;
    while (!reason && offset < bytes && count < max_entries) {
        const uint8_t* e = entries + offset;
        uint64_t left = bytes - offset;
        // The fixed part of an entry is 12 bytes: the PCR index, the event type and the number of
        // digests.
        if (left < 12) {
            reason = "short-entry";
            break;
        }
        if (load_le32(e + 8) != spec.algorithms) {
            reason = "digest-count";
            break;
        }
        uint64_t at = 12;
        const uint8_t* sha256 = nullptr;
        for (uint64_t d = 0; d < spec.algorithms && !reason; d++) {
            if (at + 2 > left) {
                reason = "short-entry";
                break;
            }
            uint16_t id = load_le16(e + at);
            uint64_t a = 0;
            while (a < spec.algorithms && load_le16(spec.pairs + 4 * a) != id) a++;
            // An entry stores no digest sizes; they come from the Spec ID event's list. A digest
            // with an identifier missing there cannot be skipped over, so the walk has to end.
            if (a == spec.algorithms) {
                reason = "unknown-algorithm";
                break;
            }
            uint64_t size = load_le16(spec.pairs + 4 * a + 2);
            if (at + 2 + size > left) {
                reason = "short-entry";
                break;
            }
            if (id == sha256_algorithm && size == 32 && !sha256) sha256 = e + at + 2;
            at += 2 + size;
        }
        if (reason) break;
        // The size field must fit before it is read, and only then is the event itself measured
        // against what is left. The sums are 64 bits wide, so a size near 2^32 cannot wrap.
        if (at + 4 > left || at + 4 + uint64_t(load_le32(e + at)) > left) {
            reason = "short-entry";
            break;
        }
        uint32_t event_size = load_le32(e + at);
        const uint8_t* data = e + at + 4;
        // The counter moves only for entries of PCR 9, and goes on past 64 although no more lines
        // are printed; the summary therefore gives the full number. The index on the line counts
        // entries of all PCRs.
        if (load_le32(e) == 9 && pcr9++ < log_event_line_limit) {
            report_line line;
            line_begin(line, event_topic);
            line_dec(line, "index", count);
            line_dec(line, "type", load_le32(e + 4));
            if (load_le32(e + 4) == event_tag_type && event_size >= 8) line_hex(line, "tag", load_le32(data));
            else line_raw(line, " tag=none");
            if (sha256) line_bytes(line, "sha256", sha256, 32);
            else line_raw(line, " sha256=none");
            line_end(sink, line);
        }
        // Advanced only after the entry passed every check, so on a fault count is the number of
        // whole entries and offset is where the faulty one starts. An entry with one SHA-256
        // digest and an 8-byte event has at = 12 + 2 + 32 = 46, so the next starts 46 + 4 + 8 = 58
        // bytes on.
        count++;
        offset += at + 4 + event_size;
    }
    report_line line;
    line_begin(line, summary_topic);
    if (reason) {
        line_word(line, "invalid");
        line_raw(line, " reason=");
        line_raw(line, reason);
        line_hex(line, "offset", spec.reason ? 0 : base + offset);
    }
    line_dec(line, "count", count);
    line_dec(line, "pcr9", pcr9);
    line_end(sink, line);
}

// The copied log at log, log_bytes long: the entries after its Spec ID event.
template <class Sink>
void report_measurement_log_events(Sink& sink, const uint8_t* log, uint64_t log_bytes) {
    spec_id_view spec = read_spec_id(log, log_bytes);
    // When the first entry was refused its size is not to be relied on, so nothing is skipped.
    // Otherwise read_spec_id has made sure it lies within log_bytes, and the subtraction below
    // cannot wrap.
    const uint64_t skip = spec.reason ? 0 : spec.size;
    report_agile_entries(sink, "measurement-log-event", "measurement-log-events", spec, log + skip, log_bytes - skip,
                         ~0ull, skip);
}

// The firmware does not say how large its final-events table is: its NumberOfEvents entries
// are read within this much of the table, judged against the copied log's Spec ID event.
constexpr uint64_t final_events_window = 0x8000;
constexpr uint64_t final_events_header = 16;

template <class Sink>
void report_final_events(Sink& sink, const uint8_t* log, uint64_t log_bytes, const uint8_t* table) {
    // The digest sizes are taken from the copied log, as the final-events table is only read for
    // its count at offset 8 and its entries from 16 on. The walk ends at that count or at the
    // window's end, whichever comes first.
    spec_id_view spec = read_spec_id(log, log_bytes);
    report_agile_entries(sink, "final-event", "final-events", spec, table + final_events_header,
                         final_events_window - final_events_header, load_le64(table + 8), final_events_header);
}

// ---------------------------------------------------------------- screen information

constexpr uint32_t screen_info_bytes = 64;

// One byte load at a time: the record's 32-bit fields are unaligned, and with the MMU off all
// memory is Device memory, where an unaligned load faults and wider loads must not be merged.
inline void read_bytes_one_by_one(uint8_t* to, uint64_t address, uint32_t length) {
    auto from = reinterpret_cast<const volatile uint8_t*>(uintptr_t(address));
    for (uint32_t i = 0; i < length; i++) to[i] = from[i];
}

// The decoded line of a table the handover defines, topic = its name.
template <class Sink>
void report_table_contents(Sink& sink, const known_table& table, uint64_t address) {
    // Leaves before anything at the address is read. Final events cannot be decoded here because
    // the log they need may come later in the list of tables.
    if (table.kind == table_kind::named_only || table.kind == table_kind::final_events) return;
    const uint8_t* t = physical(address);
    report_line line;
    line_begin(line, table.name);
    switch (table.kind) {
    case table_kind::final_memory_map: {
        uint64_t size = load_le64(t), stride = load_le64(t + 8);
        line_hex(line, "map-size", size);
        line_hex(line, "desc-size", stride);
        line_dec(line, "desc-ver", load_le32(t + 16));
        line_hex(line, "map-key", load_le64(t + 24));
        line_hex(line, "capacity", load_le64(t + 32));
        // The division is made only for sizes that passed the check, which excludes a zero stride.
        if (memory_map_sane(size, stride)) line_dec(line, "descriptors", size / stride);
        else line_word(line, "insane");
        break;
    }
    case table_kind::memreserve:
        line_dec(line, "slot-count", load_le32(t));
        line_dec(line, "used-count", load_le32(t + 4));
        line_hex(line, "next", load_le64(t + 8));
        break;
    case table_kind::initrd: {
        uint64_t base = load_le64(t), size = load_le64(t + 8);
        line_hex(line, "base", base);
        line_hex(line, "size", size);
        // The memory is read only up to the limit, 256 MiB included. A larger disk gets a line
        // without this key; an empty one shows a checksum of 0.
        if (size <= initrd_checksum_limit) line_hex(line, "crc32", crc32_update(0, physical(base), size));
        break;
    }
    case table_kind::entropy_seed:
        // A seed is secret: its length alone is shown.
        line_dec(line, "length", load_le32(t));
        break;
    case table_kind::measurement_log:
        line_hex(line, "log-bytes", load_le32(t));
        line_hex(line, "final-events-bytes", load_le32(t + 4));
        line_dec(line, "format", t[8]);
        break;
    case table_kind::screen_info: {
        uint8_t record[screen_info_bytes];
        // The fields below are picked from this local copy, not from the table itself, since
        // several of them lie at offsets that are no multiple of their size, such as 0x3a.
        read_bytes_one_by_one(record, address, screen_info_bytes);
        const uint8_t* r = record;
        line_hex(line, "kind", r[0x0f]);
        line_dec(line, "width", load_le16(r + 0x12));
        line_dec(line, "height", load_le16(r + 0x14));
        line_dec(line, "bpp", load_le16(r + 0x16));
        // The address is split in two: the high 32 bits at 0x3a and the low ones at 0x18. With 1
        // and 0x80000000 the base is 0x180000000.
        line_hex(line, "base", uint64_t(load_le32(r + 0x3a)) << 32 | load_le32(r + 0x18));
        line_hex(line, "size", load_le32(r + 0x1c));
        line_dec(line, "line-bytes", load_le16(r + 0x24));
        line_dec(line, "red-bits", r[0x26]);
        line_dec(line, "red-shift", r[0x27]);
        line_dec(line, "green-bits", r[0x28]);
        line_dec(line, "green-shift", r[0x29]);
        line_dec(line, "blue-bits", r[0x2a]);
        line_dec(line, "blue-shift", r[0x2b]);
        line_dec(line, "reserved-bits", r[0x2c]);
        line_dec(line, "reserved-shift", r[0x2d]);
        line_dec(line, "pages", load_le16(r + 0x32));
        line_hex(line, "flags", load_le32(r + 0x36));
        break;
    }
    case table_kind::rt_properties:
        line_dec(line, "version", load_le16(t));
        line_dec(line, "length", load_le16(t + 2));
        line_hex(line, "supported", load_le32(t + 4));
        break;
    case table_kind::final_events:
    case table_kind::named_only:
        break;
    }
    line_end(sink, line);
    // Runs after the table's own line has been sent, as the walk writes lines of its own. The log
    // starts at byte 9, after two 32-bit sizes and the format byte, and is walked only for format
    // 2.
    if (table.kind == table_kind::measurement_log && t[8] == 2) report_measurement_log_events(sink, t + 9, load_le32(t));
}

constexpr uint64_t system_table_signature = 0x5453595320494249;  // "IBI SYST"
constexpr uint64_t table_entry_limit = 1024;
constexpr uint32_t system_table_header_limit = 4096;

// What the walk of the configuration tables found for the memory-map checks.
struct table_facts {
    bool final_map_found;
    uint64_t final_map;  // physical address of the record
    bool seed_found;
    uint32_t seed_length;
    // Tells a list without a certain table from a list that was not read; report_screen_info_table
    // prints nothing in the second case.
    bool walked;  // the configuration tables were read, whatever they hold
    bool screen_found;
    uint64_t screen;  // physical address of the first screen-information record
};

// The system table, its header CRC, one line per configuration table and a decoded line for
// the handover's own tables.
template <class Sink>
table_facts report_system_table(Sink& sink, const handover_facts& facts, const memory_map_view& translation) {
    table_facts found{false, 0, false, 0, false, false, 0};
    if (!facts.system_table.valid) {
        report_simple(sink, "systab", "absent");
        return found;
    }
    uint64_t address = facts.system_table.value;
    const uint8_t* st = physical(address);
    uint64_t signature = load_le64(st);
    report_line line;
    line_begin(line, "systab");
    // Nothing beyond the first eight bytes is interpreted until the signature matches, so a wrong
    // address does not lead to following its pointers.
    if (signature != system_table_signature) {
        line_word(line, "invalid");
        line_hex(line, "address", address);
        line_hex(line, "signature", signature);
        line_end(sink, line);
        return found;
    }
    uint32_t header_size = load_le32(st + 12);
    uint64_t count = load_le64(st + 104);
    uint64_t configuration = load_le64(st + 112);
    // The system table's own address is used as it came, but the pointers it holds may have been
    // turned virtual, so this one and each table's address are translated first. Both forms are
    // printed.
    uint64_t configuration_phys = to_physical(translation, configuration);
    line_hex(line, "address", address);
    line_hex(line, "signature", signature);
    line_hex(line, "revision", load_le32(st + 8));
    line_hex(line, "header-size", header_size);
    // The lower bound takes in the checksum field at offset 16 and keeps header_size - 20 from
    // wrapping; the upper one limits how much is read. Outside them the line has no header-crc
    // word at all.
    if (header_size >= 24 && header_size <= system_table_header_limit) {
        // The CRC covers HeaderSize bytes with the CRC field itself taken as zero.
        static constexpr uint8_t zero[4] = {0, 0, 0, 0};
        // Three chained pieces replace the stored checksum by zeros without changing the table:
        // for a 120-byte header 16 + 4 + 100 bytes.
        uint32_t crc = crc32_update(0, st, 16);
        crc = crc32_update(crc, zero, 4);
        crc = crc32_update(crc, st + 20, header_size - 20);
        line_word(line, crc == load_le32(st + 16) ? "header-crc=ok" : "header-crc=bad");
    }
    line_hex(line, "boot-services", load_le64(st + 96));
    line_hex(line, "runtime-services", load_le64(st + 88));
    line_dec(line, "entries", count);
    line_hex(line, "configuration", configuration);
    line_hex(line, "configuration-phys", configuration_phys);
    line_end(sink, line);
    // A count beyond 1024 is taken for damage, and the entries are left unread; walked stays
    // false.
    if (count > table_entry_limit) {
        line_begin(line, "tables");
        line_word(line, "invalid");
        line_dec(line, "count", count);
        line_end(sink, line);
        return found;
    }
    found.walked = true;
    uint64_t measurement_log = 0, final_events = 0;
    for (uint64_t i = 0; i < count; i++) {
        // An entry is 24 bytes: a 16-byte GUID and the table's address.
        const uint8_t* entry = physical(configuration_phys + 24 * i);
        uint64_t table = load_le64(entry + 16);
        uint64_t table_phys = to_physical(translation, table);
        int32_t known = find_known_table(entry);
        line_begin(line, "table");
        line_dec(line, "index", i);
        line_guid(line, "guid", entry);
        line_hex(line, "address", table);
        line_hex(line, "phys", table_phys);
        if (known >= 0) {
            line_raw(line, " name=");
            line_raw(line, known_tables[known].name);
        }
        line_end(sink, line);
        // The entry has been listed by now. An unknown table or a null address goes no further, so
        // nothing is read through either.
        if (known < 0 || table == 0) continue;
        // The first table of a kind is the one remembered for the later reports. Further ones of
        // the same kind are still decoded below.
        if (known_tables[known].kind == table_kind::final_memory_map && !found.final_map_found) {
            found.final_map_found = true;
            found.final_map = table_phys;
        }
        if (known_tables[known].kind == table_kind::entropy_seed && !found.seed_found) {
            found.seed_found = true;
            found.seed_length = load_le32(physical(table_phys));
        }
        if (known_tables[known].kind == table_kind::screen_info && !found.screen_found) {
            found.screen_found = true;
            found.screen = table_phys;
        }
        if (known_tables[known].kind == table_kind::measurement_log && measurement_log == 0) measurement_log = table_phys;
        if (known_tables[known].kind == table_kind::final_events && final_events == 0) final_events = table_phys;
        report_table_contents(sink, known_tables[known], table_phys);
    }
    line_begin(line, "tables");
    line_dec(line, "count", count);
    line_end(sink, line);
    // Done after the loop because the log and the final events may be listed in either order. Zero
    // stands for not found, which works since null addresses were skipped.
    if (measurement_log != 0 && final_events != 0 && physical(measurement_log)[8] == 2)
        report_final_events(sink, physical(measurement_log) + 9, load_le32(physical(measurement_log)),
                            physical(final_events));
    return found;
}

// ---------------------------------------------------------------- random seed

// The first random-seed table's length, never its bytes, or its absence.
template <class Sink>
void report_seed_table(Sink& sink, const table_facts& tables) {
    report_line line;
    line_begin(line, "seed-table");
    if (tables.seed_found) line_dec(line, "length", tables.seed_length);
    else line_word(line, "absent");
    line_end(sink, line);
}

// The first screen-information record's 64 bytes as they are, or its absence, and the
// descriptor of the handed-over map that holds its frame buffer; nothing when the
// configuration tables could not be read at all.
template <class Sink>
void report_screen_info_table(Sink& sink, const handover_facts& facts, const table_facts& tables) {
    if (!tables.walked) return;
    report_line line;
    line_begin(line, "screen-info-table");
    if (!tables.screen_found) {
        line_word(line, "absent");
        line_end(sink, line);
        return;
    }
    uint8_t record[screen_info_bytes];
    read_bytes_one_by_one(record, tables.screen, screen_info_bytes);
    line_bytes(line, "bytes", record, screen_info_bytes);
    line_end(sink, line);
    // Prefers the record found through the tables to the values from the chosen node, the same
    // choice report_memory_map makes. If neither is valid the descriptor is reported absent.
    memory_map_view map = tables.final_map_found ? record_memory_map(tables.final_map) : chosen_memory_map(facts);
    line_begin(line, "screen-descriptor");
    line_holding_descriptor(line, map, uint64_t(load_le32(record + 0x3a)) << 32 | load_le32(record + 0x18),
                            load_le32(record + 0x1c), "covers-frame");
    line_end(sink, line);
}

// Whether /chosen describes the installed final map, the descriptor of the kernel's own
// image, and every runtime descriptor.
template <class Sink>
void report_memory_map(Sink& sink, const handover_facts& facts, const table_facts& tables, uint64_t load_address,
                       uint64_t memory_size) {
    report_line line;
    line_begin(line, "chosen-mmap");
    memory_map_view map{};
    const char* source = "none";
    if (tables.final_map_found) {
        const uint8_t* record = physical(tables.final_map);
        // The chosen node has to point at the first descriptor, 40 bytes into the record, not at
        // the record. In all four tests a missing property counts as a disagreement and is named
        // below.
        bool start = facts.mmap_start.valid && facts.mmap_start.value == tables.final_map + record_header_bytes;
        bool size = facts.mmap_size.valid && facts.mmap_size.value == (load_le64(record) & 0xffffffff);
        bool stride = facts.mmap_desc_size.valid && facts.mmap_desc_size.value == (load_le64(record + 8) & 0xffffffff);
        bool version = facts.mmap_desc_ver.valid && facts.mmap_desc_ver.value == load_le32(record + 16);
        if (start && size && stride && version) {
            line_word(line, "agrees");
        } else {
            line_word(line, "disagrees");
            if (!start) line_word(line, "start");
            if (!size) line_word(line, "size");
            if (!stride) line_word(line, "desc-size");
            if (!version) line_word(line, "desc-ver");
        }
        map = record_memory_map(tables.final_map);
        source = "table";
    } else {
        line_word(line, "unchecked");
        map = chosen_memory_map(facts);
        // Without a start address the source stays "none" and the values, all unusable, are not
        // printed.
        if (facts.mmap_start.valid) source = "chosen";
    }
    line_end(sink, line);

    line_begin(line, "memory-map");
    line_raw(line, " source=");
    line_raw(line, source);
    // The source is "none", "table" or "chosen", and of these only the first begins with n. A new
    // source name must not start with that letter.
    if (source[0] != 'n') {
        line_hex(line, "address", map.first);
        line_hex(line, "size", map.size);
        line_hex(line, "desc-size", map.descriptor_size);
        if (map.valid) line_dec(line, "descriptors", descriptor_count(map));
        else line_word(line, "insane");
    }
    line_end(sink, line);
    if (!map.valid) return;

    line_begin(line, "image-descriptor");
    // The size in memory is used, not that of the file, so the answer also covers what lies past
    // the file's end.
    line_holding_descriptor(line, map, load_address, memory_size, "covers-image");
    line_end(sink, line);

    uint64_t runtime_count = 0;
    bool remapped = false;
    for (uint64_t i = 0; i < descriptor_count(map); i++) {
        memory_descriptor d = read_descriptor(map, i);
        if (!(d.attribute & memory_runtime)) continue;
        runtime_count++;
        // Only runtime descriptors reach this line, so other descriptors do not affect the answer.
        // One region moved is enough for "yes"; a map without runtime regions gives "no".
        if (d.virtual_start != d.physical_start) remapped = true;
        line_begin(line, "runtime");
        line_dec(line, "index", i);
        line_dec(line, "type", d.type);
        line_hex(line, "phys", d.physical_start);
        line_hex(line, "virt", d.virtual_start);
        line_hex(line, "pages", d.pages);
        line_hex(line, "attribute", d.attribute);
        line_end(sink, line);
    }
    line_begin(line, "runtime-count");
    line_dec(line, nullptr, runtime_count);
    line_end(sink, line);

    // Given a virtual map: some runtime region no longer sits at its physical address.
    line_begin(line, "virtual-map");
    line_word(line, remapped ? "yes" : "no");
    line_end(sink, line);
}

// ---------------------------------------------------------------- PCI configuration space

// The ECAM window of the tree's first "pci-host-ecam-generic" root subnode: its first reg
// entry in the root's cells, and its bus-range (all 256 buses without one).
struct ecam_window {
    bool found;
    uint64_t base, size;
    uint32_t bus_start, bus_end;
};

// The value holds several strings, each ended by a NUL, and every one is compared whole, so a
// longer name that merely begins with the wanted one does not match. A last string without its NUL
// is still compared; an empty value matches nothing.
inline bool compatible_lists(const uint8_t* value, uint32_t length, const char* wanted) {
    for (uint32_t at = 0; at < length;) {
        uint32_t end = at;
        while (end < length && value[end] != 0) end++;
        if (fdt_text_equals(fdt_text{reinterpret_cast<const char*>(value + at), end - at}, wanted)) return true;
        at = end + 1;
    }
    return false;
}

// Joins big-endian 32-bit cells, the highest first: 0x40 and 0x10000000 give 0x4010000000. No
// cells give 0. With more than two the upper ones would be shifted out, which is why the caller
// refuses such counts.
inline uint64_t read_cells(const uint8_t* value, uint32_t cells) {
    uint64_t result = 0;
    for (uint32_t i = 0; i < cells; i++) result = result << 32 | load_be32(value + 4 * i);
    return result;
}

// The tree must have been validated.
inline ecam_window find_ecam_window(const fdt_tree& tree) {
    struct visitor_type {
        ecam_window window{};
        // These are the devicetree defaults, used when the root does not set the properties.
        uint32_t address_cells = 2, size_cells = 1;
        bool in_node = false, compatible = false;
        const uint8_t* reg = nullptr;
        uint32_t reg_length = 0;
        const uint8_t* range = nullptr;
        uint32_t range_length = 0;
        void begin_node(uint32_t depth, fdt_text) {
            if (depth != 2) return;
            // Starts every root subnode afresh, so that one node's reg is not combined with
            // another's compatible.
            in_node = true, compatible = false, reg = range = nullptr;
        }
        void end_node(uint32_t depth) {
            // The decision waits for the node's end because its properties may come in any order.
            // Ends of deeper nodes are ignored, as the node is still open then.
            if (depth != 2 || !in_node) return;
            in_node = false;
            // The first entry with two address and two size cells takes 16 bytes. Huge cell counts
            // could make this product wrap, but the tests for more than two refuse them.
            uint32_t reg_bytes = 4 * (address_cells + size_cells);
            if (window.found || !compatible || reg == nullptr || address_cells > 2 || size_cells > 2 ||
                reg_length < reg_bytes)
                return;
            window.found = true;
            window.base = read_cells(reg, address_cells);
            window.size = read_cells(reg + 4 * address_cells, size_cells);
            window.bus_start = 0, window.bus_end = 255;
            if (range != nullptr && range_length == 8)
                window.bus_start = load_be32(range), window.bus_end = load_be32(range + 4);
        }
        void property(uint32_t depth, fdt_text name, const uint8_t* value, uint32_t length) {
            // In the flattened format a node's properties precede its subnodes, so the root's cell
            // counts are known by the time a subnode ends.
            if (depth == 1 && length == 4 && fdt_text_equals(name, "#address-cells")) address_cells = load_be32(value);
            if (depth == 1 && length == 4 && fdt_text_equals(name, "#size-cells")) size_cells = load_be32(value);
            if (depth != 2 || !in_node) return;
            if (fdt_text_equals(name, "compatible"))
                compatible = compatible_lists(value, length, "pci-host-ecam-generic");
            if (fdt_text_equals(name, "reg")) reg = value, reg_length = length;
            if (fdt_text_equals(name, "bus-range")) range = value, range_length = length;
        }
    } visitor;
    fdt_walk(tree, visitor);
    return visitor.window;
}

// One bus takes 32 devices of 8 functions with 4 KiB each, which is 0x100000 bytes.
constexpr uint64_t ecam_bus_bytes = 1 << 20;
constexpr uint32_t ecam_bus_limit = 32;

// Aligned 32-bit loads only: the kernel may run with the MMU off, where this is Device memory.
inline uint32_t config_read32(uint64_t function_base, uint32_t offset) {
    return *reinterpret_cast<const volatile uint32_t*>(uintptr_t(function_base + offset));
}

// "pci-ecam ..." and then one "pci" line per function found, "pci-count N". The buses
// scanned are those of the bus-range that lie inside the window, at most 32.
template <class Sink>
void report_pci(Sink& sink, uint64_t fdt_address) {
    // Opens and validates the tree again, since report_device_tree hands on only numbers. Without
    // a valid tree the window stays not found.
    ecam_window window{};
    fdt_tree tree;
    if (fdt_address != 0 && fdt_open(physical(fdt_address), tree) == fdt_error::none &&
        fdt_validate(tree) == fdt_error::none)
        window = find_ecam_window(tree);
    if (!window.found) {
        report_simple(sink, "pci-ecam", "absent");
        return;
    }
    uint64_t window_buses = window.size / ecam_bus_bytes;
    // A range that ends before it starts gives no buses. The sum is 64 bits wide, so the largest
    // range does not wrap to 0. A 16 MiB window then cuts the count to 16, and a 256 MiB one with
    // all 256 buses is cut to 32.
    uint64_t buses = window.bus_end >= window.bus_start ? uint64_t(window.bus_end) - window.bus_start + 1 : 0;
    if (buses > window_buses) buses = window_buses;
    if (buses > ecam_bus_limit) buses = ecam_bus_limit;
    report_line line;
    line_begin(line, "pci-ecam");
    line_hex(line, "base", window.base);
    line_hex(line, "size", window.size);
    line_dec(line, "bus-start", window.bus_start);
    line_dec(line, "bus-end", window.bus_end);
    line_dec(line, "buses-scanned", buses);
    line_end(sink, line);
    uint32_t count = 0;
    for (uint64_t b = 0; b < buses; b++) {
        for (uint32_t device = 0; device < 32; device++) {
            for (uint32_t function = 0; function < 8; function++) {
                // The window's first bus is bus_start.
                uint64_t at = window.base + b * ecam_bus_bytes + (uint64_t(device) << 15) + (uint64_t(function) << 12);
                // Bus b = 1, device 2 and function 3 lie at 0x100000 + 0x10000 + 0x3000 = 0x113000
                // from the window's base. The identifier's low half is the vendor, and all ones
                // there mean that nothing answers.
                uint32_t id = config_read32(at, 0x00);
                if ((id & 0xffff) == 0xffff) {
                    // A device must have function 0, so its absence ends the device; the higher
                    // functions may have gaps and are passed over one by one.
                    if (function == 0) break;
                    continue;
                }
                // The header type is the byte at 0x0e. It is cut out of the word at 0x0c because
                // only aligned 32-bit loads are used here. Bits 0 to 6 are the layout, bit 7 marks
                // several functions.
                uint32_t header = config_read32(at, 0x0c) >> 16 & 0xff;
                count++;
                line_begin(line, "pci");
                line_dec(line, "bus", window.bus_start + b);
                line_dec(line, "device", device);
                line_dec(line, "function", function);
                line_hex(line, "vendor", id & 0xffff);
                line_hex(line, "device-id", id >> 16);
                line_hex(line, "class", config_read32(at, 0x08) >> 16);
                line_hex(line, "command", config_read32(at, 0x04) & 0xffff);
                line_dec(line, "header", header & 0x7f);
                if ((header & 0x7f) == 1) {
                    // Layout 1 is a bridge, whose bus numbers share this word: 0x00020100 reads as
                    // primary 0, secondary 1 and subordinate 2.
                    uint32_t numbers = config_read32(at, 0x18);
                    line_dec(line, "secondary", numbers >> 8 & 0xff);
                    line_dec(line, "subordinate", numbers >> 16 & 0xff);
                }
                line_end(sink, line);
                // Without bit 7 the device has one function, and the other seven are not probed.
                if (function == 0 && !(header & 0x80)) break;
            }
        }
    }
    line_begin(line, "pci-count");
    line_dec(line, nullptr, count);
    line_end(sink, line);
}

// ---------------------------------------------------------------- whole report

struct kernel_facts {
    // kernel_main fills this record by position, so the order of the fields must stay in step with
    // its initialiser.
    uint64_t registers[4];  // x0..x3 at entry
    uint64_t load_address;  // the kernel's first byte
    uint64_t file_size, code_size, memory_size;
    uint64_t seal_offset;
    uint32_t exception_level;
};

// The order of the calls follows the data: the tree yields the system table's address and a first
// memory map, which translates the pointers met while walking the tables, and the tables yield the
// final map for the reports after it. Only x0 is used, as the tree's address; the other registers
// are just shown. The closing line comes after everything else.
template <class Sink>
void write_report(Sink& sink, const kernel_facts& kernel) {
    report_line line;
    report_simple(sink, "start", nullptr);
    line_begin(line, "entry");
    line_hex(line, "x0", kernel.registers[0]);
    line_hex(line, "x1", kernel.registers[1]);
    line_hex(line, "x2", kernel.registers[2]);
    line_hex(line, "x3", kernel.registers[3]);
    line_end(sink, line);
    line_begin(line, "load-address");
    line_hex(line, nullptr, kernel.load_address);
    line_end(sink, line);
    line_begin(line, "layout");
    line_hex(line, "file-size", kernel.file_size);
    line_hex(line, "code-size", kernel.code_size);
    line_hex(line, "memory-size", kernel.memory_size);
    line_end(sink, line);
    line_begin(line, "exception-level");
    line_dec(line, nullptr, kernel.exception_level);
    line_end(sink, line);
    report_integrity(sink, kernel.load_address, kernel.seal_offset);
    handover_facts facts = report_device_tree(sink, kernel.registers[0]);
    table_facts tables = report_system_table(sink, facts, chosen_memory_map(facts));
    report_seed_table(sink, tables);
    report_screen_info_table(sink, facts, tables);
    report_memory_map(sink, facts, tables, kernel.load_address, kernel.memory_size);
    report_pci(sink, kernel.registers[0]);
    report_simple(sink, "end", nullptr);
}

// vector: the slot of the vector table, 0..15 (four sources of four kinds each).
template <class Sink>
void report_exception(Sink& sink, uint32_t vector, uint64_t esr, uint64_t far, uint64_t elr, uint64_t load_address,
                      uint32_t exception_level) {
    // Arrays of characters rather than of pointers, as pointers would put absolute addresses into
    // the image. Vector 5 gives kind 5 % 4 = 1, "irq", and source 5 / 4 = 1, "current-spx".
    static constexpr char kinds[4][8] = {"sync", "irq", "fiq", "serror"};
    static constexpr char sources[4][12] = {"current-sp0", "current-spx", "lower-a64", "lower-a32"};
    report_line line;
    line_begin(line, "exception");
    line_raw(line, " kind=");
    line_raw(line, kinds[vector % 4]);
    line_raw(line, " source=");
    line_raw(line, sources[(vector / 4) % 4]);
    line_dec(line, "el", exception_level);
    line_hex(line, "esr", esr);
    line_hex(line, "far", far);
    line_hex(line, "elr", elr);
    // The offset from the kernel's first byte does not depend on where it was loaded, so it can be
    // looked up in the built image. It is left out when the address lies below the image, where
    // the subtraction would wrap.
    if (elr >= load_address) line_hex(line, "elr-offset", elr - load_address);
    line_end(sink, line);
    // An exception closes the report with the same line as a complete run, so the exception line
    // before it is what tells the two apart.
    report_simple(sink, "end", nullptr);
}

}  // namespace test_kernel

#endif
