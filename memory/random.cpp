/*
 * Locates the protocol afresh on each call through boot services, so it must run before they end;
 * the null algorithm selects the default.
 */
#include "memory/random.h"

#include "include/system_table.h"

efi_status efi_get_random_bytes(uint64_t size, void* buffer) {
    void* interface = nullptr;
    efi_status status =
        firmware_system_table->BootServices->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface);
    if (status != EFI_SUCCESS) return status;
    efi_rng_protocol* rng = static_cast<efi_rng_protocol*>(interface);
    return rng->GetRNG(rng, nullptr, size, static_cast<uint8_t*>(buffer));
}
