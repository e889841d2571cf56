// Measuring firmware: EFI_TCG2_PROTOCOL of a TPM and EFI_CC_MEASUREMENT_PROTOCOL of a
// confidential-computing guest. Each keeps the events it measured, and every call goes
// through the call record, so a test can fail any of them.
//   auto& tpm = fw.make<sim::tcg2_model>(fw);
//   tpm.install();
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "include/efi.h"
#include "tests/sim/calls.h"

namespace sim {

class firmware;

namespace svc {
inline constexpr service Tcg2GetCapability{"TCG2.GetCapability"};
inline constexpr service Tcg2GetEventLog{"TCG2.GetEventLog"};
inline constexpr service Tcg2HashLogExtendEvent{"TCG2.HashLogExtendEvent"};
inline constexpr service Tcg2SubmitCommand{"TCG2.SubmitCommand"};
inline constexpr service Tcg2GetActivePcrBanks{"TCG2.GetActivePcrBanks"};
inline constexpr service Tcg2SetActivePcrBanks{"TCG2.SetActivePcrBanks"};
inline constexpr service Tcg2GetResultOfSetActivePcrBanks{"TCG2.GetResultOfSetActivePcrBanks"};
inline constexpr service CcGetCapability{"CC.GetCapability"};
inline constexpr service CcGetEventLog{"CC.GetEventLog"};
inline constexpr service CcHashLogExtendEvent{"CC.HashLogExtendEvent"};
inline constexpr service CcMapPcrToMrIndex{"CC.MapPcrToMrIndex"};
}  // namespace svc

// One HashLogExtendEvent that was carried out.
struct measured_event {
    uint64_t flags = 0;
    uint64_t data_address = 0;
    uint64_t data_length = 0;
    std::vector<uint8_t> data;    // the bytes hashed, when the model reads them
    std::vector<uint8_t> record;  // the event record as handed over, its Size bytes
    uint32_t register_index = 0;  // PCRIndex, or MrIndex for the CC protocol
    uint32_t event_type = 0;
};

// What GetEventLog answers for a format the protocol supports.
struct event_log_answer {
    efi_physical_address location = 0;
    efi_physical_address last_entry = 0;
    bool truncated = false;
};

class tcg2_model {
  public:
    explicit tcg2_model(firmware& fw);
    ~tcg2_model();
    tcg2_model(const tcg2_model&) = delete;
    tcg2_model& operator=(const tcg2_model&) = delete;

    efi_tcg2_protocol protocol{};
    // Puts the protocol on a handle of its own and returns it.
    efi_handle install();

    // The firmware hashes the data, so it reads every byte; turn off for data at addresses
    // with no host memory behind them.
    bool read_data = true;
    uint32_t supported_log_formats = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    event_log_answer event_log;
    // The answer for EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 when it differs from event_log.
    std::optional<event_log_answer> tcg_1_2_event_log;

    const std::vector<measured_event>& events() const { return events_; }

    // Behaviours.
    efi_status hash_log_extend_event(uint64_t flags, efi_physical_address data, uint64_t length,
                                     const efi_tcg2_event* event);
    efi_status get_event_log(efi_tcg2_event_log_format format, efi_physical_address* location,
                             efi_physical_address* last_entry, uint8_t* truncated);

  private:
    firmware& fw_;
    std::vector<measured_event> events_;
};

class cc_measurement_model {
  public:
    explicit cc_measurement_model(firmware& fw);
    ~cc_measurement_model();
    cc_measurement_model(const cc_measurement_model&) = delete;
    cc_measurement_model& operator=(const cc_measurement_model&) = delete;

    efi_cc_measurement_protocol protocol{};
    efi_handle install();

    bool read_data = true;
    // PCR to measurement register, as a TDX guest maps them (register 0 is the build-time
    // one, never extended at run time). A PCR not in the map is refused, and so is a
    // register index that no PCR maps to.
    std::map<uint32_t, efi_cc_mr_index> mr_for_pcr;
    uint32_t supported_log_formats = EFI_CC_EVENT_LOG_FORMAT_TCG_2;
    event_log_answer event_log;

    const std::vector<measured_event>& events() const { return events_; }

    efi_status hash_log_extend_event(uint64_t flags, efi_physical_address data, uint64_t length,
                                     const efi_cc_event* event);
    efi_status map_pcr_to_mr_index(uint32_t pcr, efi_cc_mr_index* mr_index);
    efi_status get_event_log(efi_cc_event_log_format format, efi_physical_address* location,
                             efi_physical_address* last_entry, uint8_t* truncated);

  private:
    firmware& fw_;
    std::vector<measured_event> events_;
};

}  // namespace sim
