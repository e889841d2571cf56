// EFI_SMBIOS_PROTOCOL: a test makes one, adds records and installs it:
//   sim::smbios_model& smbios = fw.make<sim::smbios_model>(fw);
//   smbios.add_record(sim::processor_record(0x000f0d11, "virt-7.2"));
//   smbios.install();
// Without one the firmware has no SMBIOS protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "include/efi.h"
#include "tests/sim/calls.h"

namespace sim {

namespace svc {
inline constexpr service SmbiosAdd{"Smbios.Add"};
inline constexpr service SmbiosUpdateString{"Smbios.UpdateString"};
inline constexpr service SmbiosRemove{"Smbios.Remove"};
inline constexpr service SmbiosGetNext{"Smbios.GetNext"};
}  // namespace svc

class smbios_model;

struct smbios_interface {
    efi_smbios_protocol protocol;
    smbios_model* owner;
};

// A type 4 record of the usual length (0x2a): the Processor ID word, the version string number
// (1 unless given) and the string set. Strings given as a list; the set ends with its empty string.
std::vector<uint8_t> processor_record(uint32_t processor_id, const std::vector<std::string>& strings,
                                      uint8_t version_number = 1);
std::vector<uint8_t> processor_record(uint32_t processor_id, const std::string& version);

class smbios_model {
  public:
    explicit smbios_model(firmware& fw);
    smbios_model(const smbios_model&) = delete;
    smbios_model& operator=(const smbios_model&) = delete;

    efi_smbios_protocol* protocol() { return &interface_.protocol; }
    efi_handle install();

    // Kept at an odd address in a block of exactly its bytes, as firmware records need not be
    // aligned; handles given in order from 1. Returns the record as GetNext hands it out.
    const uint8_t* add_record(const std::vector<uint8_t>& bytes);

    // Answered by every GetNext that finds a record, which is handed out all the same.
    efi_status answer = EFI_SUCCESS;

    // GetNext: the next record after the handle (0xfffe: from the first) of the type (NULL:
    // any); EFI_NOT_FOUND past the last.
    efi_status get_next(efi_smbios_handle* handle, const efi_smbios_type* type, efi_smbios_table_header** record,
                        efi_handle* producer);

  private:
    struct stored {
        efi_smbios_handle handle;
        std::unique_ptr<uint8_t[]> block;  // one byte of padding, then the record
    };
    firmware& fw_;
    smbios_interface interface_;
    std::vector<stored> records_;
};

}  // namespace sim
