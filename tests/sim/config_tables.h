// The configuration tables of the system table.
#pragma once

#include <memory>
#include <vector>

#include "include/efi.h"

namespace sim {

class firmware;

class config_tables {
  public:
    explicit config_tables(firmware& fw);

    // Set-up and inspection; no calls recorded.
    void install(const efi_guid& guid, void* table) { change(&guid, table); }
    void* find(const efi_guid& guid) const;
    const std::vector<efi_configuration_table>& entries() const { return entries_; }

    // InstallConfigurationTable: add, replace, or remove with NULL. The array that the
    // system table points at is made anew on every change, as when the firmware grows it,
    // so a caller that keeps an old pointer reads freed memory.
    efi_status change(const efi_guid* guid, void* table);
    // Points the system table at the current entries.
    void publish();

  private:
    firmware& fw_;
    std::vector<efi_configuration_table> entries_;
    std::unique_ptr<efi_configuration_table[]> published_;
};

}  // namespace sim
