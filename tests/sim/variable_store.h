// Firmware variables: name and vendor GUID to attributes and bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/efi.h"

namespace sim {

class firmware;

// Name and vendor together are the key; set keeps at most one entry for each pair.
struct variable {
    std::u16string name;
    efi_guid vendor;
    uint32_t attributes;
    std::vector<uint8_t> data;
};

class variable_store {
  public:
    // Runtime access keeps a variable set by default visible to get after the exit.
    static constexpr uint32_t default_attributes =
        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

    explicit variable_store(firmware& fw);

    // Set-up and inspection; no calls recorded.
    void set(std::u16string name, const efi_guid& vendor, std::vector<uint8_t> data,
             uint32_t attributes = default_attributes);
    // Null when absent. The pointer goes into the vector, so adding or deleting a variable can
    // invalidate it.
    const variable* find(std::u16string_view name, const efi_guid& vendor) const;
    const std::vector<variable>& all() const { return variables_; }

    // Behaviours.
    efi_status get(const char16_t* name, const efi_guid* vendor, uint32_t* attributes, uint64_t* size, void* data);
    efi_status put(const char16_t* name, const efi_guid* vendor, uint32_t attributes, uint64_t size,
                   const void* data);

  private:
    variable* lookup(std::u16string_view name, const efi_guid& vendor);

    // Held by reference, so the firmware must outlive the store's use.
    firmware& fw_;
    std::vector<variable> variables_;
};

}  // namespace sim
