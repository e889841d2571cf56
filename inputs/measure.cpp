/*
 * Hashes a caller's buffer into a measurement register through the firmware and logs a tagged
 * record naming what was hashed. The event kind picks the table entry that supplies the PCR, tag
 * id and text. The TCG2 protocol is tried first, the confidential-computing one only when that is
 * absent. The header is filled on the stack, then joined with its text in a temporary pool block.
 */
#include "inputs/measure.h"

#include "console/console.h"
#include "include/message_levels.h"
#include "include/system_table.h"
#include "memory/memory.h"

// The texts sit inline in the entries, so the table holds no address.
const tagged_event_entry tagged_event_table[2] = {
    {9, 0x8f3b22ec, 13, "Orvek initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};
static_assert(sizeof("Orvek initrd") == 13 && sizeof("LOADED_IMAGE::LoadOptions") == 26,
              "data_length counts the text and its NUL");

namespace {

constexpr uint32_t event_header_size = sizeof(efi_tcg2_event_header);

efi_status warn_measurement_failed(tagged_event_kind event, efi_status status) {
    efi_log(message_level_warning "WARNING: Failed to measure data for event %d: 0x%lx\n", int(event), status);
    return status;
}

}  // namespace

efi_status efi_measure_into_pcr(const void* data, uint64_t size, tagged_event_kind event) {
    const tagged_event_entry& entry = tagged_event_table[event];
    efi_boot_services* boot_services = firmware_system_table->BootServices;
    // Header plus text: 26 + 13 = 39 bytes for the initrd, 26 + 26 = 52 for the load options.
    const uint64_t record_size = sizeof(measurement_event_record) + entry.data_length;

    measurement_event_record prepared;
    prepared.Size = uint32_t(record_size);
    prepared.HeaderSize = event_header_size;
    prepared.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
    prepared.EventType = EV_EVENT_TAG;
    prepared.taggedEventID = entry.tagged_event_id;
    prepared.taggedEventDataSize = entry.data_length;

    // Only the pointer tells whether a protocol is there; the lookup's status is not needed.
    efi_tcg2_protocol* tcg2 = nullptr;
    boot_services->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&tcg2));
    efi_cc_measurement_protocol* cc = nullptr;
    if (tcg2 != nullptr) {
        prepared.PCRIndex = entry.target_pcr;
    } else {
        boot_services->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&cc));
        // This return prints no warning, and nothing is allocated yet that would need freeing.
        if (cc == nullptr) return EFI_UNSUPPORTED;
        // PCRIndex is unaligned in the packed record, so the firmware writes an aligned
        // value that is then copied in.
        efi_cc_mr_index mr_index = 0;
        efi_status status = cc->MapPcrToMrIndex(cc, entry.target_pcr, &mr_index);
        if (status != EFI_SUCCESS) return warn_measurement_failed(event, status);
        prepared.PCRIndex = mr_index;
    }

    void* block = nullptr;
    // The text has to follow the packed header directly, so one block of record_size bytes takes
    // both.
    efi_status status = boot_services->AllocatePool(EfiLoaderData, record_size, &block);
    if (status != EFI_SUCCESS) return warn_measurement_failed(event, status);
    uint8_t* record = static_cast<uint8_t*>(block);
    efi_copy_bytes(record, &prepared, sizeof prepared);
    efi_copy_bytes(record + sizeof prepared, entry.data_bytes, entry.data_length);

    // The hash covers the caller's bytes at this address; the record in block only goes into the
    // log.
    const efi_physical_address address = reinterpret_cast<uintptr_t>(data);
    if (tcg2 != nullptr)
        status = tcg2->HashLogExtendEvent(tcg2, 0, address, size, static_cast<efi_tcg2_event*>(block));
    else
        status = cc->HashLogExtendEvent(cc, 0, address, size, static_cast<efi_cc_event*>(block));
    // No return here: the block must be freed after a failure too, and status keeps the call's
    // result for the caller.
    if (status != EFI_SUCCESS) warn_measurement_failed(event, status);

    boot_services->FreePool(block);
    return status;
}
