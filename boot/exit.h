// Leaving the firmware's boot services, and the runtime map for SetVirtualAddressMap.
#pragma once

#include <stdint.h>

#include "include/efi.h"
#include "include/memory_map.h"

// Runs before each ExitBootServices attempt, so at most twice, with the final map and the
// context given to efi_leave_boot_services. Anything but EFI_SUCCESS ends the exit.
typedef efi_status (*efi_exit_callback)(memory_map_record* map, void* context);

// Reserves EfiLoaderData pool of exactly the current memory map's size for the runtime map,
// and hands back the firmware's descriptor size and version. EFI_LOAD_ERROR when the sizing
// call answers anything but EFI_BUFFER_TOO_SMALL; else AllocatePool's status. *buffer is
// written only on success.
efi_status efi_alloc_runtime_map_buffer(efi_memory_descriptor** buffer, uint64_t* descriptor_size,
                                        uint32_t* descriptor_version);

// Gives every EFI_MEMORY_RUNTIME descriptor of the map its virtual address, in place, and
// copies those descriptors into runtime_map, packed, counting them in *count. With
// virtual_map_disabled set, or when they would not all fit in the room that
// efi_alloc_runtime_map_buffer reserved at runtime_map, every runtime descriptor keeps its
// physical address as its virtual one and nothing is copied: *count is 0 and runtime_map
// stays untouched.
void efi_build_runtime_map(efi_memory_descriptor* map, uint64_t map_size, uint64_t descriptor_size,
                           efi_memory_descriptor* runtime_map, int32_t* count);

// Takes and installs the final memory map, runs the callback on it and exits boot services,
// refreshing the map in the same record and retrying once when the map key has gone stale.
// The context is passed through unread. EFI_SUCCESS once ExitBootServices succeeded. Only a
// failure of the first callback run releases the map (and removes its table); from the first
// exit attempt on the map stays allocated and installed whatever happens.
efi_status efi_leave_boot_services(efi_handle image_handle, void* context, efi_exit_callback callback);
