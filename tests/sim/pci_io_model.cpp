/*
 * Simulates PCI functions behind EFI_PCI_IO_PROTOCOL. install_pci_function fills in a function's
 * configuration bytes, points its protocol table at the thunks here and registers it on a new
 * handle. The PCI I/O thunks get from the protocol pointer back to the pci_function and work on
 * its config array. DisconnectController receives a handle instead, so it looks the function up in
 * the live firmware's registry. The thunks open a call_scope with their arguments and do their
 * work inside call.run.
 */
#include "tests/sim/pci_io_model.h"

#include <cstring>

#include "tests/sim/firmware.h"

namespace sim {
namespace {

// The cast relies on protocol being the first member of pci_function, so that both share one
// address.
pci_function& function_of(efi_pci_io_protocol* self) { return *reinterpret_cast<pci_function*>(self); }

uint64_t width_bytes(efi_pci_io_protocol_width width) {
    switch (width) {
        case EfiPciIoWidthUint8: return 1;
        case EfiPciIoWidthUint16: return 2;
        case EfiPciIoWidthUint32: return 4;
        default: return 0;
    }
}

// The access's byte count, or 0 when it is refused.
uint64_t access_bytes(efi_pci_io_protocol_width width, uint32_t offset, uint64_t count) {
    uint64_t size = width_bytes(width);
    // Offsets must be multiples of the width: a Uint32 access at 0x06 is refused. The limit on
    // count also keeps size * count at 1024 or less, so the sum below cannot wrap.
    if (size == 0 || count == 0 || count > 256 || offset % size != 0) return 0;
    // One Uint32 at 0xfc ends at 256 and passes; two would end at 260 and are refused.
    if (offset + size * count > 256) return 0;
    return size * count;
}

// Little-endian value of the first element, for the call record: bytes 34 12 with size 2 give
// 0x1234. Later elements of a longer access are left out.
uint64_t first_value(const uint8_t* bytes, uint64_t size) {
    uint64_t value = 0;
    for (uint64_t i = 0; i < size && i < 8; i++) value |= uint64_t(bytes[i]) << (8 * i);
    return value;
}

efi_status PciRead(efi_pci_io_protocol* self, efi_pci_io_protocol_width width, uint32_t offset, uint64_t count,
                   void* buffer) {
    call_scope call(svc::PciRead, self, width, offset, count, buffer);
    return call.run([&] {
        uint64_t bytes = access_bytes(width, offset, count);
        if (bytes == 0 || buffer == nullptr) return EFI_UNSUPPORTED;
        // Compared with the start of the access, so a longer read that merely covers the offset
        // still succeeds. The default no_offset cannot match, since access_bytes has already
        // refused it.
        if (offset == function_of(self).failing_read_offset) return EFI_DEVICE_ERROR;
        std::memcpy(buffer, function_of(self).config + offset, bytes);
        call.output(first_value(static_cast<uint8_t*>(buffer), width_bytes(width)));
        return EFI_SUCCESS;
    });
}

efi_status PciWrite(efi_pci_io_protocol* self, efi_pci_io_protocol_width width, uint32_t offset, uint64_t count,
                    void* buffer) {
    // The value written is an input: it is seen even when the write is failed.
    uint64_t bytes = access_bytes(width, offset, count);
    call_scope call(svc::PciWrite, self, width, offset, count, buffer);
    if (bytes != 0 && buffer != nullptr) call.input(first_value(static_cast<uint8_t*>(buffer), width_bytes(width)));
    return call.run([&] {
        if (bytes == 0 || buffer == nullptr) return EFI_UNSUPPORTED;
        // Answered before the copy, so a failed write leaves config as it was.
        if (function_of(self).write_failure != EFI_SUCCESS) return function_of(self).write_failure;
        std::memcpy(function_of(self).config + offset, buffer, bytes);
        return EFI_SUCCESS;
    });
}

efi_status GetLocation(efi_pci_io_protocol* self, uint64_t* segment, uint64_t* bus, uint64_t* device,
                       uint64_t* function) {
    call_scope call(svc::PciGetLocation, self, segment, bus, device, function);
    return call.run([&] {
        if (!segment || !bus || !device || !function) return EFI_INVALID_PARAMETER;
        pci_function& f = function_of(self);
        if (f.location_failure != EFI_SUCCESS) return f.location_failure;
        *segment = f.segment;
        *bus = f.bus;
        *device = f.device;
        *function = f.function;
        call.output(f.segment).output(f.bus).output(f.device).output(f.function);
        return EFI_SUCCESS;
    });
}

efi_status DisconnectController(efi_handle controller, efi_handle driver, efi_handle child) {
    call_scope call(svc::DisconnectController, controller, driver, child);
    return call.run([&] {
        firmware& fw = live();
        // An unknown handle is an invalid parameter; a known handle without PCI I/O is
        // EFI_NOT_FOUND.
        if (!fw.protocols.is_handle(controller)) return EFI_INVALID_PARAMETER;
        void* interface = fw.protocols.find(controller, EFI_PCI_IO_PROTOCOL_GUID);
        if (interface == nullptr) return EFI_NOT_FOUND;
        // Only disconnecting the whole controller is modelled; a narrower request is reported and
        // not counted.
        if (driver != nullptr || child != nullptr) {
            fw.problem("DisconnectController of a PCI function for one driver or child only");
            return EFI_INVALID_PARAMETER;
        }
        function_of(static_cast<efi_pci_io_protocol*>(interface)).disconnects++;
        return EFI_SUCCESS;
    });
}

}  // namespace

void pci_function::set_word(uint32_t offset, uint16_t value) {
    // Low byte first, as word() reads it back. Two bytes are written, so offset may be at most
    // 0xfe.
    config[offset] = uint8_t(value);
    config[offset + 1] = uint8_t(value >> 8);
}

pci_function& install_pci_function(firmware& fw, uint64_t bus, uint16_t class_word, uint16_t command) {
    pci_function& f = fw.make<pci_function>();
    f.bus = bus;
    f.set_word(0x0a, class_word);
    f.set_word(0x04, command);
    f.protocol.Pci.Read = PciRead;
    f.protocol.Pci.Write = PciWrite;
    f.protocol.GetLocation = GetLocation;
    // The null handle makes the registry create a new one, so two functions on the same bus stay
    // distinct even though both report device 0 until a test changes that.
    f.handle = fw.protocols.add(nullptr, EFI_PCI_IO_PROTOCOL_GUID, &f.protocol);
    fw.boot_services().DisconnectController = DisconnectController;
    return f;
}

}  // namespace sim
