// Handles and the protocol interfaces installed on them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "include/efi.h"

namespace sim {

class firmware;

struct handle_record {
    std::string label;
    std::vector<std::pair<efi_guid, void*>> protocols;
};

class protocol_registry {
  public:
    explicit protocol_registry(firmware& fw);

    efi_handle new_handle(std::string label = "");
    // Installs (or replaces) the interface on the handle; a null handle gets a new one.
    // Returns the handle. This is how a test adds a protocol: one call.
    efi_handle add(efi_handle handle, const efi_guid& guid, void* interface);
    void remove(efi_handle handle, const efi_guid& guid);
    bool is_handle(efi_handle handle) const;
    void* find(efi_handle handle, const efi_guid& guid) const;
    // Handles that carry the protocol, in the order they were made.
    std::vector<efi_handle> handles_with(const efi_guid& guid) const;

    // Behaviours.
    efi_status handle_protocol(efi_handle handle, const efi_guid* guid, void** interface);
    efi_status locate_protocol(const efi_guid* guid, void* registration, void** interface);
    efi_status locate_handle_buffer(efi_locate_search_type type, const efi_guid* guid, void* key,
                                    uint64_t* count, efi_handle** buffer);

  private:
    handle_record* record(efi_handle handle) const;

    firmware& fw_;
    std::vector<std::unique_ptr<handle_record>> handles_;
};

}  // namespace sim
