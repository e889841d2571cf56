// Service names, call records and the scope through which every simulated service runs.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "include/efi.h"

namespace sim {

class firmware;

// One firmware entry point. Identified by name, so a protocol file declares its own.
struct service {
    const char* name;
    // Runtime services stay callable after ExitBootServices; everything else is boot-time only.
    bool runtime = false;
};

bool same_service(const service& a, const service& b);

namespace svc {
// Boot services, in table order.
inline constexpr service RaiseTPL{"RaiseTPL"};
inline constexpr service RestoreTPL{"RestoreTPL"};
inline constexpr service AllocatePages{"AllocatePages"};
inline constexpr service FreePages{"FreePages"};
inline constexpr service GetMemoryMap{"GetMemoryMap"};
inline constexpr service AllocatePool{"AllocatePool"};
inline constexpr service FreePool{"FreePool"};
inline constexpr service CreateEvent{"CreateEvent"};
inline constexpr service SetTimer{"SetTimer"};
inline constexpr service WaitForEvent{"WaitForEvent"};
inline constexpr service SignalEvent{"SignalEvent"};
inline constexpr service CloseEvent{"CloseEvent"};
inline constexpr service CheckEvent{"CheckEvent"};
inline constexpr service InstallProtocolInterface{"InstallProtocolInterface"};
inline constexpr service ReinstallProtocolInterface{"ReinstallProtocolInterface"};
inline constexpr service UninstallProtocolInterface{"UninstallProtocolInterface"};
inline constexpr service HandleProtocol{"HandleProtocol"};
inline constexpr service RegisterProtocolNotify{"RegisterProtocolNotify"};
inline constexpr service LocateHandle{"LocateHandle"};
inline constexpr service LocateDevicePath{"LocateDevicePath"};
inline constexpr service InstallConfigurationTable{"InstallConfigurationTable"};
inline constexpr service LoadImage{"LoadImage"};
inline constexpr service StartImage{"StartImage"};
inline constexpr service Exit{"Exit"};
inline constexpr service UnloadImage{"UnloadImage"};
inline constexpr service ExitBootServices{"ExitBootServices"};
inline constexpr service GetNextMonotonicCount{"GetNextMonotonicCount"};
inline constexpr service Stall{"Stall"};
inline constexpr service SetWatchdogTimer{"SetWatchdogTimer"};
inline constexpr service ConnectController{"ConnectController"};
inline constexpr service DisconnectController{"DisconnectController"};
inline constexpr service OpenProtocol{"OpenProtocol"};
inline constexpr service CloseProtocol{"CloseProtocol"};
inline constexpr service OpenProtocolInformation{"OpenProtocolInformation"};
inline constexpr service ProtocolsPerHandle{"ProtocolsPerHandle"};
inline constexpr service LocateHandleBuffer{"LocateHandleBuffer"};
inline constexpr service LocateProtocol{"LocateProtocol"};
inline constexpr service InstallMultipleProtocolInterfaces{"InstallMultipleProtocolInterfaces"};
inline constexpr service UninstallMultipleProtocolInterfaces{"UninstallMultipleProtocolInterfaces"};
inline constexpr service CalculateCrc32{"CalculateCrc32"};
inline constexpr service CopyMem{"CopyMem"};
inline constexpr service SetMem{"SetMem"};
inline constexpr service CreateEventEx{"CreateEventEx"};

// Runtime services, in table order.
inline constexpr service GetTime{"GetTime", true};
inline constexpr service SetTime{"SetTime", true};
inline constexpr service GetWakeupTime{"GetWakeupTime", true};
inline constexpr service SetWakeupTime{"SetWakeupTime", true};
inline constexpr service SetVirtualAddressMap{"SetVirtualAddressMap", true};
inline constexpr service ConvertPointer{"ConvertPointer", true};
inline constexpr service GetVariable{"GetVariable", true};
inline constexpr service GetNextVariableName{"GetNextVariableName", true};
inline constexpr service SetVariable{"SetVariable", true};
inline constexpr service GetNextHighMonotonicCount{"GetNextHighMonotonicCount", true};
inline constexpr service ResetSystem{"ResetSystem", true};
inline constexpr service UpdateCapsule{"UpdateCapsule", true};
inline constexpr service QueryCapsuleCapabilities{"QueryCapsuleCapabilities", true};
inline constexpr service QueryVariableInfo{"QueryVariableInfo", true};

// Console protocols.
inline constexpr service ConOutReset{"ConOut.Reset"};
inline constexpr service OutputString{"ConOut.OutputString"};
inline constexpr service TestString{"ConOut.TestString"};
inline constexpr service QueryMode{"ConOut.QueryMode"};
inline constexpr service SetMode{"ConOut.SetMode"};
inline constexpr service SetAttribute{"ConOut.SetAttribute"};
inline constexpr service ClearScreen{"ConOut.ClearScreen"};
inline constexpr service SetCursorPosition{"ConOut.SetCursorPosition"};
inline constexpr service EnableCursor{"ConOut.EnableCursor"};
inline constexpr service ConInReset{"ConIn.Reset"};
inline constexpr service ReadKeyStroke{"ConIn.ReadKeyStroke"};
}  // namespace svc

// Warning statuses: the high bit clear and yet not EFI_SUCCESS. A failure sweep answers with
// them as well as with errors.
inline constexpr efi_status warn_unknown_glyph = 1;
inline constexpr efi_status warn_stale_data = 5;

// One call as the caller made it.
struct call_record {
    const char* name = "";           // the service's name
    bool runtime = false;
    uint64_t ordinal = 0;            // 1-based among the calls of this service
    std::vector<uint64_t> args;      // every argument, pointers as addresses
    std::vector<uint64_t> inputs;    // values read through in/out pointers at entry
    std::vector<uint64_t> outputs;   // values written back through pointers, on success
    efi_status status = EFI_SUCCESS; // what the caller got (services without a status: 0)
    bool returns_status = true;
    bool injected = false;           // failed by injection, not performed
    bool after_exit = false;         // made after a successful ExitBootServices

    // The argument, or 0 with a test failure when there are not that many.
    uint64_t arg(size_t i) const;
    template <typename T>
    T* pointer(size_t i) const {
        return reinterpret_cast<T*>(static_cast<uintptr_t>(arg(i)));
    }
};

// Where a failure sweep can make a call fail: the nth call of a service.
struct failure_point {
    service target;
    uint64_t nth;
};

template <typename T>
uint64_t as_argument(T value) {
    if constexpr (std::is_pointer_v<T>)
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value));
    else
        return static_cast<uint64_t>(value);
}

// Records one call on construction; run() applies hooks and injected failures and then the
// behaviour. Every service thunk goes through one of these:
//   call_scope call(svc::FreePages, memory, pages);
//   return call.run([&] { return live().memory.free_pages(memory, pages); });
class call_scope {
  public:
    template <typename... A>
    explicit call_scope(const service& target, A... args) : call_scope(target, {as_argument(args)...}) {}
    call_scope(const service& target, std::vector<uint64_t> args);

    call_scope& input(uint64_t value);
    call_scope& output(uint64_t value);

    template <typename Behaviour>
    efi_status run(Behaviour&& behaviour) {
        efi_status status;
        if (begin(&status)) status = behaviour();
        return finish(status);
    }
    // For services that write outputs even when they fail (GetMemoryMap's needed size with
    // EFI_BUFFER_TOO_SMALL): an injected failure is not performed, but written_anyway(status)
    // writes what the firmware would write with that status.
    template <typename Behaviour, typename Anyway>
    efi_status run(Behaviour&& behaviour, Anyway&& written_anyway) {
        efi_status status;
        if (begin(&status))
            status = behaviour();
        else
            written_anyway(status);
        return finish(status);
    }
    // For services that return no status; an injected failure still skips the behaviour.
    template <typename Behaviour>
    void run_void(Behaviour&& behaviour) {
        record().returns_status = false;
        efi_status ignored;
        if (begin(&ignored)) behaviour();
        finish(EFI_SUCCESS);
    }

    call_record& record();
    firmware& fw() { return fw_; }

  private:
    bool begin(efi_status* injected);
    efi_status finish(efi_status status);
    firmware& fw_;
    size_t index_;
};

// The live fixture; aborts the test program when there is none, since a firmware pointer
// has then outlived its fixture.
firmware& live();

// Fills a table slot with a thunk that records the call and answers EFI_UNSUPPORTED.
template <const service& S, typename F>
struct unsupported_thunk;
template <const service& S, typename... A>
struct unsupported_thunk<S, efi_status (*)(A...)> {
    static efi_status call(A... args) {
        return call_scope(S, args...).run([] { return EFI_UNSUPPORTED; });
    }
};
template <const service& S, typename... A>
struct unsupported_thunk<S, efi_status (*)(A..., ...)> {
    static efi_status call(A... args, ...) {
        return call_scope(S, args...).run([] { return EFI_UNSUPPORTED; });
    }
};
template <const service& S, typename F>
void fill_unsupported(F& slot) {
    slot = &unsupported_thunk<S, F>::call;
}

}  // namespace sim
