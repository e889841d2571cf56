/*
 * Keeps the configuration tables as a vector of GUID and pointer pairs and shows callers a
 * separate heap copy through the system table. The InstallConfigurationTable thunk records the
 * call, and run() then reaches change() unless a failure is injected. A successful change edits
 * the vector, publishes a new copy and changes the memory map key; a refused one returns before
 * any of this.
 */
#include "tests/sim/config_tables.h"

#include <cstring>

#include "tests/sim/calls.h"
#include "tests/sim/firmware.h"
#include "tests/sim/services.h"

namespace sim {

config_tables::config_tables(firmware& fw) : fw_(fw) {}

void* config_tables::find(const efi_guid& guid) const {
    for (const efi_configuration_table& entry : entries_)
        if (efi_guid_equal(entry.VendorGuid, guid)) return entry.VendorTable;
    return nullptr;
}

efi_status config_tables::change(const efi_guid* guid, void* table) {
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    auto it = entries_.begin();
    while (it != entries_.end() && !efi_guid_equal(it->VendorGuid, *guid)) ++it;
    // A GUID has at most one entry: a match is replaced in place or erased, and only an unknown
    // GUID is appended.
    if (it != entries_.end()) {
        if (table != nullptr)
            it->VendorTable = table;
        else
            entries_.erase(it);
    } else {
        if (table == nullptr) return EFI_NOT_FOUND;
        entries_.push_back({*guid, table});
    }
    publish();
    fw_.memory.change_map_key();
    return EFI_SUCCESS;
}

void config_tables::publish() {
    efi_system_table* system_table = fw_.system_table();
    // The extra element is zeroed and not counted, so with no entries the system table still gets
    // a non-null pointer and a count of 0.
    auto fresh = std::make_unique<efi_configuration_table[]>(entries_.size() + 1);
    for (size_t i = 0; i < entries_.size(); i++) fresh[i] = entries_[i];
    published_ = std::move(fresh);
    system_table->ConfigurationTable = published_.get();
    system_table->NumberOfTableEntries = entries_.size();
}

namespace {

efi_status InstallConfigurationTable(const efi_guid* guid, void* table) {
    call_scope call(svc::InstallConfigurationTable, guid, table);
    // The GUID itself, as two words, since the caller's copy may be gone when a test looks.
    if (guid != nullptr) {
        uint64_t words[2];
        std::memcpy(words, guid, sizeof words);
        call.input(words[0]).input(words[1]);
    }
    return call.run([&] { return live().tables.change(guid, table); });
}

}  // namespace

void install_table_services(efi_boot_services& boot) { boot.InstallConfigurationTable = InstallConfigurationTable; }

}  // namespace sim
