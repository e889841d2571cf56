/*
 * Fakes UEFI's memory attribute protocol for a test, with one device object that holds both the
 * protocol table and the attribute word. Each entry opens a call_scope on its arguments and does
 * its work inside run, and a query finds its device through the protocol pointer it was called on.
 */
#include "tests/sim/memory_attribute_model.h"

#include "tests/sim/firmware.h"

namespace sim {
namespace {

memory_attribute_device& device_of(efi_memory_attribute_protocol* self) {
    // Holds only for a pointer to the protocol member of a memory_attribute_device; with a copied
    // protocol table this would read past the copy.
    return *reinterpret_cast<memory_attribute_device*>(self);
}

efi_status GetMemoryAttributes(efi_memory_attribute_protocol* self, efi_physical_address base, uint64_t length,
                               uint64_t* attributes) {
    call_scope call(svc::GetMemoryAttributes, self, base, length, attributes);
    return call.run([&] {
        if (length == 0) return EFI_INVALID_PARAMETER;
        *attributes = device_of(self).attributes;
        call.output(*attributes);
        return EFI_SUCCESS;
    });
}

efi_status SetMemoryAttributes(efi_memory_attribute_protocol* self, efi_physical_address base, uint64_t length,
                               uint64_t attributes) {
    call_scope call(svc::SetMemoryAttributes, self, base, length, attributes);
    return call.run([&] { return length == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS; });
}

efi_status ClearMemoryAttributes(efi_memory_attribute_protocol* self, efi_physical_address base, uint64_t length,
                                 uint64_t attributes) {
    call_scope call(svc::ClearMemoryAttributes, self, base, length, attributes);
    return call.run([&] { return length == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS; });
}

}  // namespace

memory_attribute_device& install_memory_attributes(firmware& fw, uint64_t attributes) {
    // The returned reference stays linked to the installed protocol: a test that writes attributes
    // through it changes what the next query reports.
    memory_attribute_device& device = fw.make<memory_attribute_device>();
    device.attributes = attributes;
    device.protocol.GetMemoryAttributes = GetMemoryAttributes;
    device.protocol.SetMemoryAttributes = SetMemoryAttributes;
    device.protocol.ClearMemoryAttributes = ClearMemoryAttributes;
    fw.protocols.add(nullptr, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &device.protocol);
    return device;
}

}  // namespace sim
