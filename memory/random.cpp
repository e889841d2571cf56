#include "memory/random.h"

#include "include/system_table.h"

efi_status efi_locate_rng(efi_rng_protocol** rng) {
    void* interface = nullptr;
    efi_status status =
        firmware_system_table->BootServices->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface);
    // A lookup that succeeds without an interface has found nothing to call.
    if (status == EFI_SUCCESS && interface == nullptr) status = EFI_NOT_FOUND;
    *rng = status == EFI_SUCCESS ? static_cast<efi_rng_protocol*>(interface) : nullptr;
    return status;
}

efi_status efi_get_random_bytes(uint64_t size, void* buffer) {
    efi_rng_protocol* rng = nullptr;
    efi_status status = efi_locate_rng(&rng);
    if (status != EFI_SUCCESS) return status;
    return rng->GetRNG(rng, nullptr, size, static_cast<uint8_t*>(buffer));
}
