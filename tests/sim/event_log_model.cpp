/*
 * Serializes measurement log entries into bytes, low byte first, and lays them out in heap blocks
 * for the code under test. The free functions each build one entry; event_log and
 * final_events_table append such entries to a growing vector. Only answer and install copy that
 * vector into block_, so entries added later need another call. That call frees the previous
 * block, and addresses handed out before it go stale.
 */
#include "tests/sim/event_log_model.h"

#include <cstring>

#include "tests/sim/firmware.h"

namespace sim {
namespace {

void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(value >> (8 * i)));
}
void put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

std::unique_ptr<uint8_t[]> lay_out(const std::vector<uint8_t>& bytes) {
    // new[] of the exact size: nothing past the last byte is readable for the sanitizer.
    std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size()]);
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
    return block;
}

}  // namespace

std::vector<uint8_t> sha1_entry_bytes(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    put32(out, pcr);
    put32(out, type);
    // The 20-byte SHA-1 digest is left as zeros; no hash of the data is computed.
    out.resize(out.size() + 20, 0);
    put32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<uint8_t> spec_id_entry_bytes(const std::vector<spec_id_algorithm>& algorithms) {
    // Fifteen characters and the terminator fill the 16 bytes exactly.
    static const char signature[16] = "Spec ID Event03";
    std::vector<uint8_t> data(signature, signature + 16);
    put32(data, 0);  // platform class
    data.push_back(0);  // minor, major version 2, errata
    data.push_back(2);
    data.push_back(0);
    data.push_back(2);  // uintn size: 64 bits
    put32(data, uint32_t(algorithms.size()));
    for (const spec_id_algorithm& a : algorithms) {
        put16(data, a.id);
        put16(data, a.digest_size);
    }
    data.push_back(0);  // vendor info size
    // The Spec ID entry uses the SHA-1 layout even at the head of an agile log. With one algorithm
    // the data is 33 bytes and the entry 32 + 33 = 65.
    return sha1_entry_bytes(0, 3, data);
}

std::vector<uint8_t> agile_entry_bytes(uint32_t pcr, uint32_t type, const std::vector<agile_digest>& digests,
                                       const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    put32(out, pcr);
    put32(out, type);
    put32(out, uint32_t(digests.size()));
    // No size is written beside a digest; a reader takes it from the Spec ID entry, so d.bytes
    // must have the digest_size announced there.
    for (const agile_digest& d : digests) {
        put16(out, d.id);
        out.insert(out.end(), d.bytes.begin(), d.bytes.end());
    }
    put32(out, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

event_log& event_log::entry(std::vector<uint8_t> bytes) {
    // Read before the append, so it is the offset where the new entry begins: 0 for the first, 65
    // after a 65-byte one.
    last_ = bytes_.size();
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

event_log_answer event_log::answer() {
    block_ = lay_out(bytes_);
    const efi_physical_address base = reinterpret_cast<uintptr_t>(block_.get());
    return {base, base + last_, false};
}

final_events_table& final_events_table::entry(std::vector<uint8_t> bytes) {
    entries_.insert(entries_.end(), bytes.begin(), bytes.end());
    number_of_events++;
    return *this;
}

void* final_events_table::install(firmware& fw, const efi_guid& guid) {
    std::vector<uint8_t> table;
    // Version and count are 64-bit fields written as two halves, low half first, so the entries
    // begin at offset 16.
    put32(table, 1);
    put32(table, 0);
    put32(table, uint32_t(number_of_events));
    put32(table, uint32_t(number_of_events >> 32));
    table.insert(table.end(), entries_.begin(), entries_.end());
    // The installed pointer refers to memory this object owns, so the object must outlive the
    // table's use.
    block_ = lay_out(table);
    fw.tables.install(guid, block_.get());
    return block_.get();
}

}  // namespace sim
