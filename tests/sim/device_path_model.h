// Device paths in the simulated firmware: paths built as bytes, paths put on handles, and
// LocateDevicePath, which finds the handle that carries a protocol and whose own path is the
// longest leading part of the path it is given.
//   efi_handle disk = fs.install();
//   sim::attach_device_path(fw, disk, sim::make_device_path({sim::pci_node(1, 0)}));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "include/efi.h"

namespace sim {

class firmware;

using device_path_bytes = std::vector<uint8_t>;

// The units as little-endian bytes, as UTF-16 lies in firmware memory; no terminator added.
std::vector<uint8_t> utf16_le_bytes(std::u16string_view units);

// One node: the 4-byte header with its Length, then the payload.
device_path_bytes path_node(uint8_t type, uint8_t subtype, const std::vector<uint8_t>& payload = {});
// A PCI node, (device, function).
device_path_bytes pci_node(uint8_t device, uint8_t function);
// A media file-path node: the text and its NUL.
device_path_bytes file_path_node(std::u16string_view text);
device_path_bytes end_node();
// The nodes one after the other, then the end node.
device_path_bytes make_device_path(std::initializer_list<device_path_bytes> nodes);

// Bytes before the end node; with the end node when with_end. A node shorter than its header
// or a path longer than 64 KiB is reported as a problem and ends the walk.
size_t device_path_length(firmware& fw, const efi_device_path_protocol* path, bool with_end = false);

// Keeps a copy of the path as long as the fixture and installs it as the handle's
// EFI_DEVICE_PATH_PROTOCOL; returns the copy.
efi_device_path_protocol* attach_device_path(firmware& fw, efi_handle handle, device_path_bytes path);

// The behaviour behind LocateDevicePath.
efi_status locate_device_path(firmware& fw, const efi_guid* protocol, efi_device_path_protocol** path,
                              efi_handle* device);

}  // namespace sim
