// EFI_MEMORY_ATTRIBUTE_PROTOCOL: GetMemoryAttributes answers one attribute word for any
// range; Set and Clear change it and are recorded like every service. A length of 0 is
// refused with EFI_INVALID_PARAMETER by all three, as UEFI has it.
#pragma once

#include <cstdint>

#include "include/efi.h"
#include "tests/sim/calls.h"

namespace sim {
class firmware;

namespace svc {
inline constexpr service GetMemoryAttributes{"MemoryAttribute.GetMemoryAttributes"};
inline constexpr service SetMemoryAttributes{"MemoryAttribute.SetMemoryAttributes"};
inline constexpr service ClearMemoryAttributes{"MemoryAttribute.ClearMemoryAttributes"};
}  // namespace svc

struct memory_attribute_device {
    efi_memory_attribute_protocol protocol;  // first: the protocol pointer is the device
    uint64_t attributes = 0;                 // what GetMemoryAttributes reports
};

memory_attribute_device& install_memory_attributes(firmware& fw, uint64_t attributes);

}  // namespace sim
