/*
 * Converts text to device path bytes and hands them out in firmware pool. The protocol's two entry
 * points share the convert template, which wraps the call and passes the text to the model in
 * installed_model. convert_path and convert_node both get their bytes from node_for and copy them
 * out with to_pool. A model has to be installed before the entry points can give a result.
 */
#include "tests/sim/device_path_text_model.h"

#include <algorithm>
#include <cstring>

#include "tests/sim/firmware.h"

namespace sim {

namespace {

// Declared ahead because the constructor stores their addresses, while their bodies rest on
// helpers defined after the class's methods.
efi_device_path_protocol* ConvertTextToDeviceNode(const char16_t* text);
efi_device_path_protocol* ConvertTextToDevicePath(const char16_t* text);

// The texts the caller hands over end with a NUL; reading stops there.
std::u16string read_text(const char16_t* text) {
    std::u16string result;
    while (*text != 0) result += *text++;
    return result;
}

// Set by install and cleared when the model it points to is destroyed; an earlier model does not
// come back by itself.
device_path_text_model* installed_model = nullptr;

}  // namespace

device_path_text_model::device_path_text_model(firmware& fw)
    : fw_(fw), protocol_{ConvertTextToDeviceNode, ConvertTextToDevicePath} {}

device_path_text_model::~device_path_text_model() {
    // Destroying a model that has been replaced must leave the newer one answering, hence the
    // comparison.
    if (installed_model == this) installed_model = nullptr;
}

efi_handle device_path_text_model::install() {
    installed_model = this;
    return fw_.protocols.add(fw_.protocols.new_handle("device path from text"), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
                             protocol());
}

void device_path_text_model::define_node(std::u16string text, device_path_bytes node) {
    // Defining the same text again replaces its node.
    nodes_[std::move(text)] = std::move(node);
}

device_path_bytes device_path_text_model::node_for(const std::u16string& piece) const {
    auto known = nodes_.find(piece);
    return known != nodes_.end() ? known->second : file_path_node(piece);
}

efi_device_path_protocol* device_path_text_model::to_pool(const device_path_bytes& path) {
    void* block = fw_.memory.firmware_pool(EfiBootServicesData, path.size());
    std::memcpy(block, path.data(), path.size());
    return static_cast<efi_device_path_protocol*>(block);
}

efi_device_path_protocol* device_path_text_model::convert_path(const char16_t* text) {
    if (text == nullptr) return nullptr;
    std::u16string whole = read_text(text);
    // Kept before the unconvertible check, so refused texts are listed too; a null text is not.
    texts_.push_back(whole);
    if (std::find(unconvertible.begin(), unconvertible.end(), whole) != unconvertible.end()) return nullptr;
    device_path_bytes path;
    size_t start = 0;
    // In "a//b" the pieces start at 0, 2 and 3: "a" is added, the empty one at 2 is skipped, and
    // "b" runs to the end at 4. The start then becomes 5 and the loop stops.
    while (start <= whole.size()) {
        size_t slash = std::min(whole.find(u'/', start), whole.size());
        if (slash > start) {
            device_path_bytes node = node_for(whole.substr(start, slash - start));
            path.insert(path.end(), node.begin(), node.end());
        }
        start = slash + 1;
    }
    // Added even when no piece was found, so an empty text gives a path of just the end node.
    device_path_bytes end = end_node();
    path.insert(path.end(), end.begin(), end.end());
    return to_pool(path);
}

// The text is looked up whole, without splitting at '/', and the result has no end node after it.
// An empty text gives NULL here, unlike in convert_path.
efi_device_path_protocol* device_path_text_model::convert_node(const char16_t* text) {
    if (text == nullptr) return nullptr;
    std::u16string whole = read_text(text);
    if (whole.empty()) return nullptr;
    return to_pool(node_for(whole));
}

namespace {

device_path_text_model* answering(const char* what) {
    if (installed_model == nullptr) live().problem(std::string(what) + " called with no model installed");
    return installed_model;
}

template <efi_device_path_protocol* (device_path_text_model::*Convert)(const char16_t*)>
efi_device_path_protocol* convert(const service& target, const char16_t* text) {
    call_scope call(target, text);
    // Stays null when no model answers, and that is what the caller then gets.
    efi_device_path_protocol* result = nullptr;
    call.run_void([&] {
        if (device_path_text_model* model = answering(target.name)) result = (model->*Convert)(text);
    });
    call.output(as_argument(result));
    return result;
}

efi_device_path_protocol* ConvertTextToDeviceNode(const char16_t* text) {
    return convert<&device_path_text_model::convert_node>(svc::ConvertTextToDeviceNode, text);
}

efi_device_path_protocol* ConvertTextToDevicePath(const char16_t* text) {
    return convert<&device_path_text_model::convert_path>(svc::ConvertTextToDevicePath, text);
}

}  // namespace

}  // namespace sim
