/*
 * Ties the simulated firmware together: the constructor fills the UEFI tables with thunks and
 * points the program's firmware_system_table at them, and the destructor puts the earlier state
 * back. A thunk makes a call_scope, which reaches the one live fixture through live() and adds a
 * call_record; hooks then run, and after them a matching injection may replace the service's
 * behaviour. Tests read the records, leaks and problems afterwards. Rule violations are gathered
 * in problems_ and turned into test failures at destruction, unless the test takes them first.
 * Errors in the simulator's own set-up abort.
 */
#include "tests/sim/firmware.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "include/options.h"
#include "include/system_table.h"
#include "tests/sim/fake_cpu.h"
#include "tests/sim/fake_image.h"
#include "tests/sim/option_settings.h"
#include "tests/sim/services.h"

namespace sim {

namespace {

// The fixture that the thunks work on. UEFI calls carry no context pointer of ours, so it has to
// be global, and only one fixture can be alive at a time.
firmware* live_fixture = nullptr;

constexpr uint64_t system_table_signature = 0x5453595320494249ull;    // "IBI SYST"
constexpr uint64_t boot_services_signature = 0x56524553544f4f42ull;   // "BOOTSERV"
constexpr uint64_t runtime_services_signature = 0x56524553544e5552ull;  // "RUNTSERV"
// Major version in the upper half, minor in the lower: 2 and 70 give 0x00020046, which is UEFI
// 2.7.
constexpr uint32_t uefi_revision = (2u << 16) | 70;

// Treats all that follows the header as pointer-sized slots and aborts on the first null one,
// except at skip_offset. A service added to a table without a thunk is thus found at construction
// and not by a crash in some test.
template <typename Table>
void check_every_slot_filled(const Table& table, const char* what, size_t skip_offset) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&table);
    for (size_t offset = sizeof(efi_table_header); offset < sizeof(Table); offset += sizeof(void*)) {
        void* slot;
        // Copied out because the slots have many different function pointer types; memcpy reads
        // them as plain pointers without breaking the aliasing rules.
        std::memcpy(&slot, bytes + offset, sizeof slot);
        if (slot == nullptr && offset != skip_offset) {
            std::fprintf(stderr, "sim: %s slot at offset 0x%zx has no thunk\n", what, offset);
            std::abort();
        }
    }
}

// The array is indexed by the UEFI value, so its order is fixed: 0 is EfiReservedMemoryType and 2
// EfiLoaderData. Values of 16 and up get the fallback text.
const char* memory_type_name(uint32_t type) {
    static const char* const names[] = {"EfiReservedMemoryType", "EfiLoaderCode", "EfiLoaderData",
                                        "EfiBootServicesCode", "EfiBootServicesData", "EfiRuntimeServicesCode",
                                        "EfiRuntimeServicesData", "EfiConventionalMemory", "EfiUnusableMemory",
                                        "EfiACPIReclaimMemory", "EfiACPIMemoryNVS", "EfiMemoryMappedIO",
                                        "EfiMemoryMappedIOPortSpace", "EfiPalCode", "EfiPersistentMemory",
                                        "EfiUnacceptedMemoryType"};
    return type < sizeof names / sizeof names[0] ? names[type] : "(other type)";
}

}  // namespace

// The options as they stood before the fixture, stored back by the destructor so that one test's
// settings do not reach the next.
struct firmware::saved_settings {
    option_settings values;
};

// Services are identified by the text of their name, so copies of a service object count as the
// same one.
bool same_service(const service& a, const service& b) { return std::strcmp(a.name, b.name) == 0; }

// What a loader may still call once a failed ExitBootServices may have shut boot services down
// in part: the memory allocation services, and the exit itself. Protocol members (named
// "Protocol.Member") are not boot services.
static bool allowed_after_failed_exit(const service& target) {
    if (std::strchr(target.name, '.') != nullptr) return true;
    for (const service& allowed : {svc::AllocatePages, svc::FreePages, svc::GetMemoryMap, svc::AllocatePool,
                                   svc::FreePool, svc::ExitBootServices})
        if (same_service(target, allowed)) return true;
    return false;
}

// Aborts rather than returning null, since a thunk has nothing to work on without a fixture.
firmware& live() {
    if (live_fixture == nullptr) {
        std::fprintf(stderr, "sim: a firmware service was called with no sim::firmware alive\n");
        std::abort();
    }
    return *live_fixture;
}

// A missing argument fails the test but still returns 0, so the test can go on.
uint64_t call_record::arg(size_t i) const {
    if (i < args.size()) return args[i];
    ADD_FAILURE() << name << " call has no argument " << i;
    return 0;
}

// The call is recorded at once, before hooks or behaviour, so nested calls come after it in the
// order of calls_.
call_scope::call_scope(const service& target, std::vector<uint64_t> args)
    : fw_(live()), index_(fw_.begin_call(target, std::move(args))) {}

// Looked up by index each time: calls made by a hook or by the service itself append to calls_ and
// may move the records, so a kept reference could dangle.
call_record& call_scope::record() { return fw_.calls_[index_]; }

call_scope& call_scope::input(uint64_t value) {
    record().inputs.push_back(value);
    return *this;
}

call_scope& call_scope::output(uint64_t value) {
    record().outputs.push_back(value);
    return *this;
}

// Returns false when the call is to fail with *injected instead of running its behaviour.
bool call_scope::begin(efi_status* injected) {
    // Hooks come before the injection lookup, so a hook can still call fail() for the very call it
    // was run for.
    fw_.run_hooks(index_);
    if (fw_.injected_status(record(), injected)) {
        record().injected = true;
        fw_.injected_++;
        return false;
    }
    return true;
}

efi_status call_scope::finish(efi_status status) {
    // A service that returns no status is recorded as EFI_SUCCESS, whatever was passed in; the
    // argument itself is returned unchanged.
    record().status = record().returns_status ? status : EFI_SUCCESS;
    return status;
}

// The order matters: the options are saved before a test can change them, the tables are filled
// before they are checked, and the baseline is taken last.
firmware::firmware() {
    if (live_fixture != nullptr) {
        std::fprintf(stderr, "sim: a second sim::firmware while one is alive\n");
        std::abort();
    }
    live_fixture = this;
    saved_ = std::make_unique<saved_settings>(saved_settings{current_settings()});
    cpu().reset();
    image().reset();

    boot_services_.Hdr = {boot_services_signature, uefi_revision, sizeof(efi_boot_services), 0, 0};
    runtime_services_.Hdr = {runtime_services_signature, uefi_revision, sizeof(efi_runtime_services), 0, 0};
    // Must come first: it gives the slots a default that the installers below overwrite with real
    // behaviours. Run later, it would undo them.
    install_unsupported_services(boot_services_, runtime_services_);
    install_memory_services(boot_services_);
    install_event_services(boot_services_);
    install_protocol_services(boot_services_);
    install_device_path_services(boot_services_);
    install_table_services(boot_services_);
    install_variable_services(runtime_services_);
    install_exit_services(boot_services_, runtime_services_);
    install_console_protocols(console.con_out, console.con_in);
    // Reserved is the one boot services slot that may stay null.
    check_every_slot_filled(boot_services_, "boot services", offsetof(efi_boot_services, Reserved));
    // The scan starts behind the header and never reaches offset 0, so nothing is exempt here.
    check_every_slot_filled(runtime_services_, "runtime services", 0);

    console.con_in.WaitForKey = events.make_key_event();

    system_table_.Hdr = {system_table_signature, uefi_revision, sizeof(efi_system_table), 0, 0};
    system_table_.FirmwareVendor = vendor_.data();
    system_table_.FirmwareRevision = 0x10000;
    system_table_.ConsoleInHandle = protocols.new_handle("console in");
    system_table_.ConIn = &console.con_in;
    system_table_.ConsoleOutHandle = protocols.new_handle("console out");
    system_table_.ConOut = &console.con_out;
    // Standard error shares the console output's handle and protocol, so text written to either
    // ends up in the same place.
    system_table_.StandardErrorHandle = system_table_.ConsoleOutHandle;
    system_table_.StdErr = &console.con_out;
    system_table_.RuntimeServices = &runtime_services_;
    system_table_.BootServices = &boot_services_;
    tables.publish();

    loaded_image_.Revision = 0x1000;
    loaded_image_.SystemTable = &system_table_;
    loaded_image_.ImageCodeType = EfiLoaderCode;
    loaded_image_.ImageDataType = EfiLoaderData;
    image_handle_ = protocols.add(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);

    // Kept so that the destructor can restore what the program under test had before.
    previous_table_ = firmware_system_table;
    firmware_system_table = &system_table_;
    // What the fixture itself created up to here must not show up as the loader's leaks.
    mark_baseline();
}

firmware::~firmware() {
    // Problems still held at the end fail the test. One that a test provokes on purpose has to be
    // removed with take_problems() before this.
    for (const std::string& what : problems_) ADD_FAILURE() << "simulated firmware: " << what;
    firmware_system_table = previous_table_;
    store_settings(saved_->values);
    live_fixture = nullptr;
}

// Stores the text as UTF-16, low byte first, with a terminating NUL: u"ab" becomes 61 00 62 00 00
// 00, size 6. An empty text still gives 2 bytes and a non-null pointer.
void firmware::set_load_options(std::u16string_view text) {
    std::vector<uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back(uint8_t(unit));
        bytes.push_back(uint8_t(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    set_load_options_bytes(std::move(bytes));
}

// Takes the bytes as they are, so a test can pass an odd length or leave out the terminator. No
// bytes at all give a null pointer and size 0.
void firmware::set_load_options_bytes(std::vector<uint8_t> bytes) {
    load_options_ = std::move(bytes);
    // Points into load_options_, so it has to be set after the move, and a pointer read earlier is
    // stale once new options are set.
    loaded_image_.LoadOptions = load_options_.empty() ? nullptr : load_options_.data();
    loaded_image_.LoadOptionsSize = uint32_t(load_options_.size());
}

// Returns the record's index in calls_. A call that breaks the rules is noted as a problem but
// still recorded and not stopped here.
size_t firmware::begin_call(const service& target, std::vector<uint64_t> args) {
    uint64_t* counter = nullptr;
    for (auto& entry : counters_)
        if (entry.first == target.name) counter = &entry.second;
    if (counter == nullptr) {
        counters_.emplace_back(target.name, 0);
        counter = &counters_.back().second;
    }
    call_record record;
    record.name = target.name;
    record.runtime = target.runtime;
    // Ordinals count per service and start at 1, which is what nth(), fail() and fail_from()
    // expect.
    record.ordinal = ++*counter;
    record.args = std::move(args);
    record.after_exit = exited_;
    // Once boot services have ended only runtime services are legal; protocol members are not
    // exempt here, unlike after a failed exit.
    if (exited_ && !target.runtime) problem(std::string(target.name) + " called after ExitBootServices");
    if (partly_shut_down_ && !target.runtime && !allowed_after_failed_exit(target))
        problem(std::string(target.name) + " called after a failed ExitBootServices shut boot services down");
    calls_.push_back(std::move(record));
    return calls_.size() - 1;
}

bool firmware::injected_status(const call_record& record, efi_status* status) const {
    // The first match wins: after fail_from(x, 1, A), a later fail(x, 3, B) has no effect and the
    // third call gets A.
    for (const injection& entry : injections_) {
        if (std::strcmp(entry.target.name, record.name) == 0 && record.ordinal >= entry.first &&
            record.ordinal <= entry.last) {
            *status = entry.status;
            return true;
        }
    }
    return false;
}

void firmware::run_hooks(size_t index) {
    // Copied: a hook may add hooks, and a hook's own firmware calls add records.
    std::vector<hook_entry> current = hooks_;
    for (const hook_entry& entry : current) {
        if (std::strcmp(entry.target.name, calls_[index].name) == 0) {
            // The hook gets a copy, because firmware calls it makes can move the records in calls_
            // while it is still reading.
            call_record snapshot = calls_[index];
            entry.action(snapshot);
        }
    }
}

uint64_t firmware::count(const service& target) const {
    uint64_t n = 0;
    for (const call_record& record : calls_)
        if (std::strcmp(record.name, target.name) == 0) n++;
    return n;
}

// The reference points into calls_ and is good only until another call is recorded or the calls
// are forgotten.
const call_record& firmware::nth(const service& target, uint64_t n) const {
    for (const call_record& record : calls_)
        if (std::strcmp(record.name, target.name) == 0 && record.ordinal == n) return record;
    ADD_FAILURE() << "no call " << n << " of " << target.name << " (there were " << count(target) << ")";
    // Static so that a reference can be returned after a miss; it is blanked anew each time, so a
    // later miss clears what an earlier one returned.
    static call_record blank;
    blank = call_record{};
    return blank;
}

// The pointers lead into calls_: use them before the next firmware call, which may move the
// records.
std::vector<const call_record*> firmware::calls_of(const service& target) const {
    std::vector<const call_record*> result;
    for (const call_record& record : calls_)
        if (std::strcmp(record.name, target.name) == 0) result.push_back(&record);
    return result;
}

std::vector<std::string> firmware::sequence() const {
    std::vector<std::string> names;
    for (const call_record& record : calls_) names.emplace_back(record.name);
    return names;
}

// Ordinals start at 1 again. Injections go as well, since their numbers referred to the old count,
// but hooks stay.
void firmware::forget_calls() {
    calls_.clear();
    counters_.clear();
    injections_.clear();
}

void firmware::before(const service& target, hook action) { hooks_.push_back({target, std::move(action)}); }

void firmware::fail(const service& target, uint64_t nth, efi_status status) {
    // First and last are the same, so just this one call fails: nth 2 lets the first and the third
    // through.
    injections_.push_back({target, nth, nth, status});
}

void firmware::fail_from(const service& target, uint64_t nth, efi_status status) {
    injections_.push_back({target, nth, UINT64_MAX, status});
}

// One point for each recorded call that can report a failure, with the service and ordinal that
// fail() takes, so a test can replay a run and make each call fail in turn.
std::vector<failure_point> firmware::failure_points() const {
    std::vector<failure_point> points;
    for (const call_record& record : calls_)
        if (record.returns_status) points.push_back({service{record.name, record.runtime}, record.ordinal});
    return points;
}

// Allocations and events with a serial number above this one count as left over; those up to it
// are ignored.
void firmware::mark_baseline() { baseline_serial_ = serial_; }

std::vector<page_block> firmware::pages_left() const {
    std::vector<page_block> left;
    for (const page_block& block : memory.page_blocks())
        if (block.serial > baseline_serial_) left.push_back(block);
    return left;
}

std::vector<pool_block> firmware::pools_left() const {
    std::vector<pool_block> left;
    for (const pool_block& block : memory.pool_blocks())
        if (block.serial > baseline_serial_) left.push_back(block);
    return left;
}

std::vector<const event_record*> firmware::events_left() const { return events.open_since(baseline_serial_); }

// Gives one line for each page block, pool block and event left since the baseline; an empty
// string means no leaks.
std::string firmware::leak_report(bool except_installed_tables) const {
    auto installed = [&](uint64_t address) {
        if (!except_installed_tables) return false;
        for (const efi_configuration_table& entry : tables.entries())
            if (reinterpret_cast<uintptr_t>(entry.VendorTable) == address) return true;
        return false;
    };
    std::ostringstream report;
    report << std::hex;
    for (const page_block& block : pages_left())
        if (!installed(block.base))
            report << "pages 0x" << block.base << " +0x" << block.pages << " " << memory_type_name(block.type)
                   << "\n";
    for (const pool_block& block : pools_left())
        if (!installed(reinterpret_cast<uintptr_t>(block.address)))
            report << "pool " << block.address << " size 0x" << block.size << " " << memory_type_name(block.type)
                   << "\n";
    for (const event_record* event : events_left()) report << "event type 0x" << event->type << " not closed\n";
    return report.str();
}

void firmware::problem(std::string what) { problems_.push_back(std::move(what)); }

std::vector<std::string> firmware::take_problems() {
    // Swapping empties problems_, so the problems taken here no longer fail the test at
    // destruction.
    std::vector<std::string> taken;
    taken.swap(problems_);
    return taken;
}

efi_status firmware::exit_boot_services(efi_handle image, uint64_t map_key) {
    // Only noted: the exit goes on and can still succeed, so the loader's later steps are
    // exercised too.
    if (image != image_handle_) problem("ExitBootServices given a handle other than the image's");
    // A stale key changes nothing here: the loader has to fetch the memory map again and retry
    // with the new key.
    if (map_key != memory.map_key()) return EFI_INVALID_PARAMETER;
    // From now on begin_call objects to anything that is not a runtime service.
    exited_ = true;
    // The non-runtime fields of the system table go, as after a real exit.
    system_table_.BootServices = nullptr;
    system_table_.ConsoleInHandle = nullptr;
    system_table_.ConIn = nullptr;
    system_table_.ConsoleOutHandle = nullptr;
    system_table_.ConOut = nullptr;
    system_table_.StandardErrorHandle = nullptr;
    system_table_.StdErr = nullptr;
    return EFI_SUCCESS;
}

// Models firmware that has begun to shut down before refusing the exit. Only the table's pointer
// goes: boot_services_ stays filled, so a loader that kept its own pointer can still get a new map
// and retry.
void firmware::note_failed_exit() {
    if (!partial_shutdown_on_failed_exit) return;
    partly_shut_down_ = true;
    system_table_.BootServices = nullptr;
}

efi_status firmware::set_virtual_address_map(uint64_t size, uint64_t descriptor_size, uint32_t version,
                                             efi_memory_descriptor* map) {
    // Allowed once, and only after the exit. A rejected call leaves virtual_map_set_ false, so the
    // caller may try again.
    if (!exited_ || virtual_map_set_) return EFI_UNSUPPORTED;
    // The descriptor size is compared before the remainder is taken, so a caller's 0 is turned
    // down by the comparison as long as the model's own size is not 0.
    if (map == nullptr || descriptor_size != memory.descriptor_size || version != memory.descriptor_version ||
        size % descriptor_size != 0)
        return EFI_INVALID_PARAMETER;
    virtual_map_.clear();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(map);
    // Steps by the size the firmware reports, which may exceed the struct: with a step of 48 and a
    // struct of 40 bytes, descriptors are read at 0, 48 and 96.
    for (uint64_t offset = 0; offset < size; offset += descriptor_size) {
        efi_memory_descriptor descriptor;
        std::memcpy(&descriptor, bytes + offset, sizeof descriptor);
        virtual_map_.push_back(descriptor);
    }
    virtual_map_set_ = true;
    return EFI_SUCCESS;
}

// --- thunks of the services that belong to no component ---
namespace {

efi_status ExitBootServices(efi_handle image, uint64_t map_key) {
    call_scope call(svc::ExitBootServices, image, map_key);
    efi_status status = call.run([&] { return live().exit_boot_services(image, map_key); });
    // Outside call.run, so that an injected failure has the same after-effects as a stale map key.
    if (status != EFI_SUCCESS) live().note_failed_exit();
    return status;
}

efi_status SetVirtualAddressMap(uint64_t size, uint64_t descriptor_size, uint32_t version,
                                efi_memory_descriptor* map) {
    call_scope call(svc::SetVirtualAddressMap, size, descriptor_size, version, map);
    return call.run([&] { return live().set_virtual_address_map(size, descriptor_size, version, map); });
}

void ResetSystem(uint32_t type, efi_status status, uint64_t size, void* data) {
    call_scope call(svc::ResetSystem, type, status, size, data);
    // A real reset does not return. This one does, so the test lives on and fails through the
    // noted problem.
    call.run_void([&] { live().problem("ResetSystem called"); });
}

}  // namespace

// Has to run after install_unsupported_services, which also fills ExitBootServices and
// SetVirtualAddressMap and would replace these thunks.
void install_exit_services(efi_boot_services& boot, efi_runtime_services& runtime) {
    boot.ExitBootServices = ExitBootServices;
    runtime.SetVirtualAddressMap = SetVirtualAddressMap;
    runtime.ResetSystem = ResetSystem;
}

// Each slot gets a function made for its own service, so a call to a service without a behaviour
// can be told by name. A service added to the tables needs a line here or an installer of its own,
// or the constructor's check aborts.
void install_unsupported_services(efi_boot_services& boot, efi_runtime_services& runtime) {
    fill_unsupported<svc::AllocatePages>(boot.AllocatePages);
    fill_unsupported<svc::FreePages>(boot.FreePages);
    fill_unsupported<svc::GetMemoryMap>(boot.GetMemoryMap);
    fill_unsupported<svc::AllocatePool>(boot.AllocatePool);
    fill_unsupported<svc::FreePool>(boot.FreePool);
    fill_unsupported<svc::CreateEvent>(boot.CreateEvent);
    fill_unsupported<svc::SetTimer>(boot.SetTimer);
    fill_unsupported<svc::WaitForEvent>(boot.WaitForEvent);
    fill_unsupported<svc::SignalEvent>(boot.SignalEvent);
    fill_unsupported<svc::CloseEvent>(boot.CloseEvent);
    fill_unsupported<svc::CheckEvent>(boot.CheckEvent);
    fill_unsupported<svc::InstallProtocolInterface>(boot.InstallProtocolInterface);
    fill_unsupported<svc::ReinstallProtocolInterface>(boot.ReinstallProtocolInterface);
    fill_unsupported<svc::UninstallProtocolInterface>(boot.UninstallProtocolInterface);
    fill_unsupported<svc::HandleProtocol>(boot.HandleProtocol);
    fill_unsupported<svc::RegisterProtocolNotify>(boot.RegisterProtocolNotify);
    fill_unsupported<svc::LocateHandle>(boot.LocateHandle);
    fill_unsupported<svc::LocateDevicePath>(boot.LocateDevicePath);
    fill_unsupported<svc::InstallConfigurationTable>(boot.InstallConfigurationTable);
    fill_unsupported<svc::LoadImage>(boot.LoadImage);
    fill_unsupported<svc::StartImage>(boot.StartImage);
    fill_unsupported<svc::Exit>(boot.Exit);
    fill_unsupported<svc::UnloadImage>(boot.UnloadImage);
    fill_unsupported<svc::ExitBootServices>(boot.ExitBootServices);
    fill_unsupported<svc::GetNextMonotonicCount>(boot.GetNextMonotonicCount);
    fill_unsupported<svc::Stall>(boot.Stall);
    fill_unsupported<svc::SetWatchdogTimer>(boot.SetWatchdogTimer);
    fill_unsupported<svc::ConnectController>(boot.ConnectController);
    fill_unsupported<svc::DisconnectController>(boot.DisconnectController);
    fill_unsupported<svc::OpenProtocol>(boot.OpenProtocol);
    fill_unsupported<svc::CloseProtocol>(boot.CloseProtocol);
    fill_unsupported<svc::OpenProtocolInformation>(boot.OpenProtocolInformation);
    fill_unsupported<svc::ProtocolsPerHandle>(boot.ProtocolsPerHandle);
    fill_unsupported<svc::LocateHandleBuffer>(boot.LocateHandleBuffer);
    fill_unsupported<svc::LocateProtocol>(boot.LocateProtocol);
    fill_unsupported<svc::InstallMultipleProtocolInterfaces>(boot.InstallMultipleProtocolInterfaces);
    fill_unsupported<svc::UninstallMultipleProtocolInterfaces>(boot.UninstallMultipleProtocolInterfaces);
    fill_unsupported<svc::CalculateCrc32>(boot.CalculateCrc32);
    fill_unsupported<svc::CreateEventEx>(boot.CreateEventEx);

    fill_unsupported<svc::GetTime>(runtime.GetTime);
    fill_unsupported<svc::SetTime>(runtime.SetTime);
    fill_unsupported<svc::GetWakeupTime>(runtime.GetWakeupTime);
    fill_unsupported<svc::SetWakeupTime>(runtime.SetWakeupTime);
    fill_unsupported<svc::SetVirtualAddressMap>(runtime.SetVirtualAddressMap);
    fill_unsupported<svc::ConvertPointer>(runtime.ConvertPointer);
    fill_unsupported<svc::GetVariable>(runtime.GetVariable);
    fill_unsupported<svc::GetNextVariableName>(runtime.GetNextVariableName);
    fill_unsupported<svc::SetVariable>(runtime.SetVariable);
    fill_unsupported<svc::GetNextHighMonotonicCount>(runtime.GetNextHighMonotonicCount);
    fill_unsupported<svc::UpdateCapsule>(runtime.UpdateCapsule);
    fill_unsupported<svc::QueryCapsuleCapabilities>(runtime.QueryCapsuleCapabilities);
    fill_unsupported<svc::QueryVariableInfo>(runtime.QueryVariableInfo);
    // RaiseTPL, RestoreTPL, CopyMem, SetMem and ResetSystem return no status and always
    // have a behaviour.
}

}  // namespace sim
