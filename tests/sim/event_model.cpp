/*
 * Keeps the simulated clock and the events that depend on it. An event handle is the address of
 * its record in events_, and find checks every handle passed in against that list. Time moves
 * through advance and wait; expire_timers then turns due timers into signaled flags, which wait
 * and check consume. Key events have no such flag in use: their state is asked of the console each
 * time. The functions at the end wrap these methods as boot services on the live firmware.
 */
#include "tests/sim/event_model.h"

#include <algorithm>

#include "tests/sim/calls.h"
#include "tests/sim/firmware.h"
#include "tests/sim/services.h"

namespace sim {

event_model::event_model(firmware& fw) : fw_(fw) {}

// Timers are expired at once, so those that fall due within the step are signaled on return.
void event_model::advance(uint64_t ticks) {
    now_ += ticks;
    expire_timers();
}

// The wait type lets wait and check accept the event, since both refuse notify-signal events. It
// takes no serial, and open_since leaves key events out.
efi_event event_model::make_key_event() {
    auto event = std::make_unique<event_record>();
    event->type = EVT_NOTIFY_WAIT;
    event->notify_tpl = TPL_NOTIFY;
    event->notify = nullptr;
    event->context = nullptr;
    event->key_event = true;
    events_.push_back(std::move(event));
    return events_.back().get();
}

// Handles are only compared, not dereferenced, until a record matches, so an unknown or null
// handle simply gives nullptr.
event_record* event_model::find(efi_event event) {
    for (auto& record : events_) {
        if (record.get() != event) continue;
        // Closed records stay in the list. Their addresses are therefore not reused, and a stale
        // handle can be told from an unknown one.
        if (record->closed) {
            fw_.problem("an event was used after CloseEvent");
            return nullptr;
        }
        return record.get();
    }
    return nullptr;
}

std::vector<const event_record*> event_model::open_since(uint64_t serial) const {
    std::vector<const event_record*> result;
    // The comparison is strict: after serial 7, an event with serial 7 is left out and one with 8
    // is included.
    for (const auto& record : events_)
        if (!record->closed && !record->key_event && record->serial > serial) result.push_back(record.get());
    return result;
}

void event_model::expire_timers() {
    for (auto& record : events_) {
        if (!record->armed || record->closed || record->trigger > now_) continue;
        record->signaled = true;
        // A one-shot timer disarms after it expires. A periodic one moves to its first expiry
        // after now: with trigger 10, period 10 and now 35 it goes to 40, and the expiries at 10,
        // 20 and 30 leave a single signal.
        if (record->period == 0) {
            record->armed = false;
        } else {
            while (record->trigger <= now_) record->trigger += record->period;
        }
    }
}

// A key event stays ready for as long as the console has a key available, however often it is
// waited on.
bool event_model::ready(event_record& event) {
    if (event.key_event) return fw_.console.key_available();
    return event.signaled;
}

efi_status event_model::create(uint32_t type, efi_tpl tpl, efi_event_notify notify, void* context,
                               efi_event* event) {
    if (event == nullptr) return EFI_INVALID_PARAMETER;
    // An event is wait or signal type, not both, and either one needs a notify function. A plain
    // EVT_TIMER event passes without one.
    bool wait = (type & EVT_NOTIFY_WAIT) != 0, signal = (type & EVT_NOTIFY_SIGNAL) != 0;
    if ((wait && signal) || ((wait || signal) && notify == nullptr)) return EFI_INVALID_PARAMETER;
    auto record = std::make_unique<event_record>();
    record->type = type;
    record->notify_tpl = tpl;
    record->notify = notify;
    record->context = context;
    record->serial = fw_.take_serial();
    *event = record.get();
    // Moving the unique_ptr, or growing the vector, leaves the record where it is, so the handle
    // already stored in *event stays valid.
    events_.push_back(std::move(record));
    return EFI_SUCCESS;
}

efi_status event_model::set_timer(efi_event event, efi_timer_delay type, uint64_t trigger_time) {
    event_record* record = find(event);
    if (record == nullptr || (record->type & EVT_TIMER) == 0) return EFI_INVALID_PARAMETER;
    switch (type) {
    case TimerCancel:
        // Only the timer stops; a signal it has already raised stays until wait or check takes it.
        record->armed = false;
        return EFI_SUCCESS;
    case TimerRelative:
        record->armed = true;
        // A trigger_time of 0 is due now, so the next expire_timers signals the event.
        record->trigger = now_ + trigger_time;
        record->period = 0;
        return EFI_SUCCESS;
    case TimerPeriodic:
        record->armed = true;
        // At least one tick, since a period of 0 marks a one-shot timer and would keep the
        // catch-up loop in expire_timers from ending.
        record->period = std::max<uint64_t>(trigger_time, 1);
        record->trigger = now_ + record->period;
        return EFI_SUCCESS;
    }
    return EFI_INVALID_PARAMETER;
}

// Each round looks for a ready event and, finding none, moves the clock to the nearest wake-up and
// looks again. With now 100, a timer at 500 and a key at 300, the clock goes to 300 and the key's
// index is returned; the timer stays armed.
efi_status event_model::wait(uint64_t count, efi_event* events, uint64_t* index) {
    if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
    for (;;) {
        expire_timers();
        // The lowest ready index wins and later events keep their signals. Events after it are not
        // validated in that call.
        for (uint64_t i = 0; i < count; i++) {
            event_record* record = find(events[i]);
            if (record == nullptr || (record->type & EVT_NOTIFY_SIGNAL) != 0) {
                *index = i;
                return EFI_INVALID_PARAMETER;
            }
            if (ready(*record)) {
                // Returning an event uses up its signal, so a second wait needs a new one. A key
                // event is used up by reading the key instead.
                if (!record->key_event) record->signaled = false;
                *index = i;
                return EFI_SUCCESS;
            }
        }
        // Nothing is ready: the clock jumps to the next timer or key among the waited events.
        bool any = false;
        // Means nothing until any is set; the first candidate overwrites it, so this 0 cannot win
        // the minimum.
        uint64_t wake = 0;
        for (uint64_t i = 0; i < count; i++) {
            // Not null here, because the loop above has already refused every event that find does
            // not know.
            event_record* record = find(events[i]);
            uint64_t when;
            if (record->armed) {
                wake = any ? std::min(wake, record->trigger) : record->trigger;
                any = true;
            }
            if (record->key_event && fw_.console.next_key_arrival(&when)) {
                wake = any ? std::min(wake, when) : when;
                any = true;
            }
        }
        // With no armed timer and no key to come, time has nowhere to go and the loop would never
        // end.
        if (!any) {
            fw_.problem("WaitForEvent on events that can never be signaled");
            return EFI_UNSUPPORTED;
        }
        // The maximum keeps the clock from running backwards when the wake time is already past.
        now_ = std::max(now_, wake);
    }
}

efi_status event_model::signal(efi_event event) {
    event_record* record = find(event);
    if (record == nullptr) return EFI_INVALID_PARAMETER;
    record->signaled = true;
    return EFI_SUCCESS;
}

efi_status event_model::close(efi_event event) {
    event_record* record = find(event);
    if (record == nullptr) return EFI_INVALID_PARAMETER;
    if (record->key_event) fw_.problem("CloseEvent of the firmware's WaitForKey event");
    // The record is marked, not erased, so that find can report later use, a second close
    // included.
    record->closed = true;
    record->armed = false;
    return EFI_SUCCESS;
}

// Does not move the clock, so a loop that polls for a timer needs a stall or wait in between to
// make progress.
efi_status event_model::check(efi_event event) {
    expire_timers();
    event_record* record = find(event);
    if (record == nullptr || (record->type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
    if (!ready(*record)) return EFI_NOT_READY;
    if (!record->key_event) record->signaled = false;
    return EFI_SUCCESS;
}

efi_status event_model::stall(uint64_t microseconds) {
    // One microsecond is ten ticks of 100 ns: a stall of 50 adds 500.
    advance(microseconds * 10);
    return EFI_SUCCESS;
}

efi_tpl event_model::raise_tpl(efi_tpl tpl) {
    efi_tpl old = tpl_;
    tpl_ = tpl;
    return old;
}

namespace {

efi_tpl RaiseTPL(efi_tpl tpl) {
    call_scope call(svc::RaiseTPL, tpl);
    // run_void gives no value back, so the lambda passes the old level out through this local.
    efi_tpl old = TPL_APPLICATION;
    call.run_void([&] { old = live().events.raise_tpl(tpl); });
    return old;
}

void RestoreTPL(efi_tpl tpl) {
    call_scope call(svc::RestoreTPL, tpl);
    call.run_void([&] { live().events.restore_tpl(tpl); });
}

efi_status CreateEvent(uint32_t type, efi_tpl tpl, efi_event_notify notify, void* context, efi_event* event) {
    call_scope call(svc::CreateEvent, type, tpl, notify, context, event);
    return call.run([&] {
        efi_status status = live().events.create(type, tpl, notify, context, event);
        // Read only on success, since event may be null when create refuses the call.
        if (status == EFI_SUCCESS) call.output(as_argument(*event));
        return status;
    });
}

efi_status SetTimer(efi_event event, efi_timer_delay type, uint64_t trigger_time) {
    call_scope call(svc::SetTimer, event, type, trigger_time);
    return call.run([&] { return live().events.set_timer(event, type, trigger_time); });
}

efi_status WaitForEvent(uint64_t count, efi_event* events, uint64_t* index) {
    call_scope call(svc::WaitForEvent, count, events, index);
    return call.run([&] {
        efi_status status = live().events.wait(count, events, index);
        // On failure index may be null, or hold the position of the refused event.
        if (status == EFI_SUCCESS) call.output(*index);
        return status;
    });
}

efi_status SignalEvent(efi_event event) {
    call_scope call(svc::SignalEvent, event);
    return call.run([&] { return live().events.signal(event); });
}

efi_status CloseEvent(efi_event event) {
    call_scope call(svc::CloseEvent, event);
    return call.run([&] { return live().events.close(event); });
}

efi_status CheckEvent(efi_event event) {
    call_scope call(svc::CheckEvent, event);
    return call.run([&] { return live().events.check(event); });
}

efi_status Stall(uint64_t microseconds) {
    call_scope call(svc::Stall, microseconds);
    return call.run([&] { return live().events.stall(microseconds); });
}

}  // namespace

void install_event_services(efi_boot_services& boot) {
    boot.RaiseTPL = RaiseTPL;
    boot.RestoreTPL = RestoreTPL;
    boot.CreateEvent = CreateEvent;
    boot.SetTimer = SetTimer;
    boot.WaitForEvent = WaitForEvent;
    boot.SignalEvent = SignalEvent;
    boot.CloseEvent = CloseEvent;
    boot.CheckEvent = CheckEvent;
    boot.Stall = Stall;
}

}  // namespace sim
