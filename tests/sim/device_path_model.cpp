/*
 * Builds device paths as plain byte vectors and answers LocateDevicePath by comparing such bytes.
 * The node builders all go through path_node, and make_device_path strings their results together.
 * attach_device_path then puts a finished path on a handle, where locate_device_path finds it
 * again through fw.protocols. Both the searched path and each candidate are measured by
 * device_path_length, so a malformed path on either side is reported during the search.
 */
#include "tests/sim/device_path_model.h"

#include <cstring>

#include "tests/sim/calls.h"
#include "tests/sim/firmware.h"
#include "tests/sim/services.h"

namespace sim {

namespace {

constexpr size_t header_bytes = sizeof(efi_device_path_protocol);
// Bounds the walk in device_path_length, which gets a bare pointer and no buffer size.
constexpr size_t longest_path = 0x10000;

// Length is two bytes, low byte first: {0x2c, 0x01} gives 300. It counts the header as well as the
// payload.
size_t node_length(const efi_device_path_protocol* node) { return size_t(node->Length[0]) | size_t(node->Length[1]) << 8; }

// Both fields must match, because an end-of-instance node has the same type with another subtype
// and does not finish the path.
bool is_end(const efi_device_path_protocol* node) {
    return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

}  // namespace

// Length has 16 bits and includes the header, so a payload can be at most 65531 bytes. Two payload
// bytes give a length of 6, stored as 06 00.
device_path_bytes path_node(uint8_t type, uint8_t subtype, const std::vector<uint8_t>& payload) {
    size_t length = header_bytes + payload.size();
    device_path_bytes node = {type, subtype, uint8_t(length), uint8_t(length >> 8)};
    node.insert(node.end(), payload.begin(), payload.end());
    return node;
}

device_path_bytes pci_node(uint8_t device, uint8_t function) {
    // The function comes first in the node, the reverse of the parameter order: pci_node(1, 0) has
    // the payload 00 01.
    return path_node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device});
}

std::vector<uint8_t> utf16_le_bytes(std::u16string_view units) {
    std::vector<uint8_t> bytes;
    for (char16_t unit : units) {
        bytes.push_back(uint8_t(unit));
        bytes.push_back(uint8_t(unit >> 8));
    }
    return bytes;
}

device_path_bytes file_path_node(std::u16string_view text) {
    std::vector<uint8_t> payload = utf16_le_bytes(text);
    // Two zero bytes make one UTF-16 NUL. A text of two units thus gives 4 + 2 payload bytes and a
    // node of 10.
    payload.insert(payload.end(), {0, 0});
    return path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload);
}

device_path_bytes end_node() { return path_node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE); }

device_path_bytes make_device_path(std::initializer_list<device_path_bytes> nodes) {
    device_path_bytes path;
    for (const device_path_bytes& node : nodes) path.insert(path.end(), node.begin(), node.end());
    device_path_bytes end = end_node();
    path.insert(path.end(), end.begin(), end.end());
    return path;
}

size_t device_path_length(firmware& fw, const efi_device_path_protocol* path, bool with_end) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(path);
    size_t offset = 0;
    for (;;) {
        const efi_device_path_protocol* node = reinterpret_cast<const efi_device_path_protocol*>(bytes + offset);
        size_t length = node_length(node);
        if (is_end(node)) return with_end ? offset + length : offset;
        // A Length of 0 would keep the walk on the same node forever, and one below 4 would step
        // into the middle of a header. The offset returned after the report covers just the nodes
        // passed so far.
        if (length < header_bytes || offset + length > longest_path) {
            fw.problem("a device path with a malformed node or no end");
            return offset;
        }
        offset += length;
    }
}

efi_device_path_protocol* attach_device_path(firmware& fw, efi_handle handle, device_path_bytes path) {
    device_path_bytes& kept = fw.make<device_path_bytes>(std::move(path));
    // The protocol pointer aims into the buffer of kept, so that vector must not be resized while
    // the path is installed.
    auto* installed = reinterpret_cast<efi_device_path_protocol*>(kept.data());
    fw.protocols.add(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, installed);
    return installed;
}

efi_status locate_device_path(firmware& fw, const efi_guid* protocol, efi_device_path_protocol** path,
                              efi_handle* device) {
    if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr) return EFI_INVALID_PARAMETER;
    size_t searched = device_path_length(fw, *path);
    efi_handle best = nullptr;
    size_t best_length = 0;
    for (efi_handle handle : fw.protocols.handles_with(*protocol)) {
        auto* own = static_cast<const efi_device_path_protocol*>(fw.protocols.find(handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
        if (own == nullptr) continue;
        // Measured without the end node, which would otherwise be compared with the searched
        // path's next node and rule out partial matches. The size test comes before memcmp so that
        // the comparison stays within the searched path.
        size_t length = device_path_length(fw, own);
        // Whole nodes match, since both paths start their nodes at the same offsets.
        if (length > searched || std::memcmp(own, *path, length) != 0) continue;
        // The null test lets a path of length 0, just an end node, count as a match. On equal
        // lengths the earlier handle stays.
        if (best == nullptr || length > best_length) {
            best = handle;
            best_length = length;
        }
    }
    // Up to here *path and *device are untouched, so a failed search leaves them as they were. On
    // success *path moves past the matched part: after a 6-byte PCI match it points at the
    // following file-path node, or at the end node if nothing follows.
    if (best == nullptr) return EFI_NOT_FOUND;
    *device = best;
    *path = reinterpret_cast<efi_device_path_protocol*>(reinterpret_cast<uint8_t*>(*path) + best_length);
    return EFI_SUCCESS;
}

namespace {

efi_status LocateDevicePath(const efi_guid* protocol, efi_device_path_protocol** path, efi_handle* device) {
    call_scope call(svc::LocateDevicePath, protocol, path, device);
    // Taken before the run, since a successful search moves *path on.
    if (path != nullptr) call.input(as_argument(*path));
    return call.run([&] {
        efi_status status = locate_device_path(call.fw(), protocol, path, device);
        if (status == EFI_SUCCESS) call.output(as_argument(*device)).output(as_argument(*path));
        return status;
    });
}

}  // namespace

void install_device_path_services(efi_boot_services& boot) { boot.LocateDevicePath = LocateDevicePath; }

}  // namespace sim
