/*
 * Serves one in-memory file through the LoadFile2 protocol. The thunk records the call, finds the
 * model through the owner pointer stored behind the protocol, and leaves the decision to
 * load_file. A caller normally asks twice: first without a buffer to learn the size, then with one
 * large enough to receive the bytes.
 */
#include "tests/sim/load_file2_model.h"

#include <cstring>

#include "tests/sim/firmware.h"

namespace sim {

namespace {

efi_status LoadFile(efi_load_file2_protocol* self, efi_device_path_protocol* file_path, uint8_t boot_policy,
                    uint64_t* buffer_size, void* buffer) {
    call_scope call(svc::LoadFile2, self, file_path, boot_policy, buffer_size, buffer);
    // Recorded before the call runs, because load_file overwrites the caller's size.
    if (buffer_size != nullptr) call.input(*buffer_size);
    load_file2_model* owner = reinterpret_cast<load_file2_interface*>(self)->owner;
    // The needed size comes with EFI_BUFFER_TOO_SMALL, injected or not.
    return call.run(
        [&] {
            efi_status status = owner->load_file(file_path, boot_policy, buffer_size, buffer);
            if (status == EFI_SUCCESS) call.output(*buffer_size);
            return status;
        },
        [&](efi_status status) {
            if (status == EFI_BUFFER_TOO_SMALL && buffer_size != nullptr) *buffer_size = owner->bytes.size();
        });
}

}  // namespace

device_path_bytes initrd_media_path_bytes() {
    const std::vector<uint8_t> guid = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                       0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
    return make_device_path({path_node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, guid)});
}

// The interface stores this model's own address, so the model must stay where it was built.
load_file2_model::load_file2_model(firmware& fw, std::vector<uint8_t> file)
    : bytes(std::move(file)), fw_(fw), interface_{{LoadFile}, this} {}

efi_handle load_file2_model::install(device_path_bytes path) {
    efi_handle handle = fw_.protocols.add(fw_.protocols.new_handle("load file2"), EFI_LOAD_FILE2_PROTOCOL_GUID,
                                          protocol());
    attach_device_path(fw_, handle, std::move(path));
    return handle;
}

efi_status load_file2_model::load_file(efi_device_path_protocol* file_path, uint8_t boot_policy,
                                       uint64_t* buffer_size, void* buffer) {
    if (file_path == nullptr || buffer_size == nullptr) return EFI_INVALID_PARAMETER;
    // The second protocol serves no boot options: only FALSE is defined for it.
    if (boot_policy != 0) return EFI_UNSUPPORTED;
    // A missing buffer is refused whatever size is claimed, even for an empty file. For a
    // 5000-byte file, a 4096-byte buffer gets 5000 back and no data.
    if (buffer == nullptr || *buffer_size < bytes.size()) {
        *buffer_size = bytes.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    // The copy always has the file's real length; reported_size changes only the number returned.
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    *buffer_size = reported_size.value_or(bytes.size());
    return EFI_SUCCESS;
}

}  // namespace sim
