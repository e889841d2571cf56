// EFI_RNG_PROTOCOL: a test makes one, shapes its answers and installs it:
//   sim::rng_model& rng = fw.make<sim::rng_model>(fw);
//   rng.install();
// Without one the firmware has no random-number protocol, as the default QEMU machine.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "include/efi.h"
#include "tests/sim/calls.h"

namespace sim {

namespace svc {
inline constexpr service RngGetInfo{"Rng.GetInfo"};
inline constexpr service GetRNG{"Rng.GetRNG"};
}  // namespace svc

class rng_model;

// What the caller sees as the protocol; the owner lets a thunk find its model from `self`.
struct rng_interface {
    efi_rng_protocol protocol;
    rng_model* owner;
};

class rng_model {
  public:
    explicit rng_model(firmware& fw);
    rng_model(const rng_model&) = delete;
    rng_model& operator=(const rng_model&) = delete;

    efi_rng_protocol* protocol() { return &interface_.protocol; }
    // Puts the protocol on a new handle and returns the handle.
    efi_handle install();

    // GetInfo's list; the first is the default that a NULL algorithm selects. Raw only, as
    // virtio-rng offers it.
    std::vector<efi_guid> algorithms{EFI_RNG_ALGORITHM_RAW};
    // Bytes that GetRNG hands out first, in order; after them a byte counter from 0 goes on.
    void queue_bytes(const std::vector<uint8_t>& bytes);
    // Answered by every GetRNG that is performed; an error answer first writes
    // bytes_on_failure bytes, as a firmware that gives up halfway.
    efi_status answer = EFI_SUCCESS;
    uint64_t bytes_on_failure = 0;
    // A success that writes no byte, as a firmware that answers without drawing.
    bool silent_success = false;

    // Behaviours.
    efi_status get_info(uint64_t* size, efi_guid* list);
    efi_status get_rng(const efi_guid* algorithm, uint64_t length, uint8_t* value);

  private:
    uint8_t next_byte();

    firmware& fw_;
    rng_interface interface_;
    std::deque<uint8_t> queued_;
    uint8_t counter_ = 0;
};

}  // namespace sim
