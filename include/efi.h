// UEFI records, status values, GUIDs, services and protocols that the boot image uses.
// Layouts follow the UEFI specification for 64-bit targets; every fixed layout is asserted.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Describes the firmware's binary interface as plain structs of data and function pointers, so
// boot code can call UEFI without a firmware SDK. Work starts from the system table: it leads to
// the boot and runtime services, the consoles and the configuration tables. A protocol is then
// found by passing its GUID to a boot service, which hands back an interface pointer, and most
// calls through that pointer take it again as their first argument. ExitBootServices divides the
// use of these types: boot services and the protocols found through them belong before it, runtime
// services may also be called after it. Field order and width are the contract with the firmware,
// and the static asserts stop the build when a checked one moves.
typedef uint64_t efi_status;
// Handles and events are both bare void pointers, so the compiler accepts one in place of the
// other, or any object pointer. Keep argument order with care. They are opaque tokens of the
// firmware and must not be dereferenced.
typedef void* efi_handle;
typedef void* efi_event;
// Addresses are integers rather than pointers, so a buffer needs an explicit cast on its way in or
// out. During boot services UEFI maps memory one to one, which is what lets the same number serve
// as a pointer.
typedef uint64_t efi_physical_address;
typedef uint64_t efi_virtual_address;
typedef uint64_t efi_tpl;

// Statuses with it are errors, the others warnings. A call has succeeded only with
// EFI_SUCCESS: a warning promises none of the call's outputs.
constexpr efi_status EFI_ERROR_BIT = 0x8000000000000000ull;

constexpr efi_status EFI_SUCCESS = 0;
// An error is the top bit joined with a small number, so EFI_NOT_FOUND is 0x800000000000000e.
// Compare with the whole constant: the bare 14 without the top bit would be a different status, a
// warning.
constexpr efi_status EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr efi_status EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr efi_status EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr efi_status EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
// Part of a two-step pattern: a call with too small a buffer fails with this status and stores the
// needed size, and the caller allocates and calls again. GetMemoryMap, GetVariable, LocateHandle
// and GetInfo work this way.
constexpr efi_status EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
// Not a failure when polling: ReadKeyStroke gives it when no key is waiting, CheckEvent when the
// event is not signalled.
constexpr efi_status EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr efi_status EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr efi_status EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
constexpr efi_status EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr efi_status EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
constexpr efi_status EFI_VOLUME_FULL = EFI_ERROR_BIT | 11;
constexpr efi_status EFI_NO_MEDIA = EFI_ERROR_BIT | 12;
constexpr efi_status EFI_MEDIA_CHANGED = EFI_ERROR_BIT | 13;
constexpr efi_status EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr efi_status EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr efi_status EFI_NO_RESPONSE = EFI_ERROR_BIT | 16;
constexpr efi_status EFI_NO_MAPPING = EFI_ERROR_BIT | 17;
constexpr efi_status EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr efi_status EFI_NOT_STARTED = EFI_ERROR_BIT | 19;
constexpr efi_status EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
constexpr efi_status EFI_ABORTED = EFI_ERROR_BIT | 21;
// The numbers jump from 21 to 26 here. They are fixed by UEFI, so a status added in between takes
// its number from the specification and not from its place in this list.
constexpr efi_status EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;

// The first three fields are integers in native byte order and the last eight are plain bytes. On
// a little-endian machine a data1 of 0x9042a9de lies in memory as de a9 42 90, so the bytes of a
// GUID do not read in the order of its printed form. The struct needs 4-byte alignment.
struct efi_guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(efi_guid) == 16, "EFI_GUID is 16 bytes");

// Compares field by field instead of calling a memory compare, which keeps it usable in constant
// expressions and free of library code. There is no padding in the struct (4 + 2 + 2 + 8 bytes),
// so equal fields mean equal GUIDs. Both references must name real objects; there is no null case.
constexpr bool efi_guid_equal(const efi_guid& a, const efi_guid& b) {
    // The integers settle most comparisons early, and some GUIDs differ nowhere else:
    // EFI_DEVICE_PATH_PROTOCOL_GUID and EFI_FILE_INFO_ID differ just in data1, 0x09576e91 against
    // 0x09576e92.
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    // The tail still has to be compared, as data1 to data3 can agree by chance or by a common
    // scheme; one differing byte ends the loop with false.
    for (int i = 0; i < 8; i++)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}

// Asked for on an image's own handle, this leads to efi_loaded_image_protocol and from there to
// the device it came from and its load options.
constexpr efi_guid EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Opens the system, boot services and runtime services tables. Its 24 bytes put the first entry of
// each table at 0x18. HeaderSize counts the whole table, not this struct, and CRC32 is computed
// over that length with the CRC32 field itself taken as zero.
struct efi_table_header {
    uint64_t Signature;
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t CRC32;
    uint32_t Reserved;
};
static_assert(sizeof(efi_table_header) == 24, "EFI_TABLE_HEADER layout");

// The fixed 32-bit underlying type matches the firmware's argument width and lets the enum hold
// values outside this list, which firmware and OS loaders may use. A switch over memory types
// therefore needs a default that treats the memory as not free.
enum efi_memory_type : uint32_t {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    // The usual type for a loader's own buffers. The firmware does not reuse such memory after the
    // exit, so data handed to the kernel can stay in it until the kernel reclaims it.
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    // Runtime code and data must survive into the kernel and stay mapped, because the runtime
    // services table and its functions live in them.
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    // Free memory. Before ExitBootServices it must still be obtained through AllocatePages or
    // AllocatePool, since the firmware allocates from it too.
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    // Memory of a confidential guest that has to be accepted before its first access. It is not
    // usable as ordinary free memory until then.
    EfiUnacceptedMemoryType = 15,
    // A bound for range checks, one past the last listed type, and not a type to allocate.
    EfiMaxMemoryType = 16,
};

// Decides how AllocatePages reads *memory on entry. AllocateAnyPages ignores it,
// AllocateMaxAddress takes it as the highest address the block may reach, and AllocateAddress
// takes it as the exact start. With the last two an uninitialized variable gives a wrong or
// failing request.
enum efi_allocate_type : uint32_t {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
};

// The unit of UEFI page counts, whatever page size the kernel uses later. Byte sizes are rounded
// up: 10000 bytes need (10000 + 4095) / 4096 = 3 pages.
constexpr uint64_t EFI_PAGE_SIZE = 4096;

// In a memory map the cacheability bits from UC to UCE tell what the region supports, not how it
// is mapped now. Several can be set at once, so test a bit with & rather than comparing the value.
constexpr uint64_t EFI_MEMORY_UC = 0x1;
constexpr uint64_t EFI_MEMORY_WC = 0x2;
constexpr uint64_t EFI_MEMORY_WT = 0x4;
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_UCE = 0x10;
// Despite its name this is a cacheability attribute, write-protected caching. Making pages
// read-only takes EFI_MEMORY_RO; RP and XP are the matching bits against reading and executing.
constexpr uint64_t EFI_MEMORY_WP = 0x1000;
constexpr uint64_t EFI_MEMORY_RP = 0x2000;
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_NV = 0x8000;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;
constexpr uint64_t EFI_MEMORY_SP = 0x40000;
constexpr uint64_t EFI_MEMORY_CPU_CRYPTO = 0x80000;
// Marks regions the runtime services need after the exit. These are the ones to give a virtual
// address for SetVirtualAddressMap. The value equals EFI_ERROR_BIT, but the two are unrelated.
constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

// Do not index a memory map as an array of this struct. The firmware may use larger descriptors,
// and GetMemoryMap returns the real stride in descriptor_size: with a stride of 48, the third
// entry is at byte 96, while array indexing would look at byte 80.
struct efi_memory_descriptor {
    uint32_t Type;
    // Names the gap that 8-byte alignment of PhysicalStart needs, so the layout is visible in the
    // source. It carries no data.
    uint32_t Pad;
    efi_physical_address PhysicalStart;
    // Filled in by the operating system side for SetVirtualAddressMap.
    efi_virtual_address VirtualStart;
    // Counts 4096-byte pages, so the region ends before PhysicalStart + NumberOfPages * 4096. A
    // count of 2^52 or more would overflow that product.
    uint64_t NumberOfPages;
    uint64_t Attribute;
};
static_assert(sizeof(efi_memory_descriptor) == 40, "EFI_MEMORY_DESCRIPTOR layout");
static_assert(offsetof(efi_memory_descriptor, PhysicalStart) == 8, "EFI_MEMORY_DESCRIPTOR layout");
static_assert(offsetof(efi_memory_descriptor, Attribute) == 32, "EFI_MEMORY_DESCRIPTOR layout");

// Length is two bytes, low byte first, because nodes follow one another without alignment. Combine
// them as Length[0] | Length[1] << 8: {0x2a, 0x01} is 298. Adding this to the node's address gives
// the next node. A length below 4 cannot be valid, and a walk that accepts 0 never advances.
struct efi_device_path_protocol {
    uint8_t Type;
    uint8_t SubType;
    uint8_t Length[2];
};
static_assert(sizeof(efi_device_path_protocol) == 4, "EFI_DEVICE_PATH_PROTOCOL layout");

// Selects which of the other search arguments count: AllHandles uses neither, ByRegisterNotify
// uses the search key from RegisterProtocolNotify, and ByProtocol uses the GUID.
enum efi_locate_search_type : uint32_t {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

enum efi_timer_delay : uint32_t {
    TimerCancel = 0,
    TimerPeriodic = 1,
    TimerRelative = 2,
};

// The function pointers carry no calling-convention attribute. That fits AArch64, where UEFI
// follows the normal procedure call standard. A callback must use the same plain convention.
typedef void (*efi_event_notify)(efi_event event, void* context);

// Can be used without a notify flag; such a timer needs no notify function and is simply waited on
// or checked.
constexpr uint32_t EVT_TIMER = 0x80000000;
// The two notify flags exclude each other: WAIT runs the function when somebody waits on or checks
// the event, SIGNAL when the event is signalled. An event with EVT_NOTIFY_SIGNAL cannot be given
// to WaitForEvent.
constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100;
constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200;

// A higher number means higher priority and blocks notifications at or below it. WaitForEvent
// works just at TPL_APPLICATION and answers EFI_UNSUPPORTED at another level.
constexpr efi_tpl TPL_APPLICATION = 4;
constexpr efi_tpl TPL_CALLBACK = 8;
constexpr efi_tpl TPL_NOTIFY = 16;

// The firmware fills this table and calls go by offset, so entries that the boot never uses must
// stay to hold the later ones in place. After the 24-byte header each entry takes 8 bytes, which
// gives entry n, counted from 0, the offset 24 + 8 * n.
struct efi_boot_services {
    efi_table_header Hdr;
    // Returns the previous level, which has to be kept for RestoreTPL. Raise and restore nest, and
    // code between them should be short because it holds back other event handlers.
    efi_tpl (*RaiseTPL)(efi_tpl new_tpl);
    void (*RestoreTPL)(efi_tpl old_tpl);
    // On success *memory is the start of the block. Blocks from here go back through FreePages
    // with the same page count, not through FreePool.
    efi_status (*AllocatePages)(efi_allocate_type type, efi_memory_type memory_type, uint64_t pages,
                                efi_physical_address* memory);
    efi_status (*FreePages)(efi_physical_address memory, uint64_t pages);
    // Size in bytes goes in and out through memory_map_size. Allocating the buffer can itself add
    // descriptors, so ask for some more than the first call reported. The returned map_key names
    // this state of the map and is what ExitBootServices checks.
    efi_status (*GetMemoryMap)(uint64_t* memory_map_size, efi_memory_descriptor* memory_map,
                               uint64_t* map_key, uint64_t* descriptor_size, uint32_t* descriptor_version);
    // Pool memory is 8-byte aligned, no more; use AllocatePages for buffers that need page
    // alignment. Release it with FreePool.
    efi_status (*AllocatePool)(efi_memory_type pool_type, uint64_t size, void** buffer);
    efi_status (*FreePool)(void* buffer);
    // The event is owned by the caller and needs CloseEvent, also on error paths after a
    // successful creation.
    efi_status (*CreateEvent)(uint32_t type, efi_tpl notify_tpl, efi_event_notify notify_function,
                              void* notify_context, efi_event* event);
    // The time is in units of 100 ns, unlike Stall. A wait of 10000000 microseconds is therefore
    // 100000000 units. TimerRelative counts from now, and TimerCancel stops a running timer.
    efi_status (*SetTimer)(efi_event event, efi_timer_delay type, uint64_t trigger_time);
    // Blocks until one of the events is signalled and stores its position in *index. Putting a key
    // event and a timer in one array gives a wait with a limit, where the index tells which of
    // them ended it.
    efi_status (*WaitForEvent)(uint64_t number_of_events, efi_event* event, uint64_t* index);
    efi_status (*SignalEvent)(efi_event event);
    efi_status (*CloseEvent)(efi_event event);
    // The non-blocking counterpart of WaitForEvent. A success also clears the signalled state, so
    // a second check does not report the same signal again.
    efi_status (*CheckEvent)(efi_event event);
    efi_status (*InstallProtocolInterface)(efi_handle* handle, const efi_guid* protocol, uint32_t interface_type,
                                           void* interface);
    efi_status (*ReinstallProtocolInterface)(efi_handle handle, const efi_guid* protocol, void* old_interface,
                                             void* new_interface);
    efi_status (*UninstallProtocolInterface)(efi_handle handle, const efi_guid* protocol, void* interface);
    // The returned interface still belongs to whoever installed it; the caller must not free it.
    efi_status (*HandleProtocol)(efi_handle handle, const efi_guid* protocol, void** interface);
    // Occupies offset 0xa0. Without it RegisterProtocolNotify and everything after it would be
    // called 8 bytes too early.
    void* Reserved;
    efi_status (*RegisterProtocolNotify)(const efi_guid* protocol, efi_event event, void** registration);
    // buffer_size is in bytes, not handles: three handles take 24. LocateHandleBuffer reports a
    // count instead, so the two results must not be mixed up.
    efi_status (*LocateHandle)(efi_locate_search_type search_type, const efi_guid* protocol, void* search_key,
                               uint64_t* buffer_size, efi_handle* buffer);
    // Moves *device_path forward to the part that the found handle does not cover. Pass a copy of
    // the pointer if the start of the path is needed later, for example to free it.
    efi_status (*LocateDevicePath)(const efi_guid* protocol, efi_device_path_protocol** device_path,
                                   efi_handle* device);
    // Adds an entry to the system table's configuration tables, replaces the one with the same
    // GUID, or removes it when table is NULL. The entry keeps the pointer, so the table's memory
    // has to outlive the boot services if the kernel is to read it.
    efi_status (*InstallConfigurationTable)(const efi_guid* guid, void* table);
    // With a source_buffer the image comes from memory, otherwise from device_path.
    // EFI_SECURITY_VIOLATION is special: the image can be loaded and have a handle although it may
    // not be started, so that handle still needs UnloadImage.
    efi_status (*LoadImage)(uint8_t boot_policy, efi_handle parent_image_handle,
                            efi_device_path_protocol* device_path, void* source_buffer, uint64_t source_size,
                            efi_handle* image_handle);
    efi_status (*StartImage)(efi_handle image_handle, uint64_t* exit_data_size, char16_t** exit_data);
    efi_status (*Exit)(efi_handle image_handle, efi_status exit_status, uint64_t exit_data_size,
                       char16_t* exit_data);
    efi_status (*UnloadImage)(efi_handle image_handle);
    // Succeeds just with the map_key of the current memory map. An allocation after GetMemoryMap
    // makes the key stale and the answer is EFI_INVALID_PARAMETER; the caller then fetches the map
    // again and retries. After a failed try no boot services other than memory allocation ones may
    // be used, and after success none, so printing or freeing must be done before.
    efi_status (*ExitBootServices)(efi_handle image_handle, uint64_t map_key);
    efi_status (*GetNextMonotonicCount)(uint64_t* count);
    // Busy-waits for at least the given number of microseconds.
    efi_status (*Stall)(uint64_t microseconds);
    // The timeout is in seconds, and 0 turns the watchdog off. Firmware starts a five-minute one
    // before launching a boot option, which a long wait at a prompt could run into.
    efi_status (*SetWatchdogTimer)(uint64_t timeout, uint64_t watchdog_code, uint64_t data_size,
                                   char16_t* watchdog_data);
    efi_status (*ConnectController)(efi_handle controller_handle, efi_handle* driver_image_handle,
                                    efi_device_path_protocol* remaining_device_path, uint8_t recursive);
    // A NULL driver handle disconnects every driver managing the controller, and a NULL child
    // handle all its children.
    efi_status (*DisconnectController)(efi_handle controller_handle, efi_handle driver_image_handle,
                                       efi_handle child_handle);
    efi_status (*OpenProtocol)(efi_handle handle, const efi_guid* protocol, void** interface,
                               efi_handle agent_handle, efi_handle controller_handle, uint32_t attributes);
    efi_status (*CloseProtocol)(efi_handle handle, const efi_guid* protocol, efi_handle agent_handle,
                                efi_handle controller_handle);
    efi_status (*OpenProtocolInformation)(efi_handle handle, const efi_guid* protocol, void** entry_buffer,
                                          uint64_t* entry_count);
    efi_status (*ProtocolsPerHandle)(efi_handle handle, efi_guid*** protocol_buffer,
                                     uint64_t* protocol_buffer_count);
    // Allocates the array from pool, which saves the sizing call that LocateHandle needs. The
    // caller frees the array with FreePool; the handles in it are not freed.
    efi_status (*LocateHandleBuffer)(efi_locate_search_type search_type, const efi_guid* protocol,
                                     void* search_key, uint64_t* no_handles, efi_handle** buffer);
    // Returns the first match in the handle database. Where several devices offer the protocol,
    // list the handles and choose among them instead.
    efi_status (*LocateProtocol)(const efi_guid* protocol, void* registration, void** interface);
    // The variable part is pairs of GUID pointer and interface pointer, ended by a null pointer.
    // Write the end as nullptr or a cast null: a plain 0 is passed as a 32-bit int, and its upper
    // half need not be zero when read as a pointer.
    efi_status (*InstallMultipleProtocolInterfaces)(efi_handle* handle, ...);
    efi_status (*UninstallMultipleProtocolInterfaces)(efi_handle handle, ...);
    efi_status (*CalculateCrc32)(const void* data, uint64_t data_size, uint32_t* crc32);
    void (*CopyMem)(void* destination, const void* source, uint64_t length);
    // The size comes before the value, the reverse of C's memset. Swapped arguments compile
    // without an error because both are integers.
    void (*SetMem)(void* buffer, uint64_t size, uint8_t value);
    efi_status (*CreateEventEx)(uint32_t type, efi_tpl notify_tpl, efi_event_notify notify_function,
                                const void* notify_context, const efi_guid* event_group, efi_event* event);
};
// Spot checks along the table: AllocatePages follows the header and two entries, 24 + 2 * 8 =
// 0x28. Swapping two neighbours between the checked entries moves no checked offset, so their
// order has to be compared with the specification by hand.
static_assert(offsetof(efi_boot_services, AllocatePages) == 0x28, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(efi_boot_services, HandleProtocol) == 0x98, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(efi_boot_services, InstallConfigurationTable) == 0xc0, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(efi_boot_services, ExitBootServices) == 0xe8, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(efi_boot_services, DisconnectController) == 0x110, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(efi_boot_services, LocateHandleBuffer) == 0x138, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(efi_boot_services, LocateProtocol) == 0x140, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(efi_boot_services, CopyMem) == 0x160, "EFI_BOOT_SERVICES layout");
// The header and 44 pointers: 24 + 44 * 8 = 376 = 0x178. An entry added or lost changes this.
static_assert(sizeof(efi_boot_services) == 0x178, "EFI_BOOT_SERVICES layout");

struct efi_time {
    uint16_t Year;
    uint8_t Month;
    uint8_t Day;
    uint8_t Hour;
    uint8_t Minute;
    uint8_t Second;
    uint8_t Pad1;
    uint32_t Nanosecond;
    // Minutes from UTC, signed, from -1440 to 1440; the value 2047 means that no zone is given and
    // the time is local.
    int16_t TimeZone;
    uint8_t Daylight;
    uint8_t Pad2;
};
static_assert(sizeof(efi_time) == 16, "EFI_TIME layout");

// These bits combine. Runtime access requires boot service access as well, so a persistent
// variable that the kernel can read has 0x1 | 0x2 | 0x4 = 0x7.
constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// The vendor of the architectural variables ("SecureBoot", "SetupMode", ...).
constexpr efi_guid EFI_GLOBAL_VARIABLE = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

// The table remains after the exit. Its function pointers are physical addresses until
// SetVirtualAddressMap succeeds and virtual ones afterwards.
struct efi_runtime_services {
    efi_table_header Hdr;
    efi_status (*GetTime)(efi_time* time, void* capabilities);
    efi_status (*SetTime)(efi_time* time);
    efi_status (*GetWakeupTime)(uint8_t* enabled, uint8_t* pending, efi_time* time);
    efi_status (*SetWakeupTime)(uint8_t enable, efi_time* time);
    // May be called once, after ExitBootServices. Size, stride and version must be those that
    // GetMemoryMap returned, with VirtualStart filled in for the runtime regions.
    efi_status (*SetVirtualAddressMap)(uint64_t memory_map_size, uint64_t descriptor_size,
                                       uint32_t descriptor_version, efi_memory_descriptor* virtual_map);
    efi_status (*ConvertPointer)(uint64_t debug_disposition, void** address);
    // *data_size holds the buffer's size in bytes on entry and the variable's on return. The data
    // are raw bytes, so a string value is not certain to end in NUL.
    efi_status (*GetVariable)(const char16_t* variable_name, const efi_guid* vendor_guid, uint32_t* attributes,
                              uint64_t* data_size, void* data);
    // An iterator: start with an empty name, then pass the name and GUID just received to get the
    // next one. It ends with EFI_NOT_FOUND. The name size is in bytes, twice the number of
    // characters.
    efi_status (*GetNextVariableName)(uint64_t* variable_name_size, char16_t* variable_name,
                                      efi_guid* vendor_guid);
    // A data_size of 0 deletes the variable, unless the attributes ask for an append. An empty
    // value therefore cannot be stored.
    efi_status (*SetVariable)(const char16_t* variable_name, const efi_guid* vendor_guid, uint32_t attributes,
                              uint64_t data_size, const void* data);
    efi_status (*GetNextHighMonotonicCount)(uint32_t* high_count);
    // Has no status because it does not return.
    void (*ResetSystem)(uint32_t reset_type, efi_status reset_status, uint64_t data_size, void* reset_data);
    efi_status (*UpdateCapsule)(void** capsule_header_array, uint64_t capsule_count,
                                efi_physical_address scatter_gather_list);
    efi_status (*QueryCapsuleCapabilities)(void** capsule_header_array, uint64_t capsule_count,
                                           uint64_t* maximum_capsule_size, uint32_t* reset_type);
    efi_status (*QueryVariableInfo)(uint32_t attributes, uint64_t* maximum_variable_storage_size,
                                    uint64_t* remaining_variable_storage_size, uint64_t* maximum_variable_size);
};
// Four entries come before SetVirtualAddressMap: 24 + 4 * 8 = 0x38.
static_assert(offsetof(efi_runtime_services, SetVirtualAddressMap) == 0x38, "EFI_RUNTIME_SERVICES layout");
static_assert(offsetof(efi_runtime_services, GetVariable) == 0x48, "EFI_RUNTIME_SERVICES layout");
static_assert(offsetof(efi_runtime_services, SetVariable) == 0x58, "EFI_RUNTIME_SERVICES layout");
static_assert(sizeof(efi_runtime_services) == 0x88, "EFI_RUNTIME_SERVICES layout");

// One of the two fields tells the key: a printing key has ScanCode 0 and its character, while
// arrows, function keys and Escape have a scan code and UnicodeChar 0. Enter counts as a
// character, carriage return.
struct efi_input_key {
    uint16_t ScanCode;
    char16_t UnicodeChar;
};
static_assert(sizeof(efi_input_key) == 4, "EFI_INPUT_KEY layout");

struct efi_simple_text_input_protocol {
    efi_status (*Reset)(efi_simple_text_input_protocol* self, uint8_t extended_verification);
    // Does not wait. It takes one pending key or answers EFI_NOT_READY, so wait on WaitForKey
    // first.
    efi_status (*ReadKeyStroke)(efi_simple_text_input_protocol* self, efi_input_key* key);
    // An event for WaitForEvent, owned by the firmware; it must not be closed. A wakeup does not
    // promise a full key stroke, hence the need to check ReadKeyStroke's status.
    efi_event WaitForKey;
};
static_assert(offsetof(efi_simple_text_input_protocol, WaitForKey) == 0x10, "EFI_SIMPLE_TEXT_INPUT_PROTOCOL layout");

struct efi_simple_text_output_protocol {
    efi_status (*Reset)(efi_simple_text_output_protocol* self, uint8_t extended_verification);
    // Takes NUL-terminated UTF-16. A line feed moves down without returning to the first column,
    // so a new line needs both "\r" and "\n".
    efi_status (*OutputString)(efi_simple_text_output_protocol* self, const char16_t* string);
    efi_status (*TestString)(efi_simple_text_output_protocol* self, const char16_t* string);
    efi_status (*QueryMode)(efi_simple_text_output_protocol* self, uint64_t mode_number, uint64_t* columns,
                            uint64_t* rows);
    efi_status (*SetMode)(efi_simple_text_output_protocol* self, uint64_t mode_number);
    efi_status (*SetAttribute)(efi_simple_text_output_protocol* self, uint64_t attribute);
    efi_status (*ClearScreen)(efi_simple_text_output_protocol* self);
    efi_status (*SetCursorPosition)(efi_simple_text_output_protocol* self, uint64_t column, uint64_t row);
    efi_status (*EnableCursor)(efi_simple_text_output_protocol* self, uint8_t visible);
    // Left untyped because the declarations give no structure for it; it completes the 0x50 bytes.
    void* Mode;
};
static_assert(offsetof(efi_simple_text_output_protocol, OutputString) == 0x08,
              "EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL layout");
static_assert(sizeof(efi_simple_text_output_protocol) == 0x50, "EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL layout");

// One entry of a plain array with a stride of 24 bytes. A lookup compares VendorGuid with
// efi_guid_equal and then casts VendorTable to the type that GUID stands for.
struct efi_configuration_table {
    efi_guid VendorGuid;
    void* VendorTable;
};
static_assert(sizeof(efi_configuration_table) == 24, "EFI_CONFIGURATION_TABLE layout");

// The root of everything else here. The console pointers and BootServices must not be used after
// ExitBootServices, while RuntimeServices and ConfigurationTable remain meaningful to the kernel.
struct efi_system_table {
    efi_table_header Hdr;
    char16_t* FirmwareVendor;
    // Four bytes of implicit padding follow, as the next field is an 8-byte pointer. The layout
    // thus holds for 64-bit targets.
    uint32_t FirmwareRevision;
    efi_handle ConsoleInHandle;
    efi_simple_text_input_protocol* ConIn;
    efi_handle ConsoleOutHandle;
    efi_simple_text_output_protocol* ConOut;
    efi_handle StandardErrorHandle;
    efi_simple_text_output_protocol* StdErr;
    efi_runtime_services* RuntimeServices;
    efi_boot_services* BootServices;
    // The number of entries in ConfigurationTable, not bytes. Installing a table can change both
    // the count and the array's address, so read them again afterwards.
    uint64_t NumberOfTableEntries;
    efi_configuration_table* ConfigurationTable;
};
static_assert(offsetof(efi_system_table, ConOut) == 0x40, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(efi_system_table, RuntimeServices) == 0x58, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(efi_system_table, BootServices) == 0x60, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(efi_system_table, ConfigurationTable) == 0x70, "EFI_SYSTEM_TABLE layout");
static_assert(sizeof(efi_system_table) == 0x78, "EFI_SYSTEM_TABLE layout");

struct efi_loaded_image_protocol {
    uint32_t Revision;
    efi_handle ParentHandle;
    efi_system_table* SystemTable;
    efi_handle DeviceHandle;
    efi_device_path_protocol* FilePath;
    void* Reserved;
    // In bytes. For a UTF-16 command line the number of characters is half of this, and the text
    // should be bounded by this size, as a terminating NUL is not assured.
    uint32_t LoadOptionsSize;
    void* LoadOptions;
    // The image's place in memory, with ImageSize bytes from there on.
    void* ImageBase;
    uint64_t ImageSize;
    efi_memory_type ImageCodeType;
    efi_memory_type ImageDataType;
    efi_status (*Unload)(efi_handle image_handle);
};
// Revision is 4 bytes, but the pointer after it needs 8-byte alignment, so DeviceHandle is at 8 +
// 2 * 8 = 0x18. LoadOptions likewise follows its 4-byte size at the next multiple of 8.
static_assert(offsetof(efi_loaded_image_protocol, DeviceHandle) == 0x18, "EFI_LOADED_IMAGE_PROTOCOL layout");
static_assert(offsetof(efi_loaded_image_protocol, LoadOptionsSize) == 0x30, "EFI_LOADED_IMAGE_PROTOCOL layout");
static_assert(offsetof(efi_loaded_image_protocol, LoadOptions) == 0x38, "EFI_LOADED_IMAGE_PROTOCOL layout");
static_assert(sizeof(efi_loaded_image_protocol) == 0x60, "EFI_LOADED_IMAGE_PROTOCOL layout");

constexpr efi_guid EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};

// Changes page permissions, with RP, XP and RO as the accepted attributes. Base and length must be
// multiples of 4096. Firmware need not offer this protocol, so callers have to cope when it is not
// found.
struct efi_memory_attribute_protocol {
    // Gives one answer for the whole range; when its pages differ the call fails with
    // EFI_NO_MAPPING.
    efi_status (*GetMemoryAttributes)(efi_memory_attribute_protocol* self, efi_physical_address base_address,
                                      uint64_t length, uint64_t* attributes);
    // Adds the given bits and leaves the others. Turning writable data into code therefore takes
    // two calls: set EFI_MEMORY_RO here, then remove EFI_MEMORY_XP with ClearMemoryAttributes. In
    // that order the pages are not writable and executable at the same time.
    efi_status (*SetMemoryAttributes)(efi_memory_attribute_protocol* self, efi_physical_address base_address,
                                      uint64_t length, uint64_t attributes);
    efi_status (*ClearMemoryAttributes)(efi_memory_attribute_protocol* self, efi_physical_address base_address,
                                        uint64_t length, uint64_t attributes);
};
static_assert(sizeof(efi_memory_attribute_protocol) == 24, "EFI_MEMORY_ATTRIBUTE_PROTOCOL layout");

constexpr efi_guid EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// The raw entropy source, without conditioning.
constexpr efi_guid EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

struct efi_rng_protocol {
    // The list size is in bytes, 16 per algorithm GUID.
    efi_status (*GetInfo)(efi_rng_protocol* self, uint64_t* algorithm_list_size, efi_guid* algorithm_list);
    // A NULL algorithm selects the firmware's default one.
    efi_status (*GetRNG)(efi_rng_protocol* self, const efi_guid* algorithm, uint64_t value_length, uint8_t* value);
};
static_assert(offsetof(efi_rng_protocol, GetRNG) == 8, "EFI_RNG_PROTOCOL layout");
static_assert(sizeof(efi_rng_protocol) == 16, "EFI_RNG_PROTOCOL layout");

// EFI_SMBIOS_PROTOCOL (UEFI Platform Initialization): the firmware's SMBIOS records, one at a
// time. Records are byte-packed and unaligned; callers read them byte-wise.
constexpr efi_guid EFI_SMBIOS_PROTOCOL_GUID = {
    0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};

// A 16-bit number for a record, unrelated to efi_handle. The narrow type matters, because the
// firmware writes through a pointer to it.
typedef uint16_t efi_smbios_handle;
typedef uint8_t efi_smbios_type;
// Given to GetNext, searches from the first record; given to Add, asks for any free handle.
constexpr efi_smbios_handle EFI_SMBIOS_HANDLE_PI_RESERVED = 0xfffe;

// Left incomplete: the type, length and handle bytes of a record are read one by one, as a
// record need not be aligned.
struct efi_smbios_table_header;

// GetNext uses *smbios_handle as its cursor: set it to EFI_SMBIOS_HANDLE_PI_RESERVED, call, and
// leave it alone between calls. The walk ends with EFI_NOT_FOUND. The record pointer leads into
// firmware memory and is not freed.
struct efi_smbios_protocol {
    efi_status (*Add)(efi_smbios_protocol* self, efi_handle producer_handle, efi_smbios_handle* smbios_handle,
                      const efi_smbios_table_header* record);
    efi_status (*UpdateString)(efi_smbios_protocol* self, efi_smbios_handle* smbios_handle, uint64_t* string_number,
                               const char* string);
    efi_status (*Remove)(efi_smbios_protocol* self, efi_smbios_handle smbios_handle);
    // A NULL type walks every record; the producer handle is optional.
    efi_status (*GetNext)(efi_smbios_protocol* self, efi_smbios_handle* smbios_handle, efi_smbios_type* type,
                          efi_smbios_table_header** record, efi_handle* producer_handle);
    // Two single bytes right after the four pointers, at 32 and 33; the compiler pads the struct
    // to 40.
    uint8_t MajorVersion;
    uint8_t MinorVersion;
};
static_assert(offsetof(efi_smbios_protocol, GetNext) == 24, "EFI_SMBIOS_PROTOCOL layout");
static_assert(offsetof(efi_smbios_protocol, MajorVersion) == 32, "EFI_SMBIOS_PROTOCOL layout");
static_assert(offsetof(efi_smbios_protocol, MinorVersion) == 33, "EFI_SMBIOS_PROTOCOL layout");

// Measured boot: EFI_TCG2_PROTOCOL (TCG EFI Protocol Specification) and
// EFI_CC_MEASUREMENT_PROTOCOL (UEFI specification), with the event records they log.
constexpr efi_guid EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
// The counterpart of the TCG2 protocol for confidential virtual machines, which measure into the
// platform's own registers instead of a TPM's PCRs.
constexpr efi_guid EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};

// Names the log layout asked of GetEventLog. The 1.2 format holds SHA-1 digests alone, the 2
// format one digest per active algorithm.
typedef uint32_t efi_tcg2_event_log_format;
constexpr efi_tcg2_event_log_format EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
constexpr efi_tcg2_event_log_format EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;
typedef uint32_t efi_cc_event_log_format;
constexpr efi_cc_event_log_format EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x2;
// Not a PCR number. MapPcrToMrIndex translates one into the other.
typedef uint32_t efi_cc_mr_index;

// HashLogExtendEvent flags; 0 hashes, extends and logs.
constexpr uint64_t EFI_TCG2_EXTEND_ONLY = 0x1;
// Tells the firmware that the data are a PE/COFF image, to be hashed by the Authenticode rules
// instead of byte by byte. Do not set it for other data such as a command line or an initrd.
constexpr uint64_t EFI_TCG2_PE_COFF_IMAGE = 0x10;
// Same values as the TCG2 flags, but they belong to the other protocol; keeping two sets of names
// shows which call a flag is for.
constexpr uint64_t EFI_CC_FLAG_EXTEND_ONLY = 0x1;
constexpr uint64_t EFI_CC_FLAG_PE_COFF_IMAGE = 0x10;

constexpr uint16_t EFI_TCG2_EVENT_HEADER_VERSION = 1;
constexpr uint16_t EFI_CC_EVENT_HEADER_VERSION = 1;
// The event type whose data begin with a tcg_pc_client_tagged_event.
constexpr uint32_t EV_EVENT_TAG = 0x6;

// The event records are packed; the event data follow the header directly.
#pragma pack(push, 1)
struct efi_tcg2_event_header {
    // The size of this header alone, 14, and not of the record.
    uint32_t HeaderSize;
    uint16_t HeaderVersion;
    // At offset 6 because of the packing, so it is not aligned. Access it through the struct and
    // do not take a plain uint32_t pointer to it.
    uint32_t PCRIndex;
    uint32_t EventType;
};
struct efi_tcg2_event {
    // A tagged event with 20 bytes of data has Size 18 + 8 + 20 = 46, HeaderSize 14 and
    // taggedEventDataSize 20. The allocation must cover the 46 bytes, as sizeof gives just the
    // fixed 18.
    uint32_t Size;  // the whole record, event data included
    efi_tcg2_event_header Header;
};
struct efi_cc_event_header {
    uint32_t HeaderSize;
    uint16_t HeaderVersion;
    // Takes the place PCRIndex has in the TCG2 header. The two records have equal layouts, but a
    // PCR number written here unchanged would select the wrong register.
    efi_cc_mr_index MrIndex;
    uint32_t EventType;
};
struct efi_cc_event {
    uint32_t Size;
    efi_cc_event_header Header;
};
// TCG_PCClientTaggedEvent, the body of an EV_EVENT_TAG event; taggedEventData follows.
struct tcg_pc_client_tagged_event {
    uint32_t taggedEventID;
    uint32_t taggedEventDataSize;
};
#pragma pack(pop)
static_assert(sizeof(efi_tcg2_event_header) == 14, "EFI_TCG2_EVENT_HEADER layout");
static_assert(offsetof(efi_tcg2_event_header, PCRIndex) == 6, "EFI_TCG2_EVENT_HEADER layout");
static_assert(offsetof(efi_tcg2_event_header, EventType) == 10, "EFI_TCG2_EVENT_HEADER layout");
static_assert(sizeof(efi_tcg2_event) == 18, "EFI_TCG2_EVENT layout");
static_assert(offsetof(efi_tcg2_event, Header) == 4, "EFI_TCG2_EVENT layout");
static_assert(sizeof(efi_cc_event_header) == 14, "EFI_CC_EVENT_HEADER layout");
static_assert(offsetof(efi_cc_event_header, MrIndex) == 6, "EFI_CC_EVENT_HEADER layout");
static_assert(sizeof(efi_cc_event) == 18, "EFI_CC_EVENT layout");
static_assert(sizeof(tcg_pc_client_tagged_event) == 8, "TCG_PCClientTaggedEvent layout");

// Declared without a body: pointers to it suffice for the function types. Calling GetCapability
// with a real buffer would need the full definition.
struct efi_tcg2_boot_service_capability;
struct efi_tcg2_protocol {
    efi_status (*GetCapability)(efi_tcg2_protocol* self, efi_tcg2_boot_service_capability* capability);
    efi_status (*GetEventLog)(efi_tcg2_protocol* self, efi_tcg2_event_log_format format,
                              efi_physical_address* log_location, efi_physical_address* log_last_entry,
                              uint8_t* log_truncated);
    // data_to_hash is the buffer's address as an integer. One call hashes the data, extends the
    // register and logs the event. EFI_VOLUME_FULL means that the log had no room although the
    // register was extended, so repeating the call would extend it twice.
    efi_status (*HashLogExtendEvent)(efi_tcg2_protocol* self, uint64_t flags, efi_physical_address data_to_hash,
                                     uint64_t data_to_hash_length, efi_tcg2_event* event);
    efi_status (*SubmitCommand)(efi_tcg2_protocol* self, uint32_t input_size, uint8_t* input, uint32_t output_size,
                                uint8_t* output);
    efi_status (*GetActivePcrBanks)(efi_tcg2_protocol* self, uint32_t* active_pcr_banks);
    efi_status (*SetActivePcrBanks)(efi_tcg2_protocol* self, uint32_t active_pcr_banks);
    efi_status (*GetResultOfSetActivePcrBanks)(efi_tcg2_protocol* self, uint32_t* operation_present,
                                               uint32_t* response);
};
static_assert(offsetof(efi_tcg2_protocol, GetEventLog) == 0x08, "EFI_TCG2_PROTOCOL layout");
static_assert(offsetof(efi_tcg2_protocol, HashLogExtendEvent) == 0x10, "EFI_TCG2_PROTOCOL layout");
static_assert(sizeof(efi_tcg2_protocol) == 0x38, "EFI_TCG2_PROTOCOL layout");

struct efi_cc_boot_service_capability;
struct efi_cc_measurement_protocol {
    efi_status (*GetCapability)(efi_cc_measurement_protocol* self, efi_cc_boot_service_capability* capability);
    efi_status (*GetEventLog)(efi_cc_measurement_protocol* self, efi_cc_event_log_format format,
                              efi_physical_address* log_location, efi_physical_address* log_last_entry,
                              uint8_t* log_truncated);
    efi_status (*HashLogExtendEvent)(efi_cc_measurement_protocol* self, uint64_t flags,
                                     efi_physical_address data_to_hash, uint64_t data_to_hash_length,
                                     efi_cc_event* event);
    // Call this before building an efi_cc_event; its result goes into Header.MrIndex.
    efi_status (*MapPcrToMrIndex)(efi_cc_measurement_protocol* self, uint32_t pcr_index, efi_cc_mr_index* mr_index);
};
static_assert(offsetof(efi_cc_measurement_protocol, GetEventLog) == 0x08, "EFI_CC_MEASUREMENT_PROTOCOL layout");
static_assert(offsetof(efi_cc_measurement_protocol, HashLogExtendEvent) == 0x10,
              "EFI_CC_MEASUREMENT_PROTOCOL layout");
static_assert(offsetof(efi_cc_measurement_protocol, MapPcrToMrIndex) == 0x18, "EFI_CC_MEASUREMENT_PROTOCOL layout");
static_assert(sizeof(efi_cc_measurement_protocol) == 0x20, "EFI_CC_MEASUREMENT_PROTOCOL layout");

// The flattened device tree the firmware publishes, when it has one.
constexpr efi_guid EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

// EFI_RT_PROPERTIES_TABLE: the runtime services the firmware still offers after the exit.
constexpr efi_guid EFI_RT_PROPERTIES_TABLE_GUID = {
    0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};
// A bit of RuntimeServicesSupported. The bits do not follow the order of the services table:
// SetVirtualAddressMap is its fifth entry but has bit 7.
constexpr uint32_t EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

// Firmware without this table is taken to support all runtime services, so a missing table must
// not be read as a mask of 0.
struct efi_rt_properties_table {
    uint16_t Version;
    uint16_t Length;
    uint32_t RuntimeServicesSupported;
};
static_assert(offsetof(efi_rt_properties_table, RuntimeServicesSupported) == 4, "EFI_RT_PROPERTIES_TABLE layout");
static_assert(sizeof(efi_rt_properties_table) == 8, "EFI_RT_PROPERTIES_TABLE layout");

// Device paths: node types and subtypes, and the protocol that carries a handle's path.
// Every node starts with the 4-byte efi_device_path_protocol header; Length counts it.
constexpr efi_guid EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// The node types come first and the subtypes after them. A subtype has meaning just together with
// its type: 0x01 is a PCI node under HARDWARE_DEVICE_PATH and a hard drive under
// MEDIA_DEVICE_PATH, so test both bytes.
constexpr uint8_t HARDWARE_DEVICE_PATH = 0x01;
constexpr uint8_t ACPI_DEVICE_PATH = 0x02;
constexpr uint8_t MESSAGING_DEVICE_PATH = 0x03;
constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
constexpr uint8_t BBS_DEVICE_PATH = 0x05;
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;
constexpr uint8_t HW_PCI_DP = 0x01;
constexpr uint8_t HW_VENDOR_DP = 0x04;
constexpr uint8_t MEDIA_HARDDRIVE_DP = 0x01;
constexpr uint8_t MEDIA_VENDOR_DP = 0x03;
constexpr uint8_t MEDIA_FILEPATH_DP = 0x04;
// Ends one instance of a path that lists several devices, with more nodes after it. The path as a
// whole ends at type 0x7f with subtype 0xff; stopping on the type alone would cut such a path
// short.
constexpr uint8_t END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

// MEDIA_FILEPATH_DP: the header, then the path name as NUL-terminated UTF-16.
struct efi_filepath_device_path {
    efi_device_path_protocol Header;
    // The array length of 1 is a placeholder. The name "\a" has two characters and a NUL, 6 bytes,
    // so Header.Length is 10. Sizes must come from Length, as sizeof gives 6 for this struct.
    char16_t PathName[1];  // Header.Length - 4 bytes in all
};
static_assert(offsetof(efi_filepath_device_path, PathName) == 4, "FILEPATH_DEVICE_PATH layout");

// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL: both return a path in pool that the caller frees, or
// NULL when the text does not convert.
constexpr efi_guid EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};

// The two functions take no self pointer, unlike most protocol calls here. The returned path is
// released with FreePool.
struct efi_device_path_from_text_protocol {
    efi_device_path_protocol* (*ConvertTextToDeviceNode)(const char16_t* text_device_node);
    efi_device_path_protocol* (*ConvertTextToDevicePath)(const char16_t* text_device_path);
};
static_assert(offsetof(efi_device_path_from_text_protocol, ConvertTextToDevicePath) == 8,
              "EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL layout");
static_assert(sizeof(efi_device_path_from_text_protocol) == 16, "EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL layout");

// EFI_LOAD_FILE2_PROTOCOL: a device that hands out a file that is not on a file system.
// With no buffer, or one too small, LoadFile answers EFI_BUFFER_TOO_SMALL and the size needed.
constexpr efi_guid EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

struct efi_load_file2_protocol {
    // Used twice: first without a buffer to learn the size, then with one that large. boot_policy
    // must be 0 for this protocol, and file_path is what remains of the path after the device, as
    // LocateDevicePath leaves it.
    efi_status (*LoadFile)(efi_load_file2_protocol* self, efi_device_path_protocol* file_path, uint8_t boot_policy,
                           uint64_t* buffer_size, void* buffer);
};
static_assert(sizeof(efi_load_file2_protocol) == 8, "EFI_LOAD_FILE2_PROTOCOL layout");

// File access: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, EFI_FILE_PROTOCOL and EFI_FILE_INFO.
constexpr efi_guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

constexpr uint64_t EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;
constexpr uint64_t EFI_FILE_PROTOCOL_REVISION = 0x00010000;
// From this revision on the struct has the entries from OpenEx to FlushEx. With the first revision
// they must not be touched, so compare Revision before using them.
constexpr uint64_t EFI_FILE_PROTOCOL_REVISION2 = 0x00020000;

// Three combinations are valid for Open: read, read with write, and read with write and create.
// Write or create without read is rejected.
constexpr uint64_t EFI_FILE_MODE_READ = 0x0000000000000001ull;
constexpr uint64_t EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
constexpr uint64_t EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

constexpr uint64_t EFI_FILE_READ_ONLY = 0x01;
constexpr uint64_t EFI_FILE_HIDDEN = 0x02;
constexpr uint64_t EFI_FILE_SYSTEM = 0x04;
constexpr uint64_t EFI_FILE_RESERVED = 0x08;
constexpr uint64_t EFI_FILE_DIRECTORY = 0x10;
constexpr uint64_t EFI_FILE_ARCHIVE = 0x20;
// The settable attributes: 0x01 + 0x02 + 0x04 + 0x10 + 0x20 = 0x37, which leaves out
// EFI_FILE_RESERVED.
constexpr uint64_t EFI_FILE_VALID_ATTR = 0x37;

struct efi_file_io_token;
// Stands for an open file or directory. The same functions serve both; reading a directory yields
// one efi_file_info record per call instead of file bytes.
struct efi_file_protocol {
    uint64_t Revision;
    // The name is resolved relative to self, with backslashes between parts. attributes matter
    // just when the file is created. The new handle needs its own Close, independent of self.
    efi_status (*Open)(efi_file_protocol* self, efi_file_protocol** new_handle, const char16_t* file_name,
                       uint64_t open_mode, uint64_t attributes);
    efi_status (*Close)(efi_file_protocol* self);
    // Closes the handle in either case. If the file could not be deleted the result is a warning,
    // which lacks EFI_ERROR_BIT but is still not EFI_SUCCESS.
    efi_status (*Delete)(efi_file_protocol* self);
    // *buffer_size: bytes offered on entry, bytes read on return (0 at the end of the file).
    efi_status (*Read)(efi_file_protocol* self, uint64_t* buffer_size, void* buffer);
    // *buffer_size returns the bytes actually written, which can be fewer after an error.
    efi_status (*Write)(efi_file_protocol* self, uint64_t* buffer_size, const void* buffer);
    efi_status (*GetPosition)(efi_file_protocol* self, uint64_t* position);
    // In bytes from the start. The value with all 64 bits set moves to the end of the file
    // instead.
    efi_status (*SetPosition)(efi_file_protocol* self, uint64_t position);
    // Too small a buffer: EFI_BUFFER_TOO_SMALL and the size needed in *buffer_size.
    efi_status (*GetInfo)(efi_file_protocol* self, const efi_guid* information_type, uint64_t* buffer_size,
                          void* buffer);
    efi_status (*SetInfo)(efi_file_protocol* self, const efi_guid* information_type, uint64_t buffer_size,
                          const void* buffer);
    efi_status (*Flush)(efi_file_protocol* self);
    efi_status (*OpenEx)(efi_file_protocol* self, efi_file_protocol** new_handle, const char16_t* file_name,
                         uint64_t open_mode, uint64_t attributes, efi_file_io_token* token);
    efi_status (*ReadEx)(efi_file_protocol* self, efi_file_io_token* token);
    efi_status (*WriteEx)(efi_file_protocol* self, efi_file_io_token* token);
    efi_status (*FlushEx)(efi_file_protocol* self, efi_file_io_token* token);
};
static_assert(offsetof(efi_file_protocol, Open) == 0x08, "EFI_FILE_PROTOCOL layout");
static_assert(offsetof(efi_file_protocol, Close) == 0x10, "EFI_FILE_PROTOCOL layout");
static_assert(offsetof(efi_file_protocol, Read) == 0x20, "EFI_FILE_PROTOCOL layout");
static_assert(offsetof(efi_file_protocol, GetInfo) == 0x40, "EFI_FILE_PROTOCOL layout");
static_assert(offsetof(efi_file_protocol, OpenEx) == 0x58, "EFI_FILE_PROTOCOL layout");
static_assert(sizeof(efi_file_protocol) == 0x78, "EFI_FILE_PROTOCOL layout");

// Found on the handle of a volume, for instance the DeviceHandle of a loaded image, and the way
// from a device to its files.
struct efi_simple_file_system_protocol {
    uint64_t Revision;
    // The root directory of the volume, a file handle the caller closes.
    efi_status (*OpenVolume)(efi_simple_file_system_protocol* self, efi_file_protocol** root);
};
static_assert(offsetof(efi_simple_file_system_protocol, OpenVolume) == 8, "EFI_SIMPLE_FILE_SYSTEM_PROTOCOL layout");
static_assert(sizeof(efi_simple_file_system_protocol) == 16, "EFI_SIMPLE_FILE_SYSTEM_PROTOCOL layout");

// The fixed part of EFI_FILE_INFO; the file's name, NUL-terminated UTF-16, follows at
// offset 80, and Size counts the whole record with it.
struct efi_file_info {
    uint64_t Size;
    // The length of the contents in bytes and the number to allocate for a full read. PhysicalSize
    // is the space used on the volume and can be larger.
    uint64_t FileSize;
    uint64_t PhysicalSize;
    efi_time CreateTime;
    efi_time LastAccessTime;
    efi_time ModificationTime;
    // Holds EFI_FILE_ bits; test EFI_FILE_DIRECTORY before treating an opened name as a file.
    uint64_t Attribute;
};
static_assert(offsetof(efi_file_info, FileSize) == 8, "EFI_FILE_INFO layout");
static_assert(offsetof(efi_file_info, CreateTime) == 24, "EFI_FILE_INFO layout");
static_assert(offsetof(efi_file_info, ModificationTime) == 56, "EFI_FILE_INFO layout");
static_assert(offsetof(efi_file_info, Attribute) == 72, "EFI_FILE_INFO layout");
// A buffer of this size is too small for GetInfo, since the name comes after it. A name of 5
// characters needs 80 + (5 + 1) * 2 = 92 bytes.
static_assert(sizeof(efi_file_info) == 80, "EFI_FILE_INFO layout: FileName at offset 80");

// EFI_PCI_IO_PROTOCOL: one PCI function, its configuration space reached through Pci.Read
// and Pci.Write. Count is the number of Width-sized items.
constexpr efi_guid EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

// The low two bits give the item size as 1 << (width & 3), so EfiPciIoWidthUint32 (2) means 4
// bytes. The Fifo widths keep the device address fixed and advance in the buffer; the Fill widths
// advance the address and repeat one buffer item.
enum efi_pci_io_protocol_width : uint32_t {
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
    EfiPciIoWidthFifoUint8 = 4,
    EfiPciIoWidthFifoUint16 = 5,
    EfiPciIoWidthFifoUint32 = 6,
    EfiPciIoWidthFifoUint64 = 7,
    EfiPciIoWidthFillUint8 = 8,
    EfiPciIoWidthFillUint16 = 9,
    EfiPciIoWidthFillUint32 = 10,
    EfiPciIoWidthFillUint64 = 11,
    EfiPciIoWidthMaximum = 12,
};

// The direction is the device's view: BusMasterRead means that the device reads system memory.
enum efi_pci_io_protocol_operation : uint32_t {
    EfiPciIoOperationBusMasterRead = 0,
    EfiPciIoOperationBusMasterWrite = 1,
    EfiPciIoOperationBusMasterCommonBuffer = 2,
    EfiPciIoOperationMaximum = 3,
};

// Get and Supported deliver through result, while the other three take their attributes argument.
// Set replaces the whole set, whereas Enable and Disable change just the named bits.
enum efi_pci_io_protocol_attribute_operation : uint32_t {
    EfiPciIoAttributeOperationGet = 0,
    EfiPciIoAttributeOperationSet = 1,
    EfiPciIoAttributeOperationEnable = 2,
    EfiPciIoAttributeOperationDisable = 3,
    EfiPciIoAttributeOperationSupported = 4,
    EfiPciIoAttributeOperationMaximum = 5,
};

// Needed ahead of the access structs: their functions take a pointer to this type, which in turn
// contains those structs by value.
struct efi_pci_io_protocol;

struct efi_pci_io_protocol_access {
    efi_status (*Read)(efi_pci_io_protocol* self, efi_pci_io_protocol_width width, uint8_t bar_index,
                       uint64_t offset, uint64_t count, void* buffer);
    efi_status (*Write)(efi_pci_io_protocol* self, efi_pci_io_protocol_width width, uint8_t bar_index,
                        uint64_t offset, uint64_t count, void* buffer);
};

// Configuration space has no BAR, so this lacks the bar_index of efi_pci_io_protocol_access and
// its offset is 32 bits wide. The two types cannot stand in for each other. Reading the vendor and
// device IDs takes width Uint32, offset 0 and count 1, for 4 bytes.
struct efi_pci_io_protocol_config_access {
    efi_status (*Read)(efi_pci_io_protocol* self, efi_pci_io_protocol_width width, uint32_t offset, uint64_t count,
                       void* buffer);
    efi_status (*Write)(efi_pci_io_protocol* self, efi_pci_io_protocol_width width, uint32_t offset, uint64_t count,
                        void* buffer);
};

struct efi_pci_io_protocol {
    efi_status (*PollMem)(efi_pci_io_protocol* self, efi_pci_io_protocol_width width, uint8_t bar_index,
                          uint64_t offset, uint64_t mask, uint64_t value, uint64_t delay, uint64_t* result);
    efi_status (*PollIo)(efi_pci_io_protocol* self, efi_pci_io_protocol_width width, uint8_t bar_index,
                         uint64_t offset, uint64_t mask, uint64_t value, uint64_t delay, uint64_t* result);
    // The three access pairs are embedded, not pointed to, and take 16 bytes each: Mem at 0x10, Io
    // at 0x20, Pci at 0x30. The self argument of their functions is still the outer protocol.
    efi_pci_io_protocol_access Mem;
    efi_pci_io_protocol_access Io;
    efi_pci_io_protocol_config_access Pci;
    efi_status (*CopyMem)(efi_pci_io_protocol* self, efi_pci_io_protocol_width width, uint8_t dest_bar_index,
                          uint64_t dest_offset, uint8_t src_bar_index, uint64_t src_offset, uint64_t count);
    // *number_of_bytes can come back smaller than asked, and then just that part is mapped. Each
    // mapping needs Unmap after the transfer.
    efi_status (*Map)(efi_pci_io_protocol* self, efi_pci_io_protocol_operation operation, void* host_address,
                      uint64_t* number_of_bytes, efi_physical_address* device_address, void** mapping);
    efi_status (*Unmap)(efi_pci_io_protocol* self, void* mapping);
    efi_status (*AllocateBuffer)(efi_pci_io_protocol* self, efi_allocate_type type, efi_memory_type memory_type,
                                 uint64_t pages, void** host_address, uint64_t attributes);
    efi_status (*FreeBuffer)(efi_pci_io_protocol* self, uint64_t pages, void* host_address);
    efi_status (*Flush)(efi_pci_io_protocol* self);
    // Stores four separate 64-bit values, so the targets must be uint64_t even though the numbers
    // are small.
    efi_status (*GetLocation)(efi_pci_io_protocol* self, uint64_t* segment_number, uint64_t* bus_number,
                              uint64_t* device_number, uint64_t* function_number);
    efi_status (*Attributes)(efi_pci_io_protocol* self, efi_pci_io_protocol_attribute_operation operation,
                             uint64_t attributes, uint64_t* result);
    efi_status (*GetBarAttributes)(efi_pci_io_protocol* self, uint8_t bar_index, uint64_t* supports,
                                   void** resources);
    efi_status (*SetBarAttributes)(efi_pci_io_protocol* self, uint64_t attributes, uint8_t bar_index,
                                   uint64_t* offset, uint64_t* length);
    uint64_t RomSize;
    void* RomImage;
};
static_assert(offsetof(efi_pci_io_protocol, Mem) == 0x10, "EFI_PCI_IO_PROTOCOL layout");
static_assert(offsetof(efi_pci_io_protocol, Pci) == 0x30, "EFI_PCI_IO_PROTOCOL layout");
// Adds the offset inside the embedded struct, 0x30 + 8, to check the exact slot that Pci.Write is
// called through.
static_assert(offsetof(efi_pci_io_protocol, Pci) + offsetof(efi_pci_io_protocol_config_access, Write) == 0x38,
              "EFI_PCI_IO_PROTOCOL layout");
static_assert(offsetof(efi_pci_io_protocol, CopyMem) == 0x40, "EFI_PCI_IO_PROTOCOL layout");
static_assert(offsetof(efi_pci_io_protocol, GetLocation) == 0x70, "EFI_PCI_IO_PROTOCOL layout");
static_assert(offsetof(efi_pci_io_protocol, RomSize) == 0x90, "EFI_PCI_IO_PROTOCOL layout");
static_assert(sizeof(efi_pci_io_protocol) == 0xa0, "EFI_PCI_IO_PROTOCOL layout");

// EFI_GRAPHICS_OUTPUT_PROTOCOL: a frame buffer and its modes.
constexpr efi_guid EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};

// The pixel formats; a value above PixelBitMask offers no frame buffer.
constexpr int32_t PixelRedGreenBlueReserved8BitPerColor = 0;
// The names give the byte order in memory, lowest address first. On a little-endian machine this
// format therefore has blue in bits 0 to 7 and red in bits 16 to 23; the format above has red
// lowest.
constexpr int32_t PixelBlueGreenRedReserved8BitPerColor = 1;
// The one format for which PixelInformation is valid. For the two fixed ones the masks must be
// derived from the format and not read from the record.
constexpr int32_t PixelBitMask = 2;
constexpr int32_t PixelBltOnly = 3;

// mask_layout turns a mask into width and position: 0x00ff0000 has lowest bit 16 and highest bit
// 23, which gives bits 8 and shift 16. A zero mask means the channel is absent.
struct efi_pixel_bitmask {
    uint32_t RedMask;
    uint32_t GreenMask;
    uint32_t BlueMask;
    uint32_t ReservedMask;
};

struct efi_graphics_output_mode_information {
    uint32_t Version;
    uint32_t HorizontalResolution;
    uint32_t VerticalResolution;
    int32_t PixelFormat;  // an enumeration in the firmware's header; read as a signed 32-bit value
    efi_pixel_bitmask PixelInformation;
    // Can exceed HorizontalResolution, so rows must be stepped by this. With 1376 pixels per line
    // and 4 bytes per pixel a row takes 5504 bytes, even if just 1366 pixels are visible.
    uint32_t PixelsPerScanLine;
};
static_assert(offsetof(efi_graphics_output_mode_information, PixelInformation) == 16,
              "EFI_GRAPHICS_OUTPUT_MODE_INFORMATION layout");
static_assert(sizeof(efi_graphics_output_mode_information) == 36, "EFI_GRAPHICS_OUTPUT_MODE_INFORMATION layout");

struct efi_graphics_output_protocol_mode {
    // A count, so valid mode numbers run from 0 to MaxMode - 1.
    uint32_t MaxMode;
    uint32_t Mode;
    // Describes the current mode and belongs to the firmware, unlike the record that QueryMode
    // returns. Do not free it.
    efi_graphics_output_mode_information* Info;
    uint64_t SizeOfInfo;
    // Base and size belong to the current mode. SetMode can change them, so read them after the
    // last mode change.
    efi_physical_address FrameBufferBase;
    uint64_t FrameBufferSize;
};
static_assert(offsetof(efi_graphics_output_protocol_mode, FrameBufferBase) == 24,
              "EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE layout");
static_assert(sizeof(efi_graphics_output_protocol_mode) == 40, "EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE layout");

struct efi_graphics_output_protocol {
    // On success *info is a fresh pool allocation for the caller to free with FreePool; a scan
    // over many modes would otherwise leak one record per mode. Querying does not change the
    // display.
    efi_status (*QueryMode)(efi_graphics_output_protocol* self, uint32_t mode_number, uint64_t* size_of_info,
                            efi_graphics_output_mode_information** info);
    // Switches the display, clears it and updates the record behind Mode.
    efi_status (*SetMode)(efi_graphics_output_protocol* self, uint32_t mode_number);
    // Blt is never called here; its slot only keeps Mode at its offset.
    void* Blt;
    efi_graphics_output_protocol_mode* Mode;
};
static_assert(offsetof(efi_graphics_output_protocol, Mode) == 24, "EFI_GRAPHICS_OUTPUT_PROTOCOL layout");

// The EDID the display reported, and the one in force after any override.
constexpr efi_guid EFI_EDID_DISCOVERED_PROTOCOL_GUID = {
    0x1c0c34f6, 0xd380, 0x41fa, {0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa}};
// Uses the same efi_edid_protocol layout as the discovered one, so one reader can try both GUIDs.
constexpr efi_guid EFI_EDID_ACTIVE_PROTOCOL_GUID = {
    0xbd8c1056, 0x9f36, 0x44ec, {0x92, 0xa8, 0xa6, 0x33, 0x7f, 0x81, 0x79, 0x86}};

// With no EDID available the size is 0 and the pointer NULL, so check before copying. The bytes
// belong to the firmware. Copies into a fixed buffer have to be limited by that buffer's size as
// well, as extension blocks make an EDID longer than its 128-byte base.
struct efi_edid_protocol {
    uint32_t SizeOfEdid;
    uint8_t* Edid;
};
static_assert(offsetof(efi_edid_protocol, Edid) == 8, "EFI_EDID_*_PROTOCOL layout");
