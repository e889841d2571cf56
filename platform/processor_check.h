// Whether the runtime services may be given a virtual map, decided from the SMBIOS processor
// record: only the processors listed here get one.
#pragma once

#include <stdint.h>

#include "include/efi.h"

constexpr efi_smbios_type smbios_type_processor_information = 4;
// Offsets into a processor record.
constexpr uint32_t smbios_processor_id_offset = 0x08;
constexpr uint32_t smbios_processor_version_offset = 0x10;

// The first record of the type, or NULL without the protocol or such a record. Firmware memory,
// only read.
const efi_smbios_table_header* efi_fetch_smbios_record(efi_smbios_type type);

// The string that the string-number byte at `number` names in the record's string set, counted
// from 1; NULL for a NULL record, number 0 or a number beyond the set's final empty string.
const char* lookup_smbios_string(const efi_smbios_table_header* record, const uint8_t* number);

// Sets virtual_map_disabled unless the processor is listed, and warns when it is. Never clears
// the setting, never fails.
efi_status efi_check_vamap_quirk();
