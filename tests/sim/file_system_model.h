// A read-only volume: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and the EFI_FILE_PROTOCOL handles it
// opens. Names compare without regard to ASCII case, as on FAT; '\' separates them and a
// leading '\' starts at the root. Every handle that is opened must be closed: handles still
// open when the model goes fail the test, and open_handles() tells them at any time.
//   auto& volume = fw.make<sim::file_system_model>(fw, "boot disk");
//   volume.add_file(u"\\boot\\x.img", {1, 2, 3});
//   fw.loaded_image().DeviceHandle = volume.install();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "include/efi.h"
#include "tests/sim/calls.h"

namespace sim {

class firmware;

namespace svc {
inline constexpr service OpenVolume{"SimpleFileSystem.OpenVolume"};
inline constexpr service FileOpen{"File.Open"};
inline constexpr service FileClose{"File.Close"};
inline constexpr service FileDelete{"File.Delete"};
inline constexpr service FileRead{"File.Read"};
inline constexpr service FileWrite{"File.Write"};
inline constexpr service FileGetPosition{"File.GetPosition"};
inline constexpr service FileSetPosition{"File.SetPosition"};
inline constexpr service FileGetInfo{"File.GetInfo"};
inline constexpr service FileSetInfo{"File.SetInfo"};
inline constexpr service FileFlush{"File.Flush"};
inline constexpr service FileOpenEx{"File.OpenEx"};
inline constexpr service FileReadEx{"File.ReadEx"};
inline constexpr service FileWriteEx{"File.WriteEx"};
inline constexpr service FileFlushEx{"File.FlushEx"};
}  // namespace svc

class file_system_model;
struct file_handle_state;

// What the caller sees; the state lets a thunk find its handle from `self`.
struct volume_interface {
    efi_simple_file_system_protocol protocol;
    file_system_model* owner;
};
struct file_interface {
    efi_file_protocol protocol;
    file_handle_state* state;
};

struct file_entry {
    std::u16string name;
    bool directory = false;
    std::vector<uint8_t> bytes;
    uint64_t size = 0;  // FileSize as GetInfo reports it; more than bytes.size() for a short file
    file_entry* parent = nullptr;
    std::vector<std::unique_ptr<file_entry>> children;
};

struct file_handle_state {
    file_interface interface;
    file_system_model* owner = nullptr;
    file_entry* entry = nullptr;
    std::u16string path;     // from the root, for reports
    uint64_t position = 0;   // bytes into a file, entries into a directory
    uint64_t reads_at_end = 0;
    bool open = true;
};

// One Open call as the caller made it.
struct open_request {
    std::u16string name;
    uint64_t mode;
    uint64_t attributes;
};

class file_system_model {
  public:
    explicit file_system_model(firmware& fw, std::string label = "volume");
    ~file_system_model();
    file_system_model(const file_system_model&) = delete;
    file_system_model& operator=(const file_system_model&) = delete;

    efi_simple_file_system_protocol* protocol() { return &volume_.protocol; }
    // Puts the protocol on the handle, a new one when it is null; returns the handle.
    efi_handle install(efi_handle handle = nullptr);

    // --- contents; directories on the way are made ---
    void add_file(std::u16string_view path, std::vector<uint8_t> bytes);
    // A file whose FileSize claims more bytes than reading it yields.
    void add_short_file(std::u16string_view path, std::vector<uint8_t> bytes, uint64_t claimed_size);
    void add_directory(std::u16string_view path);

    // The most bytes one Read of a file hands out: smaller values make reads short.
    uint64_t read_chunk = UINT64_MAX;
    // A volume that breaks the protocol: OpenVolume, or an Open that finds its file, answers
    // EFI_SUCCESS and hands out a NULL handle.
    bool null_root = false;
    bool null_files = false;

    // --- what the caller did ---
    // Every Open, injected failures included, in order.
    const std::vector<open_request>& open_requests() const { return requests_; }
    // Paths of the handles still open, the root's being "\".
    std::vector<std::u16string> open_handles() const;
    // For a test that leaves handles open on purpose.
    void forget_open_handles();

    // --- behaviours ---
    void note_request(open_request request) { requests_.push_back(std::move(request)); }
    efi_status open_volume(efi_file_protocol** root);
    efi_status open(file_handle_state& from, efi_file_protocol** new_handle, const char16_t* name, uint64_t mode,
                    uint64_t attributes);
    efi_status read(file_handle_state& file, uint64_t* size, void* buffer);
    efi_status get_info(file_handle_state& file, const efi_guid* type, uint64_t* size, void* buffer);
    // Called for a `self` that is not an open handle of this model: NULL and a problem.
    file_handle_state* live_handle(efi_file_protocol* self, const char* what);

  private:
    file_entry* make_path(std::u16string_view path, bool directory);
    efi_file_protocol* new_handle(file_entry* entry);
    std::u16string path_of(const file_entry* entry) const;

    firmware& fw_;
    std::string label_;
    volume_interface volume_;
    file_entry root_;
    std::vector<std::unique_ptr<file_handle_state>> handles_;
    std::vector<open_request> requests_;
};

}  // namespace sim
