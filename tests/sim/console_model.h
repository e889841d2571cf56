// The text console: ConOut captures every OutputString call, ConIn serves queued keys.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "include/efi.h"

namespace sim {

class firmware;

struct output_call {
    std::u16string text;  // the string as handed over, without its terminator
    efi_status status;    // what OutputString answered
};

struct queued_key {
    efi_input_key key;
    uint64_t arrival;  // simulated time in 100 ns units; 0 is at once
};

class console_model {
  public:
    explicit console_model(firmware& fw);

    efi_simple_text_output_protocol con_out{};
    efi_simple_text_input_protocol con_in{};

    // Answered by every OutputString that is not failed by injection; an error status means
    // the text did not reach the screen.
    efi_status output_status = EFI_SUCCESS;

    // Every OutputString call in order, failed ones included.
    const std::vector<output_call>& writes() const { return writes_; }
    // The text of each call, failed ones included: how the output was split.
    std::vector<std::u16string> pieces() const;
    // What reached the screen, as UTF-16 and as UTF-8.
    std::u16string text16() const;
    std::string text() const;
    void clear() { writes_.clear(); }

    void queue_key(char16_t unicode, uint16_t scan_code = 0, uint64_t arrival = 0);
    bool key_available() const;
    // Earliest arrival among queued keys not yet available; false when there is none.
    bool next_key_arrival(uint64_t* when) const;

    // Behaviours.
    void capture(const char16_t* text);
    void settle(efi_status status) { writes_.back().status = status; }
    efi_status read_key(efi_input_key* key);

  private:
    firmware& fw_;
    std::vector<output_call> writes_;
    std::deque<queued_key> keys_;
    uint64_t mode_[3] = {};  // stands for SIMPLE_TEXT_OUTPUT_MODE, which nothing reads
};

}  // namespace sim
