// Events and simulated time. Nothing waits for real: a wait moves the clock to the next
// timer or key arrival, a stall moves it by its length.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "include/efi.h"

namespace sim {

class firmware;

struct event_record {
    uint32_t type;
    efi_tpl notify_tpl;
    efi_event_notify notify;
    void* context;
    bool signaled = false;
    bool armed = false;
    uint64_t trigger = 0;  // absolute time of the next expiry
    uint64_t period = 0;   // 0 for a one-shot timer
    bool key_event = false;
    bool closed = false;
    uint64_t serial = 0;
};

class event_model {
  public:
    explicit event_model(firmware& fw);

    // Simulated time in 100 ns units, the unit of SetTimer.
    uint64_t now() const { return now_; }
    void advance(uint64_t ticks);

    // The event that stands for "a key is waiting" (ConIn's WaitForKey).
    efi_event make_key_event();
    event_record* find(efi_event event);
    // Events that the caller created after the serial and has not closed.
    std::vector<const event_record*> open_since(uint64_t serial) const;

    efi_status create(uint32_t type, efi_tpl tpl, efi_event_notify notify, void* context, efi_event* event);
    efi_status set_timer(efi_event event, efi_timer_delay type, uint64_t trigger_time);
    efi_status wait(uint64_t count, efi_event* events, uint64_t* index);
    efi_status signal(efi_event event);
    efi_status close(efi_event event);
    efi_status check(efi_event event);
    efi_status stall(uint64_t microseconds);
    efi_tpl raise_tpl(efi_tpl tpl);
    void restore_tpl(efi_tpl tpl) { tpl_ = tpl; }
    efi_tpl tpl() const { return tpl_; }

  private:
    bool ready(event_record& event);
    void expire_timers();

    firmware& fw_;
    std::vector<std::unique_ptr<event_record>> events_;
    uint64_t now_ = 0;
    efi_tpl tpl_ = TPL_APPLICATION;
};

}  // namespace sim
