// The shared option settings as one value, so that tests can save, compare and restore them
// whole.
#pragma once

#include <stdint.h>

#include "graphics/efifb_options.h"
#include "include/options.h"

// Field by field: the record has padding.
inline bool operator==(const graphics_request_record& a, const graphics_request_record& b) {
    return a.request_kind == b.request_kind && a.mode_number == b.mode_number && a.height == b.height &&
           a.pixel_format == b.pixel_format && a.depth == b.depth;
}

namespace sim {

struct option_settings {
    int32_t log_threshold;
    uint8_t kaslr_disabled;
    uint8_t initrd_disabled;
    uint8_t virtual_map_disabled;
    uint8_t soft_reserve_disabled;
    uint8_t early_pci_dma_disabled;
    uint8_t chunked_reads_disabled;
    int32_t mem_encrypt_request;
    // What the "video=efifb:" options asked for; zero at load.
    graphics_request_record graphics{};
};

// What the settings hold when the image is loaded.
constexpr option_settings load_values = {5, 0, 0, 0, 0, 0, 0, 0};

inline option_settings current_settings() {
    return {log_threshold,         kaslr_disabled,         initrd_disabled,        virtual_map_disabled,
            soft_reserve_disabled, early_pci_dma_disabled, chunked_reads_disabled, mem_encrypt_request,
            graphics_request};
}

inline void store_settings(const option_settings& s) {
    log_threshold = s.log_threshold;
    kaslr_disabled = s.kaslr_disabled;
    initrd_disabled = s.initrd_disabled;
    virtual_map_disabled = s.virtual_map_disabled;
    soft_reserve_disabled = s.soft_reserve_disabled;
    early_pci_dma_disabled = s.early_pci_dma_disabled;
    chunked_reads_disabled = s.chunked_reads_disabled;
    mem_encrypt_request = s.mem_encrypt_request;
    graphics_request = s.graphics;
}

inline bool operator==(const option_settings& a, const option_settings& b) {
    return a.log_threshold == b.log_threshold && a.kaslr_disabled == b.kaslr_disabled &&
           a.initrd_disabled == b.initrd_disabled && a.virtual_map_disabled == b.virtual_map_disabled &&
           a.soft_reserve_disabled == b.soft_reserve_disabled && a.early_pci_dma_disabled == b.early_pci_dma_disabled &&
           a.chunked_reads_disabled == b.chunked_reads_disabled && a.mem_encrypt_request == b.mem_encrypt_request &&
           a.graphics == b.graphics;
}

}  // namespace sim
