/*
 * Simulates the TCG2 and confidential-computing measurement protocols, keeping accepted events for
 * tests to inspect. Each model adds itself to a file-wide list when built and leaves it when
 * destroyed; the thunks search that list for the model whose protocol the caller passed. Shared
 * templates record the call and forward it to the model. For an extend, take_event checks and
 * copies the record, then the model applies its own rule for the register index before keeping it.
 * Event log queries end in answer_event_log, which returns addresses set in the model and is not
 * derived from the kept events.
 */
#include "tests/sim/measurement_model.h"

#include <algorithm>
#include <cstring>

#include "tests/sim/firmware.h"

namespace sim {

namespace {

// The last index accepted, so a TCG2 event may name registers 0 to 23 and 24 is refused.
constexpr uint32_t highest_pcr = 23;

// Raw, non-owning pointers. A protocol function receives only its This pointer, so these lists are
// how a call gets back to its model.
std::vector<tcg2_model*> live_tcg2_models;
std::vector<cc_measurement_model*> live_cc_models;

template <typename Model, typename Protocol>
Model* model_of(std::vector<Model*>& models, Protocol* self) {
    // Compares addresses instead of casting, so protocol may sit anywhere in the model, and a
    // copied protocol structure is not recognised.
    for (Model* model : models)
        if (&model->protocol == self) return model;
    live().problem("a measuring protocol was called with a This pointer it does not own");
    return nullptr;
}

template <typename Model>
void forget(std::vector<Model*>& models, Model* model) {
    models.erase(std::remove(models.begin(), models.end(), model), models.end());
}

// Both protocols' records share one layout: Size, then HeaderSize, HeaderVersion, the
// register index and EventType. The checks are those the protocols' specifications name
// for EFI_INVALID_PARAMETER, plus a header that is not the one of this version.
efi_status take_event(firmware& fw, uint64_t flags, efi_physical_address data, uint64_t length, const void* event,
                      bool read_data, measured_event* taken) {
    if (event == nullptr) return EFI_INVALID_PARAMETER;
    efi_tcg2_event header;
    // Copied into a local so that the caller's record may lie at any alignment.
    std::memcpy(&header, event, sizeof header);
    // Size counts the whole record, including its own four bytes: a 14-byte header needs a Size of
    // at least 18, which is a record with no event data.
    if (header.Size < header.Header.HeaderSize + sizeof(uint32_t)) return EFI_INVALID_PARAMETER;
    if (header.Header.HeaderSize != sizeof(efi_tcg2_event_header) ||
        header.Header.HeaderVersion != EFI_TCG2_EVENT_HEADER_VERSION)
        return EFI_INVALID_PARAMETER;
    // Address 0 is accepted with length 0, where there is nothing to hash. With a length it is
    // reported as a problem as well as refused, so the mistake shows even if the caller ignores
    // the status.
    if (data == 0 && length != 0) {
        fw.problem("HashLogExtendEvent asked to hash bytes at address 0");
        return EFI_INVALID_PARAMETER;
    }
    // Filled only after the checks above, so a refused event leaves the result untouched.
    taken->flags = flags;
    taken->data_address = data;
    taken->data_length = length;
    taken->register_index = header.Header.PCRIndex;
    taken->event_type = header.Header.EventType;
    const uint8_t* bytes = static_cast<const uint8_t*>(event);
    // Keeps the full record, header included, so the copy outlives the caller's buffer.
    taken->record.assign(bytes, bytes + header.Size);
    // With read_data off, the address and length are still kept but the memory is not touched, so
    // a test can pass an address that is not readable in the host process.
    if (read_data && length != 0) {
        const uint8_t* hashed = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(data));
        taken->data.assign(hashed, hashed + length);
    }
    return EFI_SUCCESS;
}

efi_status answer_event_log(uint32_t supported, uint32_t format, const event_log_answer& answer,
                            efi_physical_address* location, efi_physical_address* last_entry, uint8_t* truncated) {
    // The format is tested as a bit against the supported mask: with a mask of 2, format 1 is
    // refused, and format 0 is refused under every mask. The outputs are written only once all the
    // checks pass.
    if ((supported & format) == 0 || location == nullptr || last_entry == nullptr || truncated == nullptr)
        return EFI_INVALID_PARAMETER;
    *location = answer.location;
    *last_entry = answer.last_entry;
    *truncated = answer.truncated ? 1 : 0;
    return EFI_SUCCESS;
}

// --- thunks ---

template <typename Model, typename Protocol>
efi_status get_event_log_call(const service& target, std::vector<Model*>& models, Protocol* self, uint32_t format,
                              efi_physical_address* location, efi_physical_address* last_entry,
                              uint8_t* truncated) {
    call_scope call(target, self, format, location, last_entry, truncated);
    return call.run([&] {
        Model* model = model_of(models, self);
        if (model == nullptr) return EFI_INVALID_PARAMETER;
        efi_status status = model->get_event_log(format, location, last_entry, truncated);
        // The pointers are read back only on success, since a null one makes the model return an
        // error.
        if (status == EFI_SUCCESS) call.output(*location).output(*last_entry).output(*truncated);
        return status;
    });
}

template <typename Model, typename Protocol, typename Event>
efi_status hash_log_extend_event_call(const service& target, std::vector<Model*>& models, Protocol* self,
                                      uint64_t flags, efi_physical_address data, uint64_t length, Event* event) {
    call_scope call(target, self, flags, data, length, event);
    return call.run([&] {
        Model* model = model_of(models, self);
        return model == nullptr ? EFI_INVALID_PARAMETER : model->hash_log_extend_event(flags, data, length, event);
    });
}

efi_status Tcg2GetEventLog(efi_tcg2_protocol* self, efi_tcg2_event_log_format format,
                           efi_physical_address* location, efi_physical_address* last_entry, uint8_t* truncated) {
    return get_event_log_call(svc::Tcg2GetEventLog, live_tcg2_models, self, format, location, last_entry, truncated);
}

efi_status Tcg2HashLogExtendEvent(efi_tcg2_protocol* self, uint64_t flags, efi_physical_address data,
                                  uint64_t length, efi_tcg2_event* event) {
    return hash_log_extend_event_call(svc::Tcg2HashLogExtendEvent, live_tcg2_models, self, flags, data, length,
                                      event);
}

efi_status CcGetEventLog(efi_cc_measurement_protocol* self, efi_cc_event_log_format format,
                         efi_physical_address* location, efi_physical_address* last_entry, uint8_t* truncated) {
    return get_event_log_call(svc::CcGetEventLog, live_cc_models, self, format, location, last_entry, truncated);
}

efi_status CcHashLogExtendEvent(efi_cc_measurement_protocol* self, uint64_t flags, efi_physical_address data,
                                uint64_t length, efi_cc_event* event) {
    return hash_log_extend_event_call(svc::CcHashLogExtendEvent, live_cc_models, self, flags, data, length, event);
}

efi_status CcMapPcrToMrIndex(efi_cc_measurement_protocol* self, uint32_t pcr, efi_cc_mr_index* mr_index) {
    call_scope call(svc::CcMapPcrToMrIndex, self, pcr, mr_index);
    return call.run([&] {
        cc_measurement_model* model = model_of(live_cc_models, self);
        if (model == nullptr) return EFI_INVALID_PARAMETER;
        efi_status status = model->map_pcr_to_mr_index(pcr, mr_index);
        if (status == EFI_SUCCESS) call.output(*mr_index);
        return status;
    });
}

}  // namespace

tcg2_model::tcg2_model(firmware& fw) : fw_(fw) {
    fill_unsupported<svc::Tcg2GetCapability>(protocol.GetCapability);
    protocol.GetEventLog = Tcg2GetEventLog;
    protocol.HashLogExtendEvent = Tcg2HashLogExtendEvent;
    fill_unsupported<svc::Tcg2SubmitCommand>(protocol.SubmitCommand);
    fill_unsupported<svc::Tcg2GetActivePcrBanks>(protocol.GetActivePcrBanks);
    fill_unsupported<svc::Tcg2SetActivePcrBanks>(protocol.SetActivePcrBanks);
    fill_unsupported<svc::Tcg2GetResultOfSetActivePcrBanks>(protocol.GetResultOfSetActivePcrBanks);
    // Registered last, once the protocol's slots are filled. The list holds this address, so the
    // destructor must remove it or later lookups would read a dead model.
    live_tcg2_models.push_back(this);
}

tcg2_model::~tcg2_model() { forget(live_tcg2_models, this); }

// Registers the member itself, not a copy, because model_of recognises the model by this address.
efi_handle tcg2_model::install() { return fw_.protocols.add(nullptr, EFI_TCG2_PROTOCOL_GUID, &protocol); }

efi_status tcg2_model::hash_log_extend_event(uint64_t flags, efi_physical_address data, uint64_t length,
                                             const efi_tcg2_event* event) {
    measured_event taken;
    efi_status status = take_event(fw_, flags, data, length, event, read_data, &taken);
    if (status != EFI_SUCCESS) return status;
    // The event is already copied into the local by now, but a refused one is dropped and never
    // reaches events_.
    if (taken.register_index > highest_pcr) return EFI_INVALID_PARAMETER;
    events_.push_back(std::move(taken));
    return EFI_SUCCESS;
}

efi_status tcg2_model::get_event_log(efi_tcg2_event_log_format format, efi_physical_address* location,
                                     efi_physical_address* last_entry, uint8_t* truncated) {
    // The separate log is used only when that format is asked for and a test has set one;
    // otherwise event_log answers. The supported mask is still checked afterwards, so setting the
    // separate log does not by itself make its format available.
    const event_log_answer& answer =
        format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 && tcg_1_2_event_log ? *tcg_1_2_event_log : event_log;
    return answer_event_log(supported_log_formats, format, answer, location, last_entry, truncated);
}

cc_measurement_model::cc_measurement_model(firmware& fw) : fw_(fw) {
    // The default mapping sends PCR 0 to register 1, PCRs 1 to 7 to register 2 and PCRs 8 to 15 to
    // register 3. PCR 16 and above have no entry, so mapping them fails.
    mr_for_pcr[0] = 1;
    for (uint32_t pcr = 1; pcr <= 7; pcr++) mr_for_pcr[pcr] = 2;
    for (uint32_t pcr = 8; pcr <= 15; pcr++) mr_for_pcr[pcr] = 3;
    fill_unsupported<svc::CcGetCapability>(protocol.GetCapability);
    protocol.GetEventLog = CcGetEventLog;
    protocol.HashLogExtendEvent = CcHashLogExtendEvent;
    protocol.MapPcrToMrIndex = CcMapPcrToMrIndex;
    live_cc_models.push_back(this);
}

cc_measurement_model::~cc_measurement_model() { forget(live_cc_models, this); }

efi_handle cc_measurement_model::install() {
    return fw_.protocols.add(nullptr, EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol);
}

efi_status cc_measurement_model::hash_log_extend_event(uint64_t flags, efi_physical_address data, uint64_t length,
                                                       const efi_cc_event* event) {
    measured_event taken;
    efi_status status = take_event(fw_, flags, data, length, event, read_data, &taken);
    if (status != EFI_SUCCESS) return status;
    bool mapped = false;
    // The event carries a measurement register index, not a PCR number, so it is compared with the
    // mapped values and not the keys. With the default mapping 1, 2 and 3 are accepted, while 0
    // and 8 are refused although both are valid PCR numbers to map.
    for (const auto& entry : mr_for_pcr) mapped = mapped || entry.second == taken.register_index;
    if (!mapped) return EFI_INVALID_PARAMETER;
    events_.push_back(std::move(taken));
    return EFI_SUCCESS;
}

efi_status cc_measurement_model::map_pcr_to_mr_index(uint32_t pcr, efi_cc_mr_index* mr_index) {
    if (mr_index == nullptr) return EFI_INVALID_PARAMETER;
    auto found = mr_for_pcr.find(pcr);
    // Looked up with find so that an unknown PCR is refused without adding an entry, which would
    // also widen what hash_log_extend_event accepts.
    if (found == mr_for_pcr.end()) return EFI_INVALID_PARAMETER;
    *mr_index = found->second;
    return EFI_SUCCESS;
}

efi_status cc_measurement_model::get_event_log(efi_cc_event_log_format format, efi_physical_address* location,
                                               efi_physical_address* last_entry, uint8_t* truncated) {
    // One log answers for every supported format here; unlike the TCG2 model, there is no separate
    // answer for a single format.
    return answer_event_log(supported_log_formats, format, event_log, location, last_entry, truncated);
}

}  // namespace sim
