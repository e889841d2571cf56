// A device that serves one file through EFI_LOAD_FILE2_PROTOCOL, on a device path of its own:
// the firmware's initial RAM disk on the vendor media path, for instance.
//   auto& disk = fw.make<sim::load_file2_model>(fw, bytes);
//   disk.install(sim::initrd_media_path_bytes());
// LoadFile answers EFI_BUFFER_TOO_SMALL and the file's size without a buffer or with too
// small a one, else copies the file and reports its size. reported_size, when set, is the size
// a successful load reports instead.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "include/efi.h"
#include "tests/sim/calls.h"
#include "tests/sim/device_path_model.h"

namespace sim {

class firmware;

namespace svc {
inline constexpr service LoadFile2{"LoadFile2.LoadFile"};
}  // namespace svc

// The bytes of the vendor media path the initial RAM disk is served on.
device_path_bytes initrd_media_path_bytes();

class load_file2_model;

// What the caller sees; the owner lets the thunk find its model from `self`.
struct load_file2_interface {
    efi_load_file2_protocol protocol;  // first: the protocol pointer is the interface
    load_file2_model* owner;
};

class load_file2_model {
  public:
    load_file2_model(firmware& fw, std::vector<uint8_t> bytes);
    load_file2_model(const load_file2_model&) = delete;
    load_file2_model& operator=(const load_file2_model&) = delete;

    // Puts the protocol and the path on a handle of its own and returns it.
    efi_handle install(device_path_bytes path);
    efi_load_file2_protocol* protocol() { return &interface_.protocol; }

    std::vector<uint8_t> bytes;
    std::optional<uint64_t> reported_size;

    // Behaviour.
    efi_status load_file(efi_device_path_protocol* file_path, uint8_t boot_policy, uint64_t* buffer_size,
                         void* buffer);

  private:
    firmware& fw_;
    load_file2_interface interface_;
};

}  // namespace sim
