// The firmware's TPM event log, copied for the kernel into a configuration table.
#pragma once

#include <stdint.h>

#include "include/efi.h"

constexpr efi_guid measurement_log_table_guid = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr efi_guid EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
constexpr efi_guid EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};

constexpr uint32_t EV_NO_ACTION = 0x3;

// Little-endian and packed: the log follows the header at offset 9, and three zero bytes
// follow the log.
#pragma pack(push, 1)
struct measurement_log_table {
    uint32_t log_bytes;
    uint32_t final_events_bytes;
    uint8_t log_format;
};
#pragma pack(pop)
static_assert(sizeof(measurement_log_table) == 9, "the log begins at offset 9");
constexpr uint64_t measurement_log_table_tail = 3;

// Copies the event log of EFI_TCG2_PROTOCOL, or else of EFI_CC_MEASUREMENT_PROTOCOL, with
// the bytes its final-events table holds now, into a table installed for the kernel. A
// crypto-agile entry that does not fit the log's Spec ID event is left out. Without a
// protocol or a log nothing is installed, nor for a malformed log: a last entry before the
// log's start, or a log too long for its 32-bit count. The boot goes on in every case.
void efi_install_measurement_log();
