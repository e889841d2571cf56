// The simulated UEFI firmware that host tests run the boot image's code against.
// One fixture is live at a time; it builds a complete system table, stores it into
// firmware_system_table, records every service call, and restores everything when it goes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "include/efi.h"
#include "tests/sim/calls.h"
#include "tests/sim/config_tables.h"
#include "tests/sim/console_model.h"
#include "tests/sim/event_model.h"
#include "tests/sim/memory_model.h"
#include "tests/sim/protocol_registry.h"
#include "tests/sim/variable_store.h"

namespace sim {

class firmware {
  public:
    firmware();
    ~firmware();
    firmware(const firmware&) = delete;
    firmware& operator=(const firmware&) = delete;

    efi_system_table* system_table() { return &system_table_; }
    // The tables themselves, also after ExitBootServices has cleared the system table's
    // pointer; a test may replace a slot with a behaviour of its own.
    efi_boot_services& boot_services() { return boot_services_; }
    efi_runtime_services& runtime_services() { return runtime_services_; }

    // The running image: its handle carries the loaded-image protocol.
    efi_handle image_handle() const { return image_handle_; }
    efi_loaded_image_protocol& loaded_image() { return loaded_image_; }
    // Load options as the firmware passes a command line: UTF-16, NUL-terminated, the size
    // counting the terminator.
    void set_load_options(std::u16string_view text);
    // Any bytes, for odd sizes and unterminated options.
    void set_load_options_bytes(std::vector<uint8_t> bytes);

    // Components. Their set-up calls are not recorded.
    memory_model memory{*this};
    console_model console{*this};
    event_model events{*this};
    protocol_registry protocols{*this};
    config_tables tables{*this};
    variable_store variables{*this};

    // --- exit from boot services and the runtime map ---
    bool exited() const { return exited_; }
    // A firmware that shuts boot services down in part on a failed ExitBootServices (an
    // injected failure included): the system table's BootServices goes NULL, the services
    // stay reachable through a pointer kept earlier, and any boot service but the memory
    // allocation services and ExitBootServices is a problem from then on.
    bool partial_shutdown_on_failed_exit = false;
    bool partly_shut_down() const { return partly_shut_down_; }
    void note_failed_exit();
    bool virtual_map_set() const { return virtual_map_set_; }
    // The descriptors handed to a successful SetVirtualAddressMap.
    const std::vector<efi_memory_descriptor>& virtual_map() const { return virtual_map_; }

    // --- recorded calls ---
    const std::deque<call_record>& calls() const { return calls_; }
    uint64_t count(const service& target) const;
    // The nth call (1-based); a blank record and a test failure when there is none.
    const call_record& nth(const service& target, uint64_t n) const;
    std::vector<const call_record*> calls_of(const service& target) const;
    // Service names in call order, for checking the order of a few services.
    std::vector<std::string> sequence() const;
    // Starts the record and the per-service numbering afresh (after a test's own set-up);
    // failures injected so far are dropped with the numbering they refer to.
    void forget_calls();

    // --- hooks and failure injection ---
    // Runs before every call of the service (injected ones too), e.g. to change the map
    // between two GetMemoryMap calls.
    using hook = std::function<void(const call_record&)>;
    void before(const service& target, hook action);
    // The nth call (1-based) of the service returns the status without being performed.
    void fail(const service& target, uint64_t nth, efi_status status);
    void fail(const failure_point& point, efi_status status) { fail(point.target, point.nth, status); }
    // Every call from the nth on.
    void fail_from(const service& target, uint64_t nth, efi_status status);
    // One point for every recorded call that returns a status: run a scenario once, then
    // again in a fresh fixture for each point with fail(point, status).
    std::vector<failure_point> failure_points() const;
    uint64_t injected_failures() const { return injected_; }

    // --- what is left allocated ---
    // Taken at construction; take it again after a test's own allocations.
    void mark_baseline();
    std::vector<page_block> pages_left() const;
    std::vector<pool_block> pools_left() const;
    std::vector<const event_record*> events_left() const;
    // Empty when nothing allocated since the baseline is left; else one line per block.
    // With except_installed_tables, blocks that are an installed configuration table are
    // not reported.
    std::string leak_report(bool except_installed_tables = false) const;

    // --- misuse seen by the firmware ---
    // A bad free, a boot service used after the exit, ... Reported as test failures when
    // the fixture ends, unless a test that provokes them takes them first.
    void problem(std::string what);
    const std::vector<std::string>& problems() const { return problems_; }
    std::vector<std::string> take_problems();

    // An object that lives as long as the fixture: a protocol instance a test installs.
    template <typename T, typename... A>
    T& make(A&&... args) {
        auto object = std::make_shared<T>(std::forward<A>(args)...);
        T& result = *object;
        owned_.push_back(std::move(object));
        return result;
    }

    // Numbers allocations and events in order, for the baseline.
    uint64_t take_serial() { return ++serial_; }

    // Behaviours behind ExitBootServices and SetVirtualAddressMap.
    efi_status exit_boot_services(efi_handle image, uint64_t map_key);
    efi_status set_virtual_address_map(uint64_t size, uint64_t descriptor_size, uint32_t version,
                                       efi_memory_descriptor* map);

  private:
    friend class call_scope;
    struct injection {
        service target;
        uint64_t first;
        uint64_t last;
        efi_status status;
    };
    struct hook_entry {
        service target;
        hook action;
    };
    struct saved_settings;

    size_t begin_call(const service& target, std::vector<uint64_t> args);
    bool injected_status(const call_record& record, efi_status* status) const;
    void run_hooks(size_t index);

    efi_system_table system_table_{};
    efi_boot_services boot_services_{};
    efi_runtime_services runtime_services_{};
    efi_loaded_image_protocol loaded_image_{};
    efi_handle image_handle_ = nullptr;
    std::vector<uint8_t> load_options_;
    std::u16string vendor_ = u"Orvek simulated firmware";

    bool exited_ = false;
    bool partly_shut_down_ = false;
    bool virtual_map_set_ = false;
    std::vector<efi_memory_descriptor> virtual_map_;

    std::deque<call_record> calls_;
    std::vector<std::pair<std::string, uint64_t>> counters_;
    std::vector<injection> injections_;
    std::vector<hook_entry> hooks_;
    uint64_t injected_ = 0;

    uint64_t serial_ = 0;
    uint64_t baseline_serial_ = 0;
    std::vector<std::string> problems_;
    efi_system_table* previous_table_ = nullptr;
    std::unique_ptr<saved_settings> saved_;
    std::vector<std::shared_ptr<void>> owned_;
};

}  // namespace sim
