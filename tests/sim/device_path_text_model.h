// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL. The conversion splits the text at '/' (empty pieces
// are passed over); a piece the test defined becomes its node, any other piece a media
// file-path node with the piece's text, as EDK2 treats text it does not know. The path ends
// with an end node and lies in pool that the caller frees.
//   auto& text = fw.make<sim::device_path_text_model>(fw);
//   text.define_node(u"Pci(0x1,0x0)", sim::pci_node(1, 0));
//   text.install();
// "Pci(0x1,0x0)/\boot\x.img" then gives the PCI node, a file path "\boot\x.img" and the end;
// "Pci(0x1,0x0)" alone gives a path that does not go on after the device.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "include/efi.h"
#include "tests/sim/calls.h"
#include "tests/sim/device_path_model.h"

namespace sim {

namespace svc {
inline constexpr service ConvertTextToDeviceNode{"DevicePathFromText.ConvertTextToDeviceNode"};
inline constexpr service ConvertTextToDevicePath{"DevicePathFromText.ConvertTextToDevicePath"};
}  // namespace svc

class device_path_text_model {
  public:
    explicit device_path_text_model(firmware& fw);
    ~device_path_text_model();
    device_path_text_model(const device_path_text_model&) = delete;
    device_path_text_model& operator=(const device_path_text_model&) = delete;

    efi_device_path_from_text_protocol* protocol() { return &protocol_; }
    // Puts the protocol on a new handle and returns the handle. The protocol's functions get
    // no `self`, so the model installed last answers them.
    efi_handle install();

    // A piece of text the conversion knows, and the node (no end node) it stands for.
    void define_node(std::u16string text, device_path_bytes node);
    // Whole texts that do not convert: the answer is NULL.
    std::vector<std::u16string> unconvertible;

    // Every text handed to ConvertTextToDevicePath, in order.
    const std::vector<std::u16string>& texts() const { return texts_; }

    // Behaviours; the result is firmware pool, or NULL.
    efi_device_path_protocol* convert_path(const char16_t* text);
    efi_device_path_protocol* convert_node(const char16_t* text);

  private:
    device_path_bytes node_for(const std::u16string& piece) const;
    efi_device_path_protocol* to_pool(const device_path_bytes& path);

    firmware& fw_;
    efi_device_path_from_text_protocol protocol_;
    std::map<std::u16string, device_path_bytes> nodes_;
    std::vector<std::u16string> texts_;
};

}  // namespace sim
