// libFuzzer target for the file options: arbitrary bytes as LoadOptions, with LoadOptionsSize
// their exact count (odd ones included), scanned for "initrd=" or "dtb=" on a minimal firmware
// whose volumes serve any name. An independent scan of the same bytes predicts every name the
// firmware must be asked to open, and the bytes the joined block must hold; any difference,
// any page, pool block or file handle left behind, any name that does not end inside 255
// units or still holds a '/', aborts. The options lie in a block of exactly their size, so the
// sanitizer sees any read past them.
//
// Input: one control byte, then the option bytes. Control bits: 0 device-path-from-text
// protocol present, 1 the image's device carries a file system, 2 scan "dtb=" instead of
// "initrd=", 3 a soft limit no block fits below, 4 reads of at most 1000 bytes, 5 the disk
// volume fails OpenVolume with EFI_UNSUPPORTED, 6 the options at an odd address, 7
// LoadOptions NULL with the size kept.
//
// Names as device-path text, when the protocol is present: "V<dev>/<rest>" leads to the disk
// volume with the file path <rest> ("V" without a '/' to the disk alone), "M..." to the disk
// and then a messaging node, "L..." to the disk and a file-path node of 512 bytes of text
// without a NUL, "N..." does not convert; anything else becomes a file path no volume starts.
// File contents follow from the name: a '!' in it makes Open fail, a '#' makes the file yield
// fewer bytes than its size, a leading 'B' makes it 65,000 bytes or more.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "include/system_table.h"
#include "inputs/load_files.h"

namespace {

constexpr uint64_t page_bytes = 4096;
constexpr uint64_t longest_name = 255;
constexpr uint8_t pci_node[] = {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, 0, 1};
constexpr uint8_t end_node[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

struct page_run {
    uint8_t* memory;
    std::vector<bool> used;
};

struct fake_file {
    efi_file_protocol protocol;  // first: the handle is the file
    bool directory;
    std::u16string name;
    uint64_t position;
    uint64_t reads_at_end;
};

struct fake_firmware {
    efi_system_table system_table;
    efi_boot_services boot_services;
    efi_simple_text_output_protocol con_out;
    efi_device_path_from_text_protocol from_text;
    efi_simple_file_system_protocol image_volume;
    efi_simple_file_system_protocol disk_volume;
    uint8_t image_device;  // stand-ins for handles
    uint8_t disk_device;
    uint8_t control;
    std::map<uint64_t, page_run> pages;
    std::set<void*> pool;
    std::set<fake_file*> open_files;
    std::vector<std::u16string> opened;  // names handed to Open, in order
};

fake_firmware fake;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_option_files: %s\n", what);
    abort();
}

bool bit(int n) { return (fake.control >> n & 1) != 0; }

uint32_t name_hash(const std::u16string& name) {
    uint32_t hash = 2166136261u;
    for (char16_t unit : name) hash = (hash ^ unit) * 16777619u;
    return hash;
}

// What a file of that name holds, and what its information claims.
uint64_t claimed_size(const std::u16string& name) {
    if (name.empty()) return 0;
    uint32_t hash = name_hash(name);
    return name[0] == u'B' ? 65000 + hash % 2000 : hash % 2000;
}

uint64_t delivered_size(const std::u16string& name) {
    uint64_t size = claimed_size(name);
    return name.find(u'#') != std::u16string::npos ? size / 2 : size;
}

uint8_t content_byte(const std::u16string& name, uint64_t offset) {
    return uint8_t(name_hash(name) + offset * 13 + (offset >> 8));
}

// --- memory ---

efi_status fake_allocate_pages(efi_allocate_type type, efi_memory_type, uint64_t count, efi_physical_address* memory) {
    if (type != AllocateMaxAddress || count == 0 || count > (1u << 16)) fail("unexpected AllocatePages");
    uint8_t* block = static_cast<uint8_t*>(aligned_alloc(0x10000, (count * page_bytes + 0xffff) & ~0xffffull));
    if (block == nullptr) return EFI_OUT_OF_RESOURCES;
    uint64_t base = reinterpret_cast<uintptr_t>(block);
    if (base + count * page_bytes - 1 > *memory) {
        free(block);
        return EFI_OUT_OF_RESOURCES;
    }
    fake.pages[base] = {block, std::vector<bool>(count, true)};
    *memory = base;
    return EFI_SUCCESS;
}

efi_status fake_free_pages(efi_physical_address memory, uint64_t count) {
    auto run = fake.pages.upper_bound(memory);
    if (run == fake.pages.begin()) fail("FreePages of pages never allocated");
    --run;
    uint64_t first = (memory - run->first) / page_bytes;
    if ((memory - run->first) % page_bytes != 0 || first + count > run->second.used.size())
        fail("FreePages outside an allocation");
    for (uint64_t i = first; i < first + count; i++) {
        if (!run->second.used[i]) fail("FreePages of free pages");
        run->second.used[i] = false;
    }
    for (bool used : run->second.used)
        if (used) return EFI_SUCCESS;
    free(run->second.memory);
    fake.pages.erase(run);
    return EFI_SUCCESS;
}

efi_status fake_allocate_pool(efi_memory_type, uint64_t size, void** buffer) {
    *buffer = malloc(size == 0 ? 1 : size);
    fake.pool.insert(*buffer);
    return EFI_SUCCESS;
}

efi_status fake_free_pool(void* buffer) {
    if (fake.pool.erase(buffer) != 1) fail("FreePool of a block not in the pool");
    free(buffer);
    return EFI_SUCCESS;
}

void fake_copy_mem(void* destination, const void* source, uint64_t length) { memmove(destination, source, length); }
void fake_set_mem(void* buffer, uint64_t size, uint8_t value) { memset(buffer, value, size); }

efi_status fake_output_string(efi_simple_text_output_protocol*, const char16_t*) { return EFI_SUCCESS; }

// --- protocols and device paths ---

efi_status fake_locate_protocol(const efi_guid* guid, void*, void** interface) {
    *interface = nullptr;
    if (!efi_guid_equal(*guid, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID)) fail("LocateProtocol of another protocol");
    if (!bit(0)) return EFI_NOT_FOUND;
    *interface = &fake.from_text;
    return EFI_SUCCESS;
}

efi_status fake_handle_protocol(efi_handle handle, const efi_guid* guid, void** interface) {
    *interface = nullptr;
    if (!efi_guid_equal(*guid, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) fail("HandleProtocol of another protocol");
    if (handle == &fake.disk_device) {
        *interface = &fake.disk_volume;
        return EFI_SUCCESS;
    }
    if (handle != &fake.image_device) fail("HandleProtocol on an unknown handle");
    if (!bit(1)) return EFI_UNSUPPORTED;
    *interface = &fake.image_volume;
    return EFI_SUCCESS;
}

efi_status fake_locate_device_path(const efi_guid* guid, efi_device_path_protocol** path, efi_handle* device) {
    if (!efi_guid_equal(*guid, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID) || path == nullptr || *path == nullptr)
        fail("LocateDevicePath misused");
    if (memcmp(*path, pci_node, sizeof pci_node) != 0) return EFI_NOT_FOUND;
    *device = &fake.disk_device;
    *path = reinterpret_cast<efi_device_path_protocol*>(reinterpret_cast<uint8_t*>(*path) + sizeof pci_node);
    return EFI_SUCCESS;
}

void append(std::vector<uint8_t>& path, const uint8_t* bytes, size_t count) { path.insert(path.end(), bytes, bytes + count); }

void append_node(std::vector<uint8_t>& path, uint8_t type, uint8_t subtype, const std::vector<uint8_t>& payload) {
    size_t length = 4 + payload.size();
    const uint8_t header[] = {type, subtype, uint8_t(length), uint8_t(length >> 8)};
    append(path, header, sizeof header);
    path.insert(path.end(), payload.begin(), payload.end());
}

std::vector<uint8_t> units_as_bytes(const std::u16string& text, bool with_nul) {
    std::vector<uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back(uint8_t(unit));
        bytes.push_back(uint8_t(unit >> 8));
    }
    if (with_nul) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// The units of the name cycled into 256 units, the whole of a 512-byte text.
std::u16string cycled(const std::u16string& name) {
    std::u16string text;
    while (text.size() < 256) text += name;
    return text.substr(0, 256);
}

efi_device_path_protocol* fake_convert_path(const char16_t* text) {
    std::u16string name;
    while (*text != 0) name += *text++;  // a name that does not end in its buffer trips ASan here
    std::vector<uint8_t> path;
    char16_t first = name.empty() ? 0 : name[0];
    if (first == u'N') return nullptr;
    if (first == u'V' || first == u'M' || first == u'L') append(path, pci_node, sizeof pci_node);
    if (first == u'V') {
        size_t slash = name.find(u'/');
        if (slash != std::u16string::npos)
            append_node(path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, units_as_bytes(name.substr(slash + 1), true));
    } else if (first == u'M') {
        append_node(path, MESSAGING_DEVICE_PATH, 0x0b, std::vector<uint8_t>(6, 0));
    } else if (first == u'L') {
        append_node(path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, units_as_bytes(cycled(name), false));
    } else {
        append_node(path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, units_as_bytes(name, true));
    }
    append(path, end_node, sizeof end_node);
    void* block = nullptr;
    fake_allocate_pool(EfiBootServicesData, path.size(), &block);
    memcpy(block, path.data(), path.size());
    return static_cast<efi_device_path_protocol*>(block);
}

efi_device_path_protocol* fake_convert_node(const char16_t*) { fail("ConvertTextToDeviceNode called"); }

// --- files ---

efi_status fake_open(efi_file_protocol* self, efi_file_protocol** new_handle, const char16_t* name, uint64_t mode,
                     uint64_t attributes);
efi_status fake_close(efi_file_protocol* self);
efi_status fake_read(efi_file_protocol* self, uint64_t* size, void* buffer);
efi_status fake_get_info(efi_file_protocol* self, const efi_guid* type, uint64_t* size, void* buffer);

efi_file_protocol* new_file(bool directory, std::u16string name) {
    fake_file* file = new fake_file{};
    file->protocol.Open = fake_open;
    file->protocol.Close = fake_close;
    file->protocol.Read = fake_read;
    file->protocol.GetInfo = fake_get_info;
    file->directory = directory;
    file->name = std::move(name);
    fake.open_files.insert(file);
    return &file->protocol;
}

fake_file* open_file(efi_file_protocol* self) {
    fake_file* file = reinterpret_cast<fake_file*>(self);
    if (fake.open_files.count(file) == 0) fail("a file handle used after Close or never opened");
    return file;
}

efi_status fake_open_volume(efi_simple_file_system_protocol* self, efi_file_protocol** root) {
    if (self == &fake.disk_volume && bit(5)) return EFI_UNSUPPORTED;
    *root = new_file(true, u"");
    return EFI_SUCCESS;
}

efi_status fake_open(efi_file_protocol* self, efi_file_protocol** new_handle, const char16_t* name, uint64_t mode,
                     uint64_t attributes) {
    if (!open_file(self)->directory || mode != EFI_FILE_MODE_READ || attributes != 0) fail("Open misused");
    std::u16string text;
    while (*name != 0) text += *name++;
    if (text.size() > longest_name) fail("a name longer than 255 units");
    if (text.find(u'/') != std::u16string::npos) fail("a name that still holds a slash");
    fake.opened.push_back(text);
    if (text.find(u'!') != std::u16string::npos) return EFI_NOT_FOUND;
    *new_handle = new_file(false, text);
    return EFI_SUCCESS;
}

efi_status fake_close(efi_file_protocol* self) {
    fake_file* file = open_file(self);
    fake.open_files.erase(file);
    delete file;
    return EFI_SUCCESS;
}

efi_status fake_get_info(efi_file_protocol* self, const efi_guid* type, uint64_t* size, void* buffer) {
    fake_file* file = open_file(self);
    if (!efi_guid_equal(*type, EFI_FILE_INFO_ID)) fail("GetInfo of another kind");
    uint64_t needed = sizeof(efi_file_info) + 2 * (file->name.size() + 1);
    uint64_t offered = *size;
    *size = needed;
    if (offered < needed) return EFI_BUFFER_TOO_SMALL;
    efi_file_info info{};
    info.Size = needed;
    info.FileSize = claimed_size(file->name);
    memcpy(buffer, &info, sizeof info);
    memcpy(static_cast<uint8_t*>(buffer) + sizeof info, file->name.c_str(), 2 * (file->name.size() + 1));
    return EFI_SUCCESS;
}

efi_status fake_read(efi_file_protocol* self, uint64_t* size, void* buffer) {
    fake_file* file = open_file(self);
    uint64_t left = delivered_size(file->name) - file->position;
    uint64_t count = *size < left ? *size : left;
    if (bit(4) && count > 1000) count = 1000;
    if (count == 0 && ++file->reads_at_end > 64) fail("a file read on at its end without stopping");
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; i++) out[i] = content_byte(file->name, file->position + i);
    file->position += count;
    *size = count;
    return EFI_SUCCESS;
}

// --- the prediction ---

// The scan as the option's rules state it, on the units the firmware gave.
std::vector<std::u16string> expected_names(const std::vector<char16_t>& units, const std::u16string& option) {
    std::vector<std::u16string> names;
    size_t at = 0;
    while (units.size() - at > option.size()) {
        size_t found = at;
        while (found + option.size() < units.size() &&
               std::u16string(units.begin() + long(found), units.begin() + long(found + option.size())) != option)
            found++;
        if (found + option.size() >= units.size()) break;
        size_t next = found + option.size();
        while (next < units.size() && (units[next] == u'/' || units[next] == u'\\')) next++;
        std::u16string name;
        while (next < units.size() && name.size() < longest_name) {
            char16_t unit = units[next++];
            if (unit == 0 || unit == u'\n' || unit == u' ') break;
            name += unit;
        }
        names.push_back(name);
        at = next;
    }
    return names;
}

std::u16string with_backslashes(std::u16string name) {
    for (char16_t& unit : name)
        if (unit == u'/') unit = u'\\';
    return name;
}

struct prediction {
    std::vector<std::u16string> opened;
    std::vector<uint8_t> joined;
    efi_status status = EFI_SUCCESS;
};

// Follows each name through the roads of the firmware above, up to the first failure.
prediction predict(const std::vector<std::u16string>& names) {
    prediction result;
    for (const std::u16string& name : names) {
        std::u16string opened = name;
        bool on_disk = false;
        char16_t first = name.empty() ? 0 : name[0];
        if (bit(0) && (first == u'M' || (first == u'V' && name.find(u'/') == std::u16string::npos))) {
            result.status = EFI_LOAD_ERROR;
            return result;
        }
        if (bit(0) && first == u'V') {
            opened = name.substr(name.find(u'/') + 1);
            on_disk = true;
        } else if (bit(0) && first == u'L') {
            opened = cycled(name).substr(0, longest_name);
            on_disk = true;
        }
        if (on_disk && bit(5)) on_disk = false;  // the node's text goes to the image's volume
        if (!on_disk && !bit(1)) {
            result.status = EFI_UNSUPPORTED;
            return result;
        }
        opened = with_backslashes(opened);
        result.opened.push_back(opened);
        if (opened.find(u'!') != std::u16string::npos) {
            result.status = EFI_NOT_FOUND;
            return result;
        }
        if (delivered_size(opened) != claimed_size(opened)) {
            result.status = EFI_LOAD_ERROR;
            return result;
        }
        for (uint64_t i = 0; i < claimed_size(opened); i++) result.joined.push_back(content_byte(opened, i));
    }
    result.status = result.joined.empty() ? EFI_NOT_READY : EFI_SUCCESS;
    return result;
}

void reset(uint8_t control) {
    fake.~fake_firmware();
    new (&fake) fake_firmware{};
    fake.control = control;
    efi_boot_services& boot = fake.boot_services;
    boot.AllocatePages = fake_allocate_pages;
    boot.FreePages = fake_free_pages;
    boot.AllocatePool = fake_allocate_pool;
    boot.FreePool = fake_free_pool;
    boot.CopyMem = fake_copy_mem;
    boot.SetMem = fake_set_mem;
    boot.LocateProtocol = fake_locate_protocol;
    boot.HandleProtocol = fake_handle_protocol;
    boot.LocateDevicePath = fake_locate_device_path;
    fake.con_out.OutputString = fake_output_string;
    fake.from_text = {fake_convert_node, fake_convert_path};
    fake.image_volume = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, fake_open_volume};
    fake.disk_volume = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, fake_open_volume};
    fake.system_table.BootServices = &boot;
    fake.system_table.ConOut = &fake.con_out;
    firmware_system_table = &fake.system_table;
    device_path_from_text_cache = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    reset(data[0]);
    const uint8_t* payload = data + 1;
    const uint32_t options_size = uint32_t(size - 1);

    // Exactly the options' bytes, at an even or an odd address.
    const size_t shift = bit(6) ? 1 : 0;
    uint8_t* buffer = static_cast<uint8_t*>(malloc(shift + options_size + (shift + options_size == 0 ? 1 : 0)));
    uint8_t* options = buffer + shift;
    if (options_size != 0) memcpy(options, payload, options_size);

    efi_loaded_image_protocol loaded_image{};
    loaded_image.DeviceHandle = &fake.image_device;
    loaded_image.LoadOptions = bit(7) ? nullptr : options;
    loaded_image.LoadOptionsSize = options_size;

    const std::u16string option = bit(2) ? u"dtb=" : u"initrd=";
    std::vector<char16_t> units;
    if (!bit(7))
        for (uint32_t i = 0; i + 1 < options_size + 0u; i += 2) units.push_back(char16_t(payload[i] | payload[i + 1] << 8));
    const prediction expected = predict(expected_names(units, option));

    const uint64_t all_ones = ~0ull;
    const uint64_t soft = bit(3) ? 0xffff : all_ones;
    const uint64_t hard = bit(3) ? all_ones - 1 : all_ones;
    efi_physical_address address = 0x5a5a;
    uint64_t loaded = 0x5a5a;
    efi_status status = efi_load_option_files(&loaded_image, option.c_str(), int32_t(2 * option.size()), soft, hard,
                                              &address, &loaded);

    if (fake.opened != expected.opened) fail("the names opened are not the names the options give");
    if (status != expected.status) fail("unexpected status");
    if (status == EFI_SUCCESS) {
        if (loaded != expected.joined.size()) fail("wrong size");
        if (memcmp(reinterpret_cast<void*>(address), expected.joined.data(), loaded) != 0) fail("wrong bytes");
        uint64_t rounded = (loaded + 0xffff) & ~0xffffull;
        fake_free_pages(address, rounded / page_bytes);
    } else if (status == EFI_NOT_READY) {
        if (address != 0 || loaded != 0) fail("EFI_NOT_READY must store 0 and 0");
    } else if (address != 0x5a5a || loaded != 0x5a5a) {
        fail("a failure stored a result");
    }
    if (!fake.pages.empty()) fail("pages left allocated");
    if (!fake.pool.empty()) fail("pool left allocated");
    if (!fake.open_files.empty()) fail("a file handle left open");

    free(buffer);
    return 0;
}
