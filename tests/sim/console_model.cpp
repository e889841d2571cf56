/*
 * Simulates console output and keyboard input. An OutputString call is recorded, its text
 * captured, the call run and its status then settled; text() joins the successful writes and
 * converts them to UTF-8. ReadKeyStroke takes keys from the front of a queue once the simulated
 * clock has reached their arrival. The remaining console slots record the call and answer
 * EFI_UNSUPPORTED.
 */
#include "tests/sim/console_model.h"

#include "tests/sim/calls.h"
#include "tests/sim/firmware.h"
#include "tests/sim/services.h"
#include "tests/sim/text.h"

namespace sim {

console_model::console_model(firmware& fw) : fw_(fw) { con_out.Mode = mode_; }

// One element per captured write, failed ones included, unlike text16().
std::vector<std::u16string> console_model::pieces() const {
    std::vector<std::u16string> result;
    for (const output_call& call : writes_) result.push_back(call.text);
    return result;
}

std::u16string console_model::text16() const {
    std::u16string result;
    for (const output_call& call : writes_)
        if (call.status == EFI_SUCCESS) result += call.text;
    return result;
}

std::string console_model::text() const { return utf8(text16()); }

void console_model::queue_key(char16_t unicode, uint16_t scan_code, uint64_t arrival) {
    keys_.push_back({{scan_code, unicode}, arrival});
}

// Only the front key counts: with arrivals 50 and then 10 queued and the clock at 20, no key is
// available until 50.
bool console_model::key_available() const { return !keys_.empty() && keys_.front().arrival <= fw_.events.now(); }

// Gives the front key's arrival whether or not it is due yet; with an empty queue *when is left
// untouched.
bool console_model::next_key_arrival(uint64_t* when) const {
    if (keys_.empty()) return false;
    *when = keys_.front().arrival;
    return true;
}

void console_model::capture(const char16_t* text) {
    // NULL text still adds an entry, with an empty string, so writes_ gains one entry per call.
    output_call call{{}, EFI_SUCCESS};
    if (text == nullptr)
        fw_.problem("OutputString given NULL");
    else
        call.text = text;
    writes_.push_back(std::move(call));
}

efi_status console_model::read_key(efi_input_key* key) {
    if (key == nullptr) return EFI_INVALID_PARAMETER;
    if (!key_available()) return EFI_NOT_READY;
    *key = keys_.front().key;
    keys_.pop_front();
    return EFI_SUCCESS;
}

namespace {

efi_status OutputString(efi_simple_text_output_protocol* self, const char16_t* text) {
    call_scope call(svc::OutputString, self, text);
    console_model& console = live().console;
    if (self != &console.con_out) live().problem("OutputString called with a protocol other than ConOut");
    // Captured before the call is run, so that a call failed by injection still shows what
    // was handed over.
    console.capture(text);
    efi_status status = call.run([&] { return console.output_status; });
    // This is the status run() returned, so an injected failure is settled here in place of
    // output_status.
    console.settle(status);
    return status;
}

efi_status ReadKeyStroke(efi_simple_text_input_protocol* self, efi_input_key* key) {
    call_scope call(svc::ReadKeyStroke, self, key);
    return call.run([&] {
        efi_status status = live().console.read_key(key);
        // read_key() fills *key only on success; after a failure key may be NULL or hold old
        // contents, so nothing is recorded.
        if (status == EFI_SUCCESS) call.output(key->ScanCode).output(key->UnicodeChar);
        return status;
    });
}

}  // namespace

void install_console_protocols(efi_simple_text_output_protocol& out, efi_simple_text_input_protocol& in) {
    fill_unsupported<svc::ConOutReset>(out.Reset);
    out.OutputString = OutputString;
    fill_unsupported<svc::TestString>(out.TestString);
    fill_unsupported<svc::QueryMode>(out.QueryMode);
    fill_unsupported<svc::SetMode>(out.SetMode);
    fill_unsupported<svc::SetAttribute>(out.SetAttribute);
    fill_unsupported<svc::ClearScreen>(out.ClearScreen);
    fill_unsupported<svc::SetCursorPosition>(out.SetCursorPosition);
    fill_unsupported<svc::EnableCursor>(out.EnableCursor);
    fill_unsupported<svc::ConInReset>(in.Reset);
    in.ReadKeyStroke = ReadKeyStroke;
}

}  // namespace sim
