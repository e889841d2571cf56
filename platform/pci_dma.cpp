/*
 * Stops DMA through PCI bridges in two passes over one buffer of PCI I/O handles. The first pass
 * disconnects drivers from devices off bus 0, and the second clears the bus-master bit in
 * PCI-to-PCI bridges. Both look the protocol up again for each handle and skip a handle they
 * cannot read, so one failing device does not hold up the others. Boot services must still exist,
 * and failures reach the log at most, not the caller.
 */
#include "platform/pci_dma.h"

#include "console/console.h"
#include "include/efi.h"
#include "include/message_levels.h"
#include "include/system_table.h"

namespace {

constexpr uint32_t command_offset = 0x04;
// A 16-bit read here yields the subclass in the low byte and the base class in the high byte:
// bytes 04 06 read as 0x0604. The programming interface byte at 0x09 stays out of the comparison.
constexpr uint32_t class_offset = 0x0a;
constexpr uint16_t command_bus_master = 0x0004;
constexpr uint16_t class_vga_display = 0x0300;
constexpr uint16_t class_pci_to_pci_bridge = 0x0604;

// A handle whose lookup succeeds without an interface has nothing to call through.
efi_pci_io_protocol* pci_io_of(efi_boot_services* services, efi_handle handle) {
    void* interface = nullptr;
    if (services->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface) != EFI_SUCCESS) return nullptr;
    return static_cast<efi_pci_io_protocol*>(interface);
}

efi_status read_config_word(efi_pci_io_protocol* pci, uint32_t offset, uint16_t* value) {
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value);
}

void disconnect_if_off_bus_0(efi_boot_services* services, efi_handle handle) {
    efi_pci_io_protocol* pci = pci_io_of(services, handle);
    if (pci == nullptr) return;
    uint64_t segment = 0, bus = 0, device = 0, function = 0;
    // The segment is not considered, so devices on bus 0 of every segment keep their drivers.
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0) return;
    uint16_t class_word = 0;
    // The console may be on it.
    if (read_config_word(pci, class_offset, &class_word) != EFI_SUCCESS || class_word == class_vga_display) return;
    // Null driver and child handles disconnect every driver from the controller; a refusal is
    // ignored and the pass goes on.
    services->DisconnectController(handle, nullptr, nullptr);
}

// A bridge with bus mastering off does not forward memory requests from the devices behind it.
void clear_bridge_bus_master(efi_boot_services* services, efi_handle handle) {
    efi_pci_io_protocol* pci = pci_io_of(services, handle);
    if (pci == nullptr) return;
    uint16_t class_word = 0;
    if (read_config_word(pci, class_offset, &class_word) != EFI_SUCCESS || class_word != class_pci_to_pci_bridge)
        return;
    uint16_t command = 0;
    if (read_config_word(pci, command_offset, &command) != EFI_SUCCESS) return;
    if ((command & command_bus_master) == 0) return;
    // The other command bits go back as read: 0x0107 becomes 0x0103, leaving I/O and memory
    // decoding on.
    command = uint16_t(command & ~command_bus_master);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, command_offset, 1, &command) != EFI_SUCCESS)
        efi_log(message_level_error "ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

void efi_stop_pci_dma() {
    efi_boot_services* services = firmware_system_table->BootServices;
    uint64_t count = 0;
    // Starts null so that the early exits can tell whether there is a buffer to free.
    efi_handle* handles = nullptr;
    efi_status status =
        services->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles);
    if (status != EFI_SUCCESS) {
        efi_log(message_level_error "ERROR: Failed to locate PCI I/O handles\n");
        if (handles != nullptr) services->FreePool(handles);
        return;
    }
    if (count == 0) {
        if (handles != nullptr) services->FreePool(handles);
        return;
    }

    // Drivers first, so that none turns bus mastering on again behind the bridges.
    for (uint64_t i = 0; i < count; i++) disconnect_if_off_bus_0(services, handles[i]);
    for (uint64_t i = 0; i < count; i++) clear_bridge_bus_master(services, handles[i]);
    services->FreePool(handles);
}
