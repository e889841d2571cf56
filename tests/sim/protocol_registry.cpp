/*
 * Keeps the simulated firmware's handles and answers the boot services that search them. A handle
 * is the address of a handle_record owned by the registry, and each record lists pairs of GUID and
 * interface pointer. record() checks a handle against those addresses, and the lookups by handle
 * build on it. The thunks at the end forward to the live firmware's registry and log what was
 * found on success; install_protocol_services puts them into the boot table.
 */
#include "tests/sim/protocol_registry.h"

#include "tests/sim/calls.h"
#include "tests/sim/firmware.h"
#include "tests/sim/services.h"

namespace sim {

protocol_registry::protocol_registry(firmware& fw) : fw_(fw) {}

efi_handle protocol_registry::new_handle(std::string label) {
    // Held through unique_ptr so that a record keeps its address while the vector grows; that
    // address is the handle callers hold.
    handles_.push_back(std::make_unique<handle_record>());
    handles_.back()->label = std::move(label);
    return handles_.back().get();
}

handle_record* protocol_registry::record(efi_handle handle) const {
    // Compares addresses without dereferencing the handle, so a stray or null handle just yields
    // nullptr.
    for (const auto& entry : handles_)
        if (entry.get() == handle) return entry.get();
    return nullptr;
}

efi_handle protocol_registry::add(efi_handle handle, const efi_guid& guid, void* interface) {
    if (handle == nullptr) handle = new_handle();
    handle_record* entry = record(handle);
    if (entry == nullptr) {
        // The caller gets its own handle back even though nothing was installed; the reported
        // problem is the sign of the failure.
        fw_.problem("protocol added to a handle the firmware never made");
        return handle;
    }
    // Replacing in place keeps one pair per GUID on a handle. handles_with relies on this to list
    // a handle once.
    for (auto& protocol : entry->protocols) {
        if (efi_guid_equal(protocol.first, guid)) {
            protocol.second = interface;
            return handle;
        }
    }
    entry->protocols.emplace_back(guid, interface);
    return handle;
}

void protocol_registry::remove(efi_handle handle, const efi_guid& guid) {
    handle_record* entry = record(handle);
    if (entry == nullptr) return;
    for (auto it = entry->protocols.begin(); it != entry->protocols.end(); ++it) {
        if (efi_guid_equal(it->first, guid)) {
            // The loop must end here, since erase invalidates the iterator. The handle itself
            // stays valid even when its last protocol goes.
            entry->protocols.erase(it);
            return;
        }
    }
}

bool protocol_registry::is_handle(efi_handle handle) const { return record(handle) != nullptr; }

// A null result does not tell an unknown handle from a missing protocol; callers that need the
// difference ask is_handle first.
void* protocol_registry::find(efi_handle handle, const efi_guid& guid) const {
    handle_record* entry = record(handle);
    if (entry == nullptr) return nullptr;
    for (const auto& protocol : entry->protocols)
        if (efi_guid_equal(protocol.first, guid)) return protocol.second;
    return nullptr;
}

std::vector<efi_handle> protocol_registry::handles_with(const efi_guid& guid) const {
    std::vector<efi_handle> result;
    for (const auto& entry : handles_)
        for (const auto& protocol : entry->protocols)
            if (efi_guid_equal(protocol.first, guid)) result.push_back(entry.get());
    return result;
}

efi_status protocol_registry::handle_protocol(efi_handle handle, const efi_guid* guid, void** interface) {
    if (guid == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
    // The output is already null here, so a failed lookup leaves no stale pointer. An unknown
    // handle and a missing protocol get different errors, unlike in find.
    handle_record* entry = record(handle);
    if (entry == nullptr) return EFI_INVALID_PARAMETER;
    for (const auto& protocol : entry->protocols) {
        if (efi_guid_equal(protocol.first, *guid)) {
            *interface = protocol.second;
            return EFI_SUCCESS;
        }
    }
    return EFI_UNSUPPORTED;
}

efi_status protocol_registry::locate_protocol(const efi_guid* guid, void* registration, void** interface) {
    if (guid == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
    if (registration != nullptr) {
        fw_.problem("LocateProtocol with a registration, which the simulator does not keep");
        return EFI_NOT_FOUND;
    }
    // The earliest handle made wins, whatever the order of installation: with the protocol on the
    // second and fourth handles, the second's interface is returned.
    std::vector<efi_handle> found = handles_with(*guid);
    if (found.empty()) return EFI_NOT_FOUND;
    *interface = find(found.front(), *guid);
    return EFI_SUCCESS;
}

efi_status protocol_registry::locate_handle_buffer(efi_locate_search_type type, const efi_guid* guid, void* key,
                                                   uint64_t* count, efi_handle** buffer) {
    (void)key;
    // Once both pointers are known to be good, count and buffer are cleared, so the later errors
    // leave 0 and null behind.
    if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
    *count = 0;
    *buffer = nullptr;
    std::vector<efi_handle> found;
    if (type == ByProtocol) {
        if (guid == nullptr) return EFI_INVALID_PARAMETER;
        found = handles_with(*guid);
    } else if (type == AllHandles) {
        // Includes handles that carry no protocol; guid is not looked at and may be null.
        for (const auto& entry : handles_) found.push_back(entry.get());
    } else {
        return EFI_UNSUPPORTED;
    }
    // Returning here means the pool is never asked for an empty array.
    if (found.empty()) return EFI_NOT_FOUND;
    // The array comes from the simulated pool because under UEFI the caller frees it with
    // FreePool. It is a copy, so handles made later do not appear in it.
    efi_handle* handles =
        static_cast<efi_handle*>(fw_.memory.firmware_pool(EfiBootServicesData, found.size() * sizeof(efi_handle)));
    for (size_t i = 0; i < found.size(); i++) handles[i] = found[i];
    *count = found.size();
    *buffer = handles;
    return EFI_SUCCESS;
}

namespace {

efi_status HandleProtocol(efi_handle handle, const efi_guid* guid, void** interface) {
    call_scope call(svc::HandleProtocol, handle, guid, interface);
    return call.run([&] {
        // The service signature has no context argument, so the registry is reached through
        // live().
        efi_status status = live().protocols.handle_protocol(handle, guid, interface);
        // Read only on success: after an error the interface pointer may itself be null.
        if (status == EFI_SUCCESS) call.output(as_argument(*interface));
        return status;
    });
}

efi_status LocateProtocol(const efi_guid* guid, void* registration, void** interface) {
    call_scope call(svc::LocateProtocol, guid, registration, interface);
    return call.run([&] {
        efi_status status = live().protocols.locate_protocol(guid, registration, interface);
        if (status == EFI_SUCCESS) call.output(as_argument(*interface));
        return status;
    });
}

efi_status LocateHandleBuffer(efi_locate_search_type type, const efi_guid* guid, void* key, uint64_t* count,
                              efi_handle** buffer) {
    call_scope call(svc::LocateHandleBuffer, type, guid, key, count, buffer);
    return call.run([&] {
        efi_status status = live().protocols.locate_handle_buffer(type, guid, key, count, buffer);
        // The count is logged first, then the address of the array.
        if (status == EFI_SUCCESS) call.output(*count).output(as_argument(*buffer));
        return status;
    });
}

}  // namespace

void install_protocol_services(efi_boot_services& boot) {
    boot.HandleProtocol = HandleProtocol;
    boot.LocateProtocol = LocateProtocol;
    boot.LocateHandleBuffer = LocateHandleBuffer;
}

}  // namespace sim
