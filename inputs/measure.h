// Measurement of boot inputs into PCR 9 as tagged events, through the TPM or, on
// confidential-computing guests, through the measurement register PCR 9 maps to.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "include/efi.h"

// The measurement kinds, indexes of tagged_event_table.
enum tagged_event_kind : uint32_t {
    tagged_event_initrd = 0,
    tagged_event_load_options = 1,
};

constexpr uint32_t tagged_event_text_capacity = 52;

struct tagged_event_entry {
    uint32_t target_pcr;
    uint32_t tagged_event_id;
    uint32_t data_length;  // bytes of data_bytes that are logged, the NUL included
    char data_bytes[tagged_event_text_capacity];
};
static_assert(offsetof(tagged_event_entry, tagged_event_id) == 4, "tagged_event_entry layout");
static_assert(offsetof(tagged_event_entry, data_length) == 8, "tagged_event_entry layout");
static_assert(offsetof(tagged_event_entry, data_bytes) == 12, "tagged_event_entry layout");
static_assert(sizeof(tagged_event_entry) == 64, "tagged_event_entry layout");

extern const tagged_event_entry tagged_event_table[2];

// The record handed to HashLogExtendEvent: an EFI_TCG2_EVENT (or EFI_CC_EVENT, whose MrIndex
// sits where PCRIndex does) carrying a TCG_PCClientTaggedEvent. The tag's text follows.
#pragma pack(push, 1)
struct measurement_event_record {
    uint32_t Size;
    uint32_t HeaderSize;
    uint16_t HeaderVersion;
    uint32_t PCRIndex;
    uint32_t EventType;
    uint32_t taggedEventID;
    uint32_t taggedEventDataSize;
};
#pragma pack(pop)
static_assert(offsetof(measurement_event_record, HeaderSize) == 4, "measurement_event_record layout");
static_assert(offsetof(measurement_event_record, HeaderVersion) == 8, "measurement_event_record layout");
static_assert(offsetof(measurement_event_record, PCRIndex) == 10, "measurement_event_record layout");
static_assert(offsetof(measurement_event_record, EventType) == 14, "measurement_event_record layout");
static_assert(offsetof(measurement_event_record, taggedEventID) == 18, "measurement_event_record layout");
static_assert(offsetof(measurement_event_record, taggedEventDataSize) == 22, "measurement_event_record layout");
static_assert(sizeof(measurement_event_record) == 26, "measurement_event_record layout");
static_assert(sizeof(measurement_event_record) == sizeof(efi_tcg2_event) + sizeof(tcg_pc_client_tagged_event),
              "the record is an EFI_TCG2_EVENT with a tagged event as its body");
static_assert(offsetof(efi_tcg2_event, Header) + offsetof(efi_tcg2_event_header, PCRIndex) ==
                  offsetof(measurement_event_record, PCRIndex),
              "PCRIndex of EFI_TCG2_EVENT");
static_assert(offsetof(efi_cc_event, Header) + offsetof(efi_cc_event_header, MrIndex) ==
                  offsetof(measurement_event_record, PCRIndex),
              "MrIndex of EFI_CC_EVENT shares the place of PCRIndex");

// Has the firmware hash size bytes at data into PCR 9 and log them as the tagged event of
// that kind. EFI_UNSUPPORTED when the firmware has neither measuring protocol; otherwise the
// status of the first firmware call that failed, with a warning. data and size are not
// checked: callers measure only data that is not empty.
efi_status efi_measure_into_pcr(const void* data, uint64_t size, tagged_event_kind event);
