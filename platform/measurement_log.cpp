#include "platform/measurement_log.h"

#include "console/console.h"
#include "include/message_levels.h"
#include "include/system_table.h"
#include "lib/little_endian.h"
#include "memory/memory.h"
#include "memory/memory_map.h"

namespace {

// TCG_PCR_EVENT: the SHA-1 entry that also heads a crypto-agile log.
constexpr uint64_t sha1_entry_event_size_at = 28;
constexpr uint64_t sha1_entry_header = 32;
// TCG_EfiSpecIDEventStruct within the first entry's event data.
constexpr uint64_t spec_id_signature_at = 32;
constexpr uint64_t spec_id_algorithm_count_at = 56;
constexpr uint64_t spec_id_algorithms_at = 60;
constexpr uint8_t spec_id_signature[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                           'E', 'v', 'e', 'n', 't', '0', '3', 0};
// TCG_PCR_EVENT2.
constexpr uint64_t agile_entry_digest_count_at = 8;
constexpr uint64_t agile_entry_digests_at = 12;
// EFI_TCG2_FINAL_EVENTS_TABLE.
constexpr uint64_t final_events_count_at = 8;
constexpr uint64_t final_events_entries_at = 16;

// The algorithm list is taken only when it lies within the TCG Spec ID event's own data, so a
// count the event cannot hold fails instead of walking past the event.
bool spec_id_event_fits(const uint8_t* header) {
    if (read_le32(header) != 0 || read_le32(header + 4) != EV_NO_ACTION) return false;
    for (uint64_t i = 8; i < sha1_entry_event_size_at; i++)
        if (header[i] != 0) return false;
    const uint64_t event_size = read_le32(header + sha1_entry_event_size_at);
    if (event_size < spec_id_algorithms_at - sha1_entry_header) return false;
    for (uint64_t i = 0; i < sizeof spec_id_signature; i++)
        if (header[spec_id_signature_at + i] != spec_id_signature[i]) return false;
    const uint64_t algorithms = read_le32(header + spec_id_algorithm_count_at);
    return algorithms != 0 && spec_id_algorithms_at + 4 * algorithms <= sha1_entry_header + event_size;
}

// Algorithm lists up to this long are searched pair by pair, which costs at most this many
// reads per digest. A longer list is indexed once by algorithm ID, so that no walk costs more
// than a constant per byte it reads, however the digests are ordered.
constexpr uint32_t searched_algorithms_limit = 64;
constexpr uint64_t algorithm_ids = 0x10000;

// How a walk finds the digest size of an algorithm in the TCG Spec ID event at header: by
// searching its pairs or, when first_sizes is set, through the index of each ID's first pair.
struct digest_sizes {
    const uint8_t* header;
    uint32_t* first_sizes;
};

// The digest size of the first pair that lists algorithm, plus 1; 0 when no pair does.
uint32_t listed_size(const digest_sizes& sizes, uint32_t algorithms, uint16_t algorithm) {
    if (sizes.first_sizes != nullptr) return sizes.first_sizes[algorithm];
    const uint8_t* pair = sizes.header + spec_id_algorithms_at;
    for (uint32_t a = 0; a < algorithms; a++, pair += 4)
        if (read_le16(pair) == algorithm) return read_le16(pair + 2) + 1u;
    return 0;
}

void index_first_sizes(uint32_t* first_sizes, const uint8_t* header) {
    efi_fill_bytes(first_sizes, 0, algorithm_ids * sizeof *first_sizes);
    const uint32_t algorithms = read_le32(header + spec_id_algorithm_count_at);
    const uint8_t* pair = header + spec_id_algorithms_at;
    for (uint32_t a = 0; a < algorithms; a++, pair += 4) {
        uint32_t& size = first_sizes[read_le16(pair)];
        if (size == 0) size = read_le16(pair + 2) + 1u;
    }
}

// The size of a crypto-agile entry, or 0 when it does not fit the TCG Spec ID event.
// Each digest is stepped over by the size the TCG Spec ID event gives its algorithm, so the walk
// reads no more of the entry than the TCG Spec ID event allows, and a size that does not fit in
// 32 bits rejects the entry.
uint32_t agile_entry_size(const uint8_t* entry, const digest_sizes& sizes) {
    if (!spec_id_event_fits(sizes.header)) return 0;
    const uint32_t algorithms = read_le32(sizes.header + spec_id_algorithm_count_at);
    const uint32_t digests = read_le32(entry + agile_entry_digest_count_at);
    if (digests != algorithms) return 0;
    uint64_t offset = agile_entry_digests_at;
    for (uint32_t d = 0; d < digests; d++) {
        const uint32_t size = listed_size(sizes, algorithms, read_le16(entry + offset));
        if (size == 0) return 0;
        offset += 1 + uint64_t(size);
    }
    const uint32_t event_size = read_le32(entry + offset);
    if (read_le32(entry + 4) == 0 && event_size == 0) return 0;
    const uint64_t size = offset + 4 + event_size;
    return size > 0xffffffffu ? 0 : uint32_t(size);
}

int32_t final_events_count(const uint8_t* final_events) {
    return int32_t(uint32_t(read_le64(final_events + final_events_count_at)));
}

// Counting stops at the first rejected entry, and before a total that no longer fits in
// the table's 32-bit field.
uint32_t final_events_bytes(const uint8_t* final_events, const digest_sizes& sizes) {
    const int32_t count = final_events_count(final_events);
    if (count <= 0) return 0;
    const uint8_t* entries = final_events + final_events_entries_at;
    uint32_t total = 0;
    for (int32_t i = 0; i < count; i++) {
        const uint32_t size = agile_entry_size(entries + total, sizes);
        if (size == 0 || size > 0xffffffffu - total) break;
        total += size;
    }
    return total;
}

void report_no_pool() { efi_log(message_level_error "ERROR: Unable to allocate memory for event log\n"); }

// Copies the log's first size bytes, and counts its final events, into a table for the kernel.
void install_log(efi_boot_services* services, uint8_t format, const uint8_t* log, uint32_t size,
                 const uint8_t* final_events, const digest_sizes& sizes) {
    void* block = nullptr;
    const uint64_t block_size = sizeof(measurement_log_table) + uint64_t(size) + measurement_log_table_tail;
    if (services->AllocatePool(EfiACPIReclaimMemory, block_size, &block) != EFI_SUCCESS) {
        report_no_pool();
        return;
    }

    const uint32_t final_bytes = final_events != nullptr ? final_events_bytes(final_events, sizes) : 0;

    efi_fill_bytes(block, 0, block_size);
    measurement_log_table* table = static_cast<measurement_log_table*>(block);
    table->log_bytes = size;
    table->final_events_bytes = final_bytes;
    table->log_format = format;
    efi_copy_bytes(static_cast<uint8_t*>(block) + sizeof(measurement_log_table), log, size);

    if (services->InstallConfigurationTable(&measurement_log_table_guid, block) != EFI_SUCCESS)
        services->FreePool(block);
}

}  // namespace

void efi_install_measurement_log() {
    efi_boot_services* services = firmware_system_table->BootServices;
    efi_physical_address location = 0;
    efi_physical_address last_entry = 0;
    uint8_t truncated = 0;
    uint8_t format = 0;
    const efi_guid* final_events_guid = nullptr;

    // Only the pointer tells whether a protocol is there.
    efi_tcg2_protocol* tcg2 = nullptr;
    services->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&tcg2));
    if (tcg2 != nullptr) {
        if (tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated) ==
                EFI_SUCCESS &&
            location != 0) {
            format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
            final_events_guid = &EFI_TCG2_FINAL_EVENTS_TABLE_GUID;
        } else {
            location = 0;
            last_entry = 0;
            if (tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last_entry, &truncated) !=
                EFI_SUCCESS)
                return;
            format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        }
    } else {
        efi_cc_measurement_protocol* cc = nullptr;
        services->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&cc));
        if (cc == nullptr) return;
        if (cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated) != EFI_SUCCESS)
            return;
        format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
        final_events_guid = &EFI_CC_FINAL_EVENTS_TABLE_GUID;
    }
    if (location == 0) return;
    // A last entry before the log's start, whose distance wraps, or beyond what log_bytes can
    // count makes the log malformed: it gives no table.
    if (last_entry != 0 && last_entry - location > 0xffffffffu) return;

    const uint8_t* log = reinterpret_cast<const uint8_t*>(uintptr_t(location));
    const uint8_t* last = reinterpret_cast<const uint8_t*>(uintptr_t(last_entry));
    const uint8_t* final_events =
        final_events_guid != nullptr ? static_cast<const uint8_t*>(efi_lookup_config_table(final_events_guid))
                                     : nullptr;

    // Every first entry has the TCG 1.2 layout, so a last entry that is the first is sized by
    // it, and only a crypto-agile last entry after the first is walked. log_bytes counts in
    // 32 bits: a longer log is malformed, and nothing more of it is read.
    const bool walks_last = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 && last_entry > location;
    uint64_t size = 0;
    if (last != nullptr && !walks_last)
        size = (last_entry - location) + sha1_entry_header + read_le32(last + sha1_entry_event_size_at);
    if (size > 0xffffffffu) return;

    digest_sizes sizes = {log, nullptr};
    const bool walks = walks_last || (final_events != nullptr && final_events_count(final_events) > 0);
    if (walks && spec_id_event_fits(log) && read_le32(log + spec_id_algorithm_count_at) > searched_algorithms_limit) {
        void* index = nullptr;
        if (services->AllocatePool(EfiLoaderData, algorithm_ids * sizeof *sizes.first_sizes, &index) !=
            EFI_SUCCESS) {
            report_no_pool();
            return;
        }
        sizes.first_sizes = static_cast<uint32_t*>(index);
        index_first_sizes(sizes.first_sizes, log);
    }
    if (walks_last) size = (last_entry - location) + agile_entry_size(last, sizes);
    if (size <= 0xffffffffu) install_log(services, format, log, uint32_t(size), final_events, sizes);
    if (sizes.first_sizes != nullptr) services->FreePool(sizes.first_sizes);
}
