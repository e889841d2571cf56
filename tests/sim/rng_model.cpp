/*
 * Answers the random-number protocol's two calls from state that a test shapes. A call enters
 * through a thunk, which records its arguments, finds the model behind the protocol pointer and
 * hands over to get_info or get_rng. Output bytes come from a queue first and then from a counter,
 * so they are predictable.
 */
#include "tests/sim/rng_model.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/sim/firmware.h"

namespace sim {

namespace {

efi_status GetInfo(efi_rng_protocol* self, uint64_t* size, efi_guid* list);
efi_status GetRNG(efi_rng_protocol* self, const efi_guid* algorithm, uint64_t length, uint8_t* value);

bool supported(const std::vector<efi_guid>& algorithms, const efi_guid& wanted) {
    for (const efi_guid& algorithm : algorithms)
        if (efi_guid_equal(algorithm, wanted)) return true;
    return false;
}

}  // namespace

rng_model::rng_model(firmware& fw) : fw_(fw), interface_{{GetInfo, GetRNG}, this} {}

efi_handle rng_model::install() {
    return fw_.protocols.add(fw_.protocols.new_handle("rng"), EFI_RNG_PROTOCOL_GUID, protocol());
}

void rng_model::queue_bytes(const std::vector<uint8_t>& bytes) {
    queued_.insert(queued_.end(), bytes.begin(), bytes.end());
}

uint8_t rng_model::next_byte() {
    // The counter stands still while queued bytes remain, and wraps from 255 to 0. With 7 and 9
    // queued, a fresh model's first four bytes are 7, 9, 0, 1.
    if (queued_.empty()) return counter_++;
    uint8_t byte = queued_.front();
    queued_.pop_front();
    return byte;
}

efi_status rng_model::get_info(uint64_t* size, efi_guid* list) {
    if (size == nullptr) return EFI_INVALID_PARAMETER;
    uint64_t needed = algorithms.size() * sizeof(efi_guid);
    // Kept before the needed size replaces it: a probe offering 0 gets 16 back for one algorithm,
    // with EFI_BUFFER_TOO_SMALL.
    uint64_t offered = *size;
    *size = needed;
    if (offered < needed) return EFI_BUFFER_TOO_SMALL;
    if (list == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(list, algorithms.data(), needed);
    return EFI_SUCCESS;
}

efi_status rng_model::get_rng(const efi_guid* algorithm, uint64_t length, uint8_t* value) {
    if (value == nullptr || length == 0) return EFI_INVALID_PARAMETER;
    if (algorithms.empty()) return EFI_UNSUPPORTED;
    if (algorithm != nullptr && !supported(algorithms, *algorithm)) return EFI_UNSUPPORTED;
    // A failing answer uses up what it writes: length 32 with bytes_on_failure 8 draws 8 bytes,
    // which the next call no longer gets.
    uint64_t count = answer == EFI_SUCCESS ? (silent_success ? 0 : length) : std::min(length, bytes_on_failure);
    for (uint64_t i = 0; i < count; i++) value[i] = next_byte();
    return answer;
}

namespace {

rng_model* owner(efi_rng_protocol* self, const char* what) {
    if (self == nullptr) {
        live().problem(std::string(what) + " called with a NULL protocol");
        return nullptr;
    }
    // The cast holds because protocol is the first member of rng_interface, so self must point
    // into one.
    return reinterpret_cast<rng_interface*>(self)->owner;
}

efi_status GetInfo(efi_rng_protocol* self, uint64_t* size, efi_guid* list) {
    call_scope call(svc::RngGetInfo, self, size, list);
    // Recorded before the model runs, because get_info overwrites the size.
    if (size != nullptr) call.input(*size);
    return call.run([&] {
        rng_model* model = owner(self, svc::RngGetInfo.name);
        if (model == nullptr) return EFI_INVALID_PARAMETER;
        efi_status status = model->get_info(size, list);
        if (status == EFI_SUCCESS) call.output(*size);
        return status;
    });
}

efi_status GetRNG(efi_rng_protocol* self, const efi_guid* algorithm, uint64_t length, uint8_t* value) {
    call_scope call(svc::GetRNG, self, algorithm, length, value);
    // The algorithm itself, as two words, since the caller's copy may be gone when a test looks.
    if (algorithm != nullptr) {
        uint64_t words[2];
        std::memcpy(words, algorithm, sizeof words);
        call.input(words[0]).input(words[1]);
    }
    return call.run([&] {
        rng_model* model = owner(self, svc::GetRNG.name);
        if (model == nullptr) return EFI_INVALID_PARAMETER;
        return model->get_rng(algorithm, length, value);
    });
}

}  // namespace

}  // namespace sim
