// Reading the firmware memory map into a memory_map_record, and finding configuration tables.
#pragma once

#include <stdint.h>

#include "include/efi.h"
#include "include/memory_map.h"

// Reads the current map into a new pool record with room for 32 descriptors more than the
// firmware first asked for. With bit 0 of install set, the record comes from
// EfiACPIReclaimMemory pool and is installed under final_memory_map_table_guid before the
// read, so the map key covers the installation; it then stays for the kernel. Otherwise the
// record is EfiLoaderData and the caller frees it with FreePool. On failure nothing is left
// allocated or installed and *map is not written. The read is efi_read_memory_map_into's.
efi_status efi_fetch_memory_map(memory_map_record** map, uint32_t install);

// Reads the current map into the record, through the services given (after a failed exit
// the system table may no longer hold them): memory_map_size is set to buffer_capacity, and
// GetMemoryMap fills the record's own fields. A success that no walk could use, a map larger
// than the room offered or a stride shorter than a descriptor, is a failed read:
// EFI_LOAD_ERROR, with memory_map_size then 0.
efi_status efi_read_memory_map_into(efi_boot_services* services, memory_map_record* map);

// The VendorTable of the first configuration table whose GUID is guid, or NULL.
void* efi_lookup_config_table(const efi_guid* guid);
