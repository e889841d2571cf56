/*
 * Calls from the code under test enter through the free functions at the end, which recover the
 * model's state from `self`, record the call and pass it to the matching member function. Contents
 * form a tree of entries under a fixed root: the add functions build it through make_path, and
 * open walks it by the same path splitting. Each successful OpenVolume or Open normally adds a
 * handle with its own position. Handles stay in the list until the model is destroyed and are only
 * marked closed, which is how use after Close is told apart from a pointer this volume never
 * handed out.
 */
#include "tests/sim/file_system_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/sim/firmware.h"
#include "tests/sim/text.h"

namespace sim {

namespace {

// The name's first unit is written at this offset, directly behind the fixed fields.
constexpr uint64_t info_fixed_bytes = sizeof(efi_file_info);
constexpr uint64_t sector_bytes = 512;
// Counted per handle: the first 63 reads at the end succeed with 0 bytes, the 64th fails.
constexpr uint64_t reads_at_end_limit = 64;
// open compares the mode for equality with these, so a combination such as write without read is
// an invalid parameter.
constexpr uint64_t valid_modes[] = {EFI_FILE_MODE_READ, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                                    EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE};

// Declared ahead because the constructor and new_handle store these addresses before the
// definitions appear.
efi_status OpenVolume(efi_simple_file_system_protocol* self, efi_file_protocol** root);
efi_status Open(efi_file_protocol* self, efi_file_protocol** new_handle, const char16_t* name, uint64_t mode,
                uint64_t attributes);
efi_status Close(efi_file_protocol* self);
efi_status Read(efi_file_protocol* self, uint64_t* size, void* buffer);
efi_status GetInfo(efi_file_protocol* self, const efi_guid* type, uint64_t* size, void* buffer);

// Only a to z change, 0x61 to 0x41 for example; accented and other letters must match exactly.
char16_t fold(char16_t unit) { return unit >= u'a' && unit <= u'z' ? char16_t(unit - 0x20) : unit; }

bool same_name(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
               return fold(x) == fold(y);
           });
}

// Empty pieces are dropped, so "\boot\\x.img" gives "boot" and "x.img", while "" and "\" give no
// pieces and leave a walk where it started.
std::vector<std::u16string> split_path(std::u16string_view path) {
    std::vector<std::u16string> pieces;
    size_t start = 0;
    while (start <= path.size()) {
        // The min turns npos into the end of the path; start then becomes size + 1, which ends the
        // loop.
        size_t end = std::min(path.find(u'\\', start), path.size());
        if (end > start) pieces.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

file_entry* child(file_entry& directory, std::u16string_view name) {
    for (auto& entry : directory.children)
        if (same_name(entry->name, name)) return entry.get();
    return nullptr;
}

// The EFI_FILE_INFO of an entry, FileName and all.
std::vector<uint8_t> info_record(const file_entry& entry) {
    // The extra unit is the name's terminator, already zero from the fill. "x.img" takes 2 * (5 +
    // 1) = 12 bytes after the fixed part.
    std::vector<uint8_t> record(info_fixed_bytes + 2 * (entry.name.size() + 1), 0);
    efi_file_info info{};
    info.Size = record.size();
    info.FileSize = entry.directory ? 0 : entry.size;
    // Rounded up to whole sectors: 513 bytes become 1024, and 0 stays 0.
    info.PhysicalSize = (info.FileSize + sector_bytes - 1) / sector_bytes * sector_bytes;
    info.Attribute = entry.directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE | EFI_FILE_READ_ONLY;
    std::memcpy(record.data(), &info, sizeof info);
    for (size_t i = 0; i < entry.name.size(); i++) {
        // Low byte first, the order in which UTF-16 lies in firmware memory.
        record[info_fixed_bytes + 2 * i] = uint8_t(entry.name[i]);
        record[info_fixed_bytes + 2 * i + 1] = uint8_t(entry.name[i] >> 8);
    }
    return record;
}

// Hands the record over when it fits; else the size it needs.
efi_status give_record(const std::vector<uint8_t>& record, uint64_t* size, void* buffer) {
    // The caller's size is saved before it is overwritten, because the needed size is reported on
    // failure too. A probe with size 0 and a null buffer therefore gets EFI_BUFFER_TOO_SMALL; the
    // null buffer is an error only when the offered size would do.
    uint64_t offered = *size;
    *size = record.size();
    if (offered < record.size()) return EFI_BUFFER_TOO_SMALL;
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(buffer, record.data(), record.size());
    return EFI_SUCCESS;
}

}  // namespace

// The volume interface keeps a pointer to this object, which OpenVolume reads back, so the model
// must stay at one address. The root's parent stays null, and that is how open recognises a ".."
// that would leave the volume.
file_system_model::file_system_model(firmware& fw, std::string label)
    : fw_(fw), label_(std::move(label)), volume_{{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume}, this} {
    root_.directory = true;
}

file_system_model::~file_system_model() {
    for (const std::u16string& path : open_handles())
        ADD_FAILURE() << "simulated firmware: " << label_ << ": file handle " << utf8(path) << " never closed";
}

efi_handle file_system_model::install(efi_handle handle) {
    if (handle == nullptr) handle = fw_.protocols.new_handle(label_);
    return fw_.protocols.add(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, protocol());
}

// Walks from the root and creates what is missing. Pieces before the last become directories, and
// only the last follows the flag: "\boot\x.img" added as a file makes the directory "boot" and the
// file "x.img". An entry that exists under any ASCII case is reused with its first spelling.
file_entry* file_system_model::make_path(std::u16string_view path, bool directory) {
    file_entry* at = &root_;
    std::vector<std::u16string> pieces = split_path(path);
    for (size_t i = 0; i < pieces.size(); i++) {
        file_entry* next = child(*at, pieces[i]);
        if (next == nullptr) {
            at->children.push_back(std::make_unique<file_entry>());
            next = at->children.back().get();
            next->name = pieces[i];
            next->parent = at;
            next->directory = directory || i + 1 < pieces.size();
        }
        at = next;
    }
    return at;
}

void file_system_model::add_file(std::u16string_view path, std::vector<uint8_t> bytes) {
    // Read before the move, since the vector's size can't be relied on afterwards.
    uint64_t size = bytes.size();
    add_short_file(path, std::move(bytes), size);
}

void file_system_model::add_short_file(std::u16string_view path, std::vector<uint8_t> bytes,
                                       uint64_t claimed_size) {
    file_entry* entry = make_path(path, false);
    // GetInfo reports this size, while read goes by the bytes alone. Adding the same path again
    // replaces both.
    entry->size = claimed_size;
    entry->bytes = std::move(bytes);
}

void file_system_model::add_directory(std::u16string_view path) { make_path(path, true); }

std::u16string file_system_model::path_of(const file_entry* entry) const {
    if (entry == &root_) return u"\\";
    std::u16string path;
    // Built from the entry upwards, each name going in front: "\x.img", then "\boot\x.img".
    for (; entry != &root_; entry = entry->parent) path = u"\\" + entry->name + path;
    return path;
}

std::vector<std::u16string> file_system_model::open_handles() const {
    std::vector<std::u16string> paths;
    for (const auto& handle : handles_)
        if (handle->open) paths.push_back(handle->path);
    return paths;
}

void file_system_model::forget_open_handles() {
    // Only the flag changes, so a later call on such a handle is still reported as use after its
    // Close.
    for (auto& handle : handles_) handle->open = false;
}

efi_file_protocol* file_system_model::new_handle(file_entry* entry) {
    // Each state is allocated on its own because the caller holds a pointer into it, which must
    // stay valid when the vector grows.
    handles_.push_back(std::make_unique<file_handle_state>());
    file_handle_state& state = *handles_.back();
    state.interface.state = &state;
    state.owner = this;
    state.entry = entry;
    state.path = path_of(entry);
    efi_file_protocol& protocol = state.interface.protocol;
    protocol.Revision = EFI_FILE_PROTOCOL_REVISION2;
    protocol.Open = Open;
    protocol.Close = Close;
    fill_unsupported<svc::FileDelete>(protocol.Delete);
    protocol.Read = Read;
    fill_unsupported<svc::FileWrite>(protocol.Write);
    fill_unsupported<svc::FileGetPosition>(protocol.GetPosition);
    fill_unsupported<svc::FileSetPosition>(protocol.SetPosition);
    protocol.GetInfo = GetInfo;
    fill_unsupported<svc::FileSetInfo>(protocol.SetInfo);
    fill_unsupported<svc::FileFlush>(protocol.Flush);
    fill_unsupported<svc::FileOpenEx>(protocol.OpenEx);
    fill_unsupported<svc::FileReadEx>(protocol.ReadEx);
    fill_unsupported<svc::FileWriteEx>(protocol.WriteEx);
    fill_unsupported<svc::FileFlushEx>(protocol.FlushEx);
    return &protocol;
}

// Finds the handle by comparing addresses. Null means that a problem has been reported, so callers
// only have to return an error.
file_handle_state* file_system_model::live_handle(efi_file_protocol* self, const char* what) {
    for (auto& handle : handles_) {
        if (&handle->interface.protocol != self) continue;
        if (handle->open) return handle.get();
        fw_.problem(std::string(what) + " on " + label_ + " handle " + utf8(handle->path) + " after its Close");
        return nullptr;
    }
    fw_.problem(std::string(what) + " on a handle " + label_ + " never opened");
    return nullptr;
}

efi_status file_system_model::open_volume(efi_file_protocol** root) {
    if (root == nullptr) return EFI_INVALID_PARAMETER;
    *root = null_root ? nullptr : new_handle(&root_);
    return EFI_SUCCESS;
}

efi_status file_system_model::open(file_handle_state& from, efi_file_protocol** new_handle_out, const char16_t* name,
                                   uint64_t mode, uint64_t attributes) {
    if (new_handle_out == nullptr || name == nullptr) return EFI_INVALID_PARAMETER;
    if (std::find(std::begin(valid_modes), std::end(valid_modes), mode) == std::end(valid_modes))
        return EFI_INVALID_PARAMETER;
    if ((attributes & ~EFI_FILE_VALID_ATTR) != 0) return EFI_INVALID_PARAMETER;
    std::u16string_view path(name);
    // A name without a leading '\' starts at the entry behind the handle; an empty name opens that
    // same entry again.
    file_entry* at = !path.empty() && path[0] == u'\\' ? &root_ : from.entry;
    // Needed besides the check in the loop, which doesn't run for a name without pieces.
    if (!at->directory) return EFI_NOT_FOUND;
    for (const std::u16string& piece : split_path(path)) {
        // Catches a path that goes on after a file, such as "x.img\y".
        if (!at->directory) return EFI_NOT_FOUND;
        if (piece == u".") continue;
        if (piece == u"..") {
            if (at->parent == nullptr) return EFI_NOT_FOUND;
            at = at->parent;
            continue;
        }
        at = child(*at, piece);
        // Creating a missing entry would be a write, so a mode with the create bit gets the
        // write-protect error instead of "not found".
        if (at == nullptr) return (mode & EFI_FILE_MODE_CREATE) != 0 ? EFI_WRITE_PROTECTED : EFI_NOT_FOUND;
    }
    // Tested after the walk, so read-write without create on a missing file still answers
    // EFI_NOT_FOUND.
    if ((mode & EFI_FILE_MODE_WRITE) != 0) return EFI_WRITE_PROTECTED;
    *new_handle_out = null_files ? nullptr : new_handle(at);
    return EFI_SUCCESS;
}

efi_status file_system_model::read(file_handle_state& file, uint64_t* size, void* buffer) {
    if (size == nullptr) return EFI_INVALID_PARAMETER;
    file_entry& entry = *file.entry;
    if (entry.directory) {
        // One EFI_FILE_INFO per call, 0 bytes after the last entry.
        if (file.position >= entry.children.size()) {
            *size = 0;
            return EFI_SUCCESS;
        }
        efi_status status = give_record(info_record(*entry.children[file.position]), size, buffer);
        // After EFI_BUFFER_TOO_SMALL the position stays, so the caller can retry the same entry
        // with the size it was told.
        if (status == EFI_SUCCESS) file.position++;
        return status;
    }
    // Possible when a file is replaced by shorter contents while a handle is open; without this
    // check the subtraction below would wrap around.
    if (file.position > entry.bytes.size()) return EFI_DEVICE_ERROR;
    // With read_chunk at 4, a 10-byte file read with a large buffer gives 4, 4, 2 and then 0
    // bytes.
    uint64_t count = std::min({*size, uint64_t(entry.bytes.size()) - file.position, read_chunk});
    // A caller that never stops reading at the end would hang the test: fail it instead.
    if (count == 0 && *size != 0 && ++file.reads_at_end >= reads_at_end_limit) {
        // Equality keeps it to one report per handle; further reads at the end just fail.
        if (file.reads_at_end == reads_at_end_limit)
            fw_.problem(label_ + ": " + utf8(file.path) + " read on at its end " +
                        std::to_string(reads_at_end_limit) + " times");
        return EFI_DEVICE_ERROR;
    }
    if (count != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (count != 0) std::memcpy(buffer, entry.bytes.data() + file.position, count);
    file.position += count;
    *size = count;
    return EFI_SUCCESS;
}

efi_status file_system_model::get_info(file_handle_state& file, const efi_guid* type, uint64_t* size, void* buffer) {
    if (type == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
    if (!efi_guid_equal(*type, EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
    return give_record(info_record(*file.entry), size, buffer);
}

namespace {

file_handle_state* handle_of(efi_file_protocol* self, const char* what) {
    // Without a handle there is no owning model to report to, so the problem goes to the live
    // firmware.
    if (self == nullptr) {
        live().problem(std::string(what) + " with a NULL handle");
        return nullptr;
    }
    // The cast relies on `protocol` being the first member of file_interface, and on `self` having
    // come from new_handle.
    file_handle_state* state = reinterpret_cast<file_interface*>(self)->state;
    return state->owner->live_handle(self, what);
}

efi_status OpenVolume(efi_simple_file_system_protocol* self, efi_file_protocol** root) {
    call_scope call(svc::OpenVolume, self, root);
    return call.run([&] {
        if (self == nullptr) return EFI_INVALID_PARAMETER;
        efi_status status = reinterpret_cast<volume_interface*>(self)->owner->open_volume(root);
        if (status == EFI_SUCCESS) call.output(as_argument(*root));
        return status;
    });
}

efi_status Open(efi_file_protocol* self, efi_file_protocol** new_handle, const char16_t* name, uint64_t mode,
                uint64_t attributes) {
    call_scope call(svc::FileOpen, self, new_handle, name, mode, attributes);
    file_handle_state* from = handle_of(self, svc::FileOpen.name);
    // Noted before call.run, so that an Open failed by injection is listed too. A null name has no
    // text to copy and is left out.
    if (from != nullptr && name != nullptr)
        from->owner->note_request({name, mode, attributes});
    return call.run([&] {
        if (from == nullptr) return EFI_INVALID_PARAMETER;
        efi_status status = from->owner->open(*from, new_handle, name, mode, attributes);
        if (status == EFI_SUCCESS) call.output(as_argument(*new_handle));
        return status;
    });
}

// The handle is closed in every case, a failed Close included.
efi_status Close(efi_file_protocol* self) {
    call_scope call(svc::FileClose, self);
    // Looked up while the flag is still set; a second Close finds the handle closed, which is
    // reported and answered with EFI_INVALID_PARAMETER.
    file_handle_state* file = handle_of(self, svc::FileClose.name);
    if (file != nullptr) file->open = false;
    return call.run([&] { return file != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER; });
}

efi_status Read(efi_file_protocol* self, uint64_t* size, void* buffer) {
    call_scope call(svc::FileRead, self, size, buffer);
    // Taken now because read overwrites the size with the number of bytes delivered.
    if (size != nullptr) call.input(*size);
    return call.run([&] {
        file_handle_state* file = handle_of(self, svc::FileRead.name);
        if (file == nullptr) return EFI_INVALID_PARAMETER;
        efi_status status = file->owner->read(*file, size, buffer);
        if (status == EFI_SUCCESS) call.output(*size);
        return status;
    });
}

efi_status GetInfo(efi_file_protocol* self, const efi_guid* type, uint64_t* size, void* buffer) {
    call_scope call(svc::FileGetInfo, self, type, size, buffer);
    if (size != nullptr) call.input(*size);
    return call.run([&] {
        file_handle_state* file = handle_of(self, svc::FileGetInfo.name);
        if (file == nullptr) return EFI_INVALID_PARAMETER;
        efi_status status = file->owner->get_info(*file, type, size, buffer);
        // A size reported with EFI_BUFFER_TOO_SMALL reaches the caller but isn't recorded as the
        // call's output.
        if (status == EFI_SUCCESS) call.output(*size);
        return status;
    });
}

}  // namespace

}  // namespace sim
