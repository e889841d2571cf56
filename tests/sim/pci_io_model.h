// EFI_PCI_IO_PROTOCOL on PCI functions, each with its own 256-byte configuration space, and
// DisconnectController, which marks a function's drivers disconnected. Configuration
// accesses take widths Uint8/16/32 and a count; anything else, or a range past the space,
// is refused with EFI_UNSUPPORTED. Reads and writes are recorded with their value.
#pragma once

#include <cstdint>

#include "include/efi.h"
#include "tests/sim/calls.h"

namespace sim {
class firmware;

namespace svc {
inline constexpr service PciGetLocation{"PciIo.GetLocation"};
inline constexpr service PciRead{"PciIo.Pci.Read"};
inline constexpr service PciWrite{"PciIo.Pci.Write"};
}  // namespace svc

struct pci_function {
    efi_pci_io_protocol protocol;  // first: the protocol pointer is the function
    efi_handle handle = nullptr;
    uint64_t segment = 0;
    uint64_t bus = 0;
    uint64_t device = 0;
    uint64_t function = 0;
    uint8_t config[256] = {};
    // DisconnectController(handle, NULL, NULL) calls on this function's handle.
    int disconnects = 0;
    // Failures of this function alone, answered without performing the call.
    efi_status location_failure = EFI_SUCCESS;
    static constexpr uint32_t no_offset = 0xffffffff;
    uint32_t failing_read_offset = no_offset;
    efi_status write_failure = EFI_SUCCESS;

    uint16_t word(uint32_t offset) const { return uint16_t(config[offset] | config[offset + 1] << 8); }
    void set_word(uint32_t offset, uint16_t value);
    uint16_t command() const { return word(0x04); }
    uint16_t class_word() const { return word(0x0a); }
};

// A function at segment 0, the bus given, with the class word and Command register given,
// on a handle of its own. Installs DisconnectController's behaviour on first use.
pci_function& install_pci_function(firmware& fw, uint64_t bus, uint16_t class_word, uint16_t command);

}  // namespace sim
