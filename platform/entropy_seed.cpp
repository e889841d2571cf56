#include "platform/entropy_seed.h"

#include "console/console.h"
#include "include/message_levels.h"
#include "include/system_table.h"
#include "memory/memory.h"
#include "memory/memory_map.h"
#include "memory/random.h"

namespace {

constexpr char16_t seed_variable[] = u"RandomSeed";

uint8_t* seed_bytes(entropy_seed_table* table) { return reinterpret_cast<uint8_t*>(table) + sizeof(*table); }

void warn_retained(const entropy_seed_table* earlier) {
    if (earlier != nullptr) efi_log(message_level_warning "WARNING: Retaining bootloader-supplied seed only\n");
}

// 32 bytes, raw first; only a firmware that lacks the raw source gets asked for its default.
efi_status read_rng(efi_rng_protocol* rng, uint8_t* out) {
    efi_status status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, entropy_seed_rng_bytes, out);
    if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, entropy_seed_rng_bytes, out);
    return status;
}

}  // namespace

efi_status efi_install_entropy_seed_table() {
    efi_boot_services* boot = firmware_system_table->BootServices;
    efi_runtime_services* runtime = firmware_system_table->RuntimeServices;

    efi_rng_protocol* rng = nullptr;
    efi_status status = efi_locate_rng(&rng);

    // The probe's own status tells nothing more than the size it leaves.
    uint64_t variable_size = 0;
    runtime->GetVariable(seed_variable, &entropy_seed_table_guid, nullptr, &variable_size, nullptr);
    if (rng == nullptr && variable_size == 0) return status;

    // The whole room is fixed here, before any source is read.
    // The room counts as a signed 32-bit number: one that does not fit, or whose block does
    // not, becomes a request no pool grants, so that a huge probed size is never cut down.
    constexpr uint64_t room_limit = 0x7fffffffull - sizeof(entropy_seed_table);
    bool oversized = variable_size > room_limit;
    uint64_t room = (rng != nullptr ? entropy_seed_rng_bytes : 0) + (oversized ? 0 : variable_size);
    entropy_seed_table* earlier = static_cast<entropy_seed_table*>(efi_lookup_config_table(&entropy_seed_table_guid));
    uint32_t earlier_length = 0;
    if (earlier != nullptr && earlier->seed_length >= 1 && earlier->seed_length <= entropy_seed_earlier_limit) {
        earlier_length = earlier->seed_length;
        room += earlier_length;
    }
    uint64_t block_size = oversized || room > room_limit ? ~0ull : sizeof(entropy_seed_table) + room;

    void* pool = nullptr;
    status = boot->AllocatePool(EfiACPIReclaimMemory, block_size, &pool);
    if (status != EFI_SUCCESS) {
        efi_log(message_level_warning "WARNING: Failed to allocate memory for RNG seed.\n");
        warn_retained(earlier);
        return status;
    }
    entropy_seed_table* block = static_cast<entropy_seed_table*>(pool);
    uint8_t* bytes = seed_bytes(block);

    uint64_t filled = 0;
    if (rng != nullptr) {
        efi_status rng_status = read_rng(rng, bytes);
        if (rng_status == EFI_SUCCESS)
            filled = entropy_seed_rng_bytes;
        else
            status = rng_status;
    }

    if (variable_size != 0) {
        // A seed that could not be deleted might be handed out again on the next boot, so its
        // bytes are never used.
        uint64_t read_size = variable_size;
        efi_status read_status =
            runtime->GetVariable(seed_variable, &entropy_seed_table_guid, nullptr, &read_size, bytes + filled);
        // A size beyond the room offered is not what the room holds: that read has failed.
        if (read_status == EFI_SUCCESS && read_size > variable_size) read_status = EFI_BUFFER_TOO_SMALL;
        if (read_status == EFI_SUCCESS)
            read_status = runtime->SetVariable(seed_variable, &entropy_seed_table_guid, 0, 0, nullptr);
        if (read_status == EFI_SUCCESS) {
            filled += read_size;
        } else {
            efi_fill_bytes(bytes + filled, 0, variable_size);
            status = read_status;
        }
    }

    if (filled != 0) {
        if (earlier_length != 0) {
            efi_copy_bytes(bytes + filled, seed_bytes(earlier), earlier_length);
            filled += earlier_length;
        }
        block->seed_length = static_cast<uint32_t>(filled);
        status = boot->InstallConfigurationTable(&entropy_seed_table_guid, block);
        if (status == EFI_SUCCESS) {
            // Seed bytes are used once: the earlier table's go with the new table.
            if (earlier_length != 0) {
                efi_fill_bytes(seed_bytes(earlier), 0, earlier_length);
                boot->FreePool(earlier);
            }
            return EFI_SUCCESS;
        }
    }

    efi_fill_bytes(block, 0, block_size);
    boot->FreePool(block);
    efi_log(message_level_warning "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_retained(earlier);
    return status;
}
