/*
 * Builds processor records as raw SMBIOS bytes and serves added records through the SMBIOS
 * protocol's GetNext. The thunk records the call, finds the model behind the protocol pointer and
 * lets get_next walk the records in the order they were added. The caller's handle is the walk's
 * whole position; the model keeps no cursor.
 */
#include "tests/sim/smbios_model.h"

#include <cstring>

#include "tests/sim/firmware.h"

namespace sim {

namespace {

efi_status GetNext(efi_smbios_protocol* self, efi_smbios_handle* handle, efi_smbios_type* type,
                   efi_smbios_table_header** record, efi_handle* producer);

}  // namespace

std::vector<uint8_t> processor_record(uint32_t processor_id, const std::vector<std::string>& strings,
                                      uint8_t version_number) {
    std::vector<uint8_t> bytes(0x2a, 0);
    bytes[0] = 4;
    bytes[1] = 0x2a;
    bytes[2] = 0x00;
    bytes[3] = 0x04;
    // Lowest byte first: 0x000906ea is stored as ea 06 09 00. The four bytes after it stay zero.
    for (int i = 0; i < 4; i++) bytes[0x08 + i] = uint8_t(processor_id >> (8 * i));
    bytes[0x10] = version_number;
    for (const std::string& text : strings) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    }
    // The string area ends with an empty string, so a record without strings still needs two zero
    // bytes.
    if (strings.empty()) bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

std::vector<uint8_t> processor_record(uint32_t processor_id, const std::string& version) {
    // String numbers count from 1, so 2 selects version, behind the manufacturer.
    return processor_record(processor_id, std::vector<std::string>{"Manufacturer", version}, 2);
}

smbios_model::smbios_model(firmware& fw) : fw_(fw), interface_{{}, this} {
    fill_unsupported<svc::SmbiosAdd>(interface_.protocol.Add);
    fill_unsupported<svc::SmbiosUpdateString>(interface_.protocol.UpdateString);
    fill_unsupported<svc::SmbiosRemove>(interface_.protocol.Remove);
    interface_.protocol.GetNext = GetNext;
    interface_.protocol.MajorVersion = 3;
    interface_.protocol.MinorVersion = 0;
}

efi_handle smbios_model::install() {
    return fw_.protocols.add(fw_.protocols.new_handle("smbios"), EFI_SMBIOS_PROTOCOL_GUID, protocol());
}

const uint8_t* smbios_model::add_record(const std::vector<uint8_t>& bytes) {
    // The spare byte in front puts the record at an odd address, so readers can't rely on
    // alignment. Handles run 1, 2, 3 by position, whatever handle the record's own bytes hold. The
    // block is on the heap, so the returned pointer survives later additions.
    stored entry{efi_smbios_handle(records_.size() + 1), std::make_unique<uint8_t[]>(bytes.size() + 1)};
    std::memcpy(entry.block.get() + 1, bytes.data(), bytes.size());
    records_.push_back(std::move(entry));
    return records_.back().block.get() + 1;
}

efi_status smbios_model::get_next(efi_smbios_handle* handle, const efi_smbios_type* type,
                                  efi_smbios_table_header** record, efi_handle* producer) {
    if (handle == nullptr || record == nullptr) return EFI_INVALID_PARAMETER;
    size_t start = 0;
    // The reserved handle starts at the first record; any other resumes just past its own. With
    // types 1, 4, 4 added, a walk for type 4 yields handles 2 and 3, then EFI_NOT_FOUND with the
    // handle reset to reserved.
    if (*handle != EFI_SMBIOS_HANDLE_PI_RESERVED) {
        while (start < records_.size() && records_[start].handle != *handle) start++;
        if (start == records_.size()) return EFI_NOT_FOUND;
        start++;
    }
    for (size_t i = start; i < records_.size(); i++) {
        uint8_t* bytes = records_[i].block.get() + 1;
        if (type != nullptr && bytes[0] != *type) continue;
        *handle = records_[i].handle;
        *record = reinterpret_cast<efi_smbios_table_header*>(bytes);
        if (producer != nullptr) *producer = nullptr;
        // The outputs are already filled here, so even an error answer moves the caller's handle
        // on.
        return answer;
    }
    *handle = EFI_SMBIOS_HANDLE_PI_RESERVED;
    return EFI_NOT_FOUND;
}

namespace {

efi_status GetNext(efi_smbios_protocol* self, efi_smbios_handle* handle, efi_smbios_type* type,
                   efi_smbios_table_header** record, efi_handle* producer) {
    call_scope call(svc::SmbiosGetNext, self, handle, type, record, producer);
    // Recorded now because get_next replaces the handle.
    if (handle != nullptr) call.input(*handle);
    if (type != nullptr) call.input(*type);
    return call.run([&] {
        if (self == nullptr) {
            live().problem("Smbios.GetNext called with a NULL protocol");
            return EFI_INVALID_PARAMETER;
        }
        efi_status status = reinterpret_cast<smbios_interface*>(self)->owner->get_next(handle, type, record, producer);
        if (status == EFI_SUCCESS) call.output(*handle);
        return status;
    });
}

}  // namespace

}  // namespace sim
