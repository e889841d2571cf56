/*
 * Keeps the simulated firmware's variables in a vector and answers GetVariable and SetVariable
 * from it. The service functions wrap each call in a call_scope, which runs get or put on the live
 * firmware's store or handles an injected failure. get and put apply the firmware's checks, some
 * of which depend on whether boot services have been exited, while set and find skip them so that
 * tests can arrange and inspect the store directly.
 */
#include "tests/sim/variable_store.h"

#include <cstring>

#include "tests/sim/calls.h"
#include "tests/sim/firmware.h"
#include "tests/sim/services.h"

namespace sim {

variable_store::variable_store(firmware& fw) : fw_(fw) {}

void variable_store::set(std::u16string name, const efi_guid& vendor, std::vector<uint8_t> data,
                         uint32_t attributes) {
    // Replacing in place keeps one entry for each name and vendor pair, so find has no duplicates
    // to choose between.
    if (variable* existing = lookup(name, vendor)) {
        existing->attributes = attributes;
        existing->data = std::move(data);
        return;
    }
    variables_.push_back({std::move(name), vendor, attributes, std::move(data)});
}

const variable* variable_store::find(std::u16string_view name, const efi_guid& vendor) const {
    for (const variable& entry : variables_)
        if (entry.name == name && efi_guid_equal(entry.vendor, vendor)) return &entry;
    return nullptr;
}

variable* variable_store::lookup(std::u16string_view name, const efi_guid& vendor) {
    return const_cast<variable*>(static_cast<const variable_store*>(this)->find(name, vendor));
}

efi_status variable_store::get(const char16_t* name, const efi_guid* vendor, uint32_t* attributes, uint64_t* size,
                               void* data) {
    if (name == nullptr || vendor == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
    const variable* entry = find(name, *vendor);
    // After the exit only runtime variables can be seen.
    if (entry == nullptr || (fw_.exited() && (entry->attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0))
        return EFI_NOT_FOUND;
    if (attributes != nullptr) *attributes = entry->attributes;
    // The offered size is saved because *size is overwritten with the real one even on failure. A
    // caller offering 4 for an 8-byte variable gets EFI_BUFFER_TOO_SMALL, 8 in *size and the
    // attributes, with data untouched.
    uint64_t offered = *size;
    *size = entry->data.size();
    if (offered < entry->data.size()) return EFI_BUFFER_TOO_SMALL;
    // Checked after the size, so a probe with a null buffer and size 0 learns the size instead of
    // being refused.
    if (data == nullptr && !entry->data.empty()) return EFI_INVALID_PARAMETER;
    if (!entry->data.empty()) std::memcpy(data, entry->data.data(), entry->data.size());
    return EFI_SUCCESS;
}

efi_status variable_store::put(const char16_t* name, const efi_guid* vendor, uint32_t attributes, uint64_t size,
                               const void* data) {
    if (name == nullptr || name[0] == 0 || vendor == nullptr || (size != 0 && data == nullptr))
        return EFI_INVALID_PARAMETER;
    // Runtime access needs boot-service access too.
    if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
        return EFI_INVALID_PARAMETER;
    // Attributes of 0 pass here because they mean deletion below.
    if (fw_.exited() && attributes != 0 && (attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0)
        return EFI_INVALID_PARAMETER;
    std::u16string key(name);
    if (size == 0 || attributes == 0) {
        for (auto it = variables_.begin(); it != variables_.end(); ++it) {
            if (it->name == key && efi_guid_equal(it->vendor, *vendor)) {
                variables_.erase(it);
                return EFI_SUCCESS;
            }
        }
        return EFI_NOT_FOUND;
    }
    // Size is nonzero here, so the check at the top has ruled out null data.
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    set(std::move(key), *vendor, std::vector<uint8_t>(bytes, bytes + size), attributes);
    return EFI_SUCCESS;
}

namespace {

efi_status GetVariable(const char16_t* name, const efi_guid* vendor, uint32_t* attributes, uint64_t* size,
                       void* data) {
    call_scope call(svc::GetVariable, name, vendor, attributes, size, data);
    // Noted before the run, as get replaces *size.
    if (size != nullptr) call.input(*size);
    return call.run(
        [&] {
            efi_status status = live().variables.get(name, vendor, attributes, size, data);
            // Both statuses imply a non-null size, since get refuses null first.
            if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) call.output(*size);
            return status;
        },
        [&](efi_status injected) {
            // Too small a buffer still learns the size of a variable that exists.
            if (injected != EFI_BUFFER_TOO_SMALL || name == nullptr || vendor == nullptr || size == nullptr) return;
            if (const variable* entry = live().variables.find(name, *vendor)) *size = entry->data.size();
        });
}

efi_status SetVariable(const char16_t* name, const efi_guid* vendor, uint32_t attributes, uint64_t size,
                       const void* data) {
    call_scope call(svc::SetVariable, name, vendor, attributes, size, data);
    // No handler for injected failures: the service has no output to fill in.
    return call.run([&] { return live().variables.put(name, vendor, attributes, size, data); });
}

}  // namespace

void install_variable_services(efi_runtime_services& runtime) {
    runtime.GetVariable = GetVariable;
    runtime.SetVariable = SetVariable;
}

}  // namespace sim
