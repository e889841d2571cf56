// Event logs as a measuring firmware keeps them, built entry by entry: a TCG 1.2 log, a
// crypto-agile log headed by its Spec ID event, and a final-events table. Each lives in a
// block of exactly its bytes, so the sanitizer sees a read past its end.
//   sim::event_log log;
//   log.spec_id({{sim::alg_sha256, 32}});
//   log.agile(9, EV_EVENT_TAG, {{sim::alg_sha256, digest}}, data);
//   tpm.event_log = log.answer();
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "include/efi.h"
#include "tests/sim/measurement_model.h"

namespace sim {

class firmware;

inline constexpr uint16_t alg_sha1 = 0x0004;
inline constexpr uint16_t alg_sha256 = 0x000b;
inline constexpr uint16_t alg_sha384 = 0x000c;

struct spec_id_algorithm {
    uint16_t id;
    uint16_t digest_size;
};
struct agile_digest {
    uint16_t id;
    std::vector<uint8_t> bytes;
};

// The bytes of one entry, for logs and tables a test lays out itself.
std::vector<uint8_t> sha1_entry_bytes(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data);
std::vector<uint8_t> spec_id_entry_bytes(const std::vector<spec_id_algorithm>& algorithms);
std::vector<uint8_t> agile_entry_bytes(uint32_t pcr, uint32_t type, const std::vector<agile_digest>& digests,
                                       const std::vector<uint8_t>& data);

class event_log {
  public:
    // Appends an entry; the last one appended is the log's last entry.
    event_log& entry(std::vector<uint8_t> bytes);
    event_log& sha1(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data) {
        return entry(sha1_entry_bytes(pcr, type, data));
    }
    event_log& spec_id(const std::vector<spec_id_algorithm>& algorithms) {
        return entry(spec_id_entry_bytes(algorithms));
    }
    event_log& agile(uint32_t pcr, uint32_t type, const std::vector<agile_digest>& digests,
                     const std::vector<uint8_t>& data) {
        return entry(agile_entry_bytes(pcr, type, digests, data));
    }

    // The whole log and where its last entry begins; the block is laid out anew on each call.
    event_log_answer answer();
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    uint64_t last_entry_offset() const { return last_; }

  private:
    std::vector<uint8_t> bytes_;
    uint64_t last_ = 0;
    std::unique_ptr<uint8_t[]> block_;
};

// EFI_TCG2_FINAL_EVENTS_TABLE: version 1, number_of_events as given (the entries' count
// unless a test says otherwise), the entries one after the other.
class final_events_table {
  public:
    final_events_table& entry(std::vector<uint8_t> bytes);
    uint64_t number_of_events = 0;
    // Lays the table out and installs it under guid.
    void* install(firmware& fw, const efi_guid& guid);
    const std::vector<uint8_t>& entries() const { return entries_; }

  private:
    std::vector<uint8_t> entries_;
    std::unique_ptr<uint8_t[]> block_;
};

}  // namespace sim
