// The test kernel's body: gathers what it knows about itself, writes the report (report.h)
// to the PL011 UART of QEMU's virt machine and powers the machine off.
#include "report.h"

namespace {

constexpr uintptr_t uart_data = 0x09000000;
constexpr uintptr_t uart_flags = uart_data + 0x18;
constexpr uint32_t uart_transmit_full = 1u << 5;

struct uart_sink {
    void write(const char* text, uint32_t length) {
        auto data = reinterpret_cast<volatile uint32_t*>(uart_data);
        auto flags = reinterpret_cast<volatile uint32_t*>(uart_flags);
        for (uint32_t i = 0; i < length; i++) {
            while (*flags & uart_transmit_full) {
            }
            *data = uint8_t(text[i]);
        }
    }
};

uint32_t current_exception_level() {
    uint64_t value;
    asm volatile("mrs %0, CurrentEL" : "=r"(value));
    return uint32_t(value >> 2) & 3;
}

}  // namespace

extern "C" {

// Linker-script symbols; only their differences are used, so the kernel runs anywhere.
extern const uint8_t kernel_image_start[], kernel_code_end[], kernel_file_end[], kernel_memory_end[];

// Zero as built; tools/build-test-kernel writes the CRCs into the file.
__attribute__((section(".kernel_seal"), used)) extern const test_kernel::image_seal kernel_seal = {};

[[noreturn]] void power_off();

[[noreturn]] void kernel_main(uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3) {
    uint64_t base = reinterpret_cast<uintptr_t>(kernel_image_start);
    // The compiler knows the seal as zeros; it must read what the file holds.
    uint64_t seal = reinterpret_cast<uintptr_t>(&kernel_seal);
    asm("" : "+r"(seal));
    test_kernel::kernel_facts facts{{x0, x1, x2, x3},
                                    base,
                                    reinterpret_cast<uintptr_t>(kernel_file_end) - base,
                                    reinterpret_cast<uintptr_t>(kernel_code_end) - base,
                                    reinterpret_cast<uintptr_t>(kernel_memory_end) - base,
                                    seal - base,
                                    current_exception_level()};
    uart_sink sink;
    test_kernel::write_report(sink, facts);
    power_off();
}

void kernel_exception(uint64_t vector, uint64_t esr, uint64_t far, uint64_t elr) {
    uart_sink sink;
    test_kernel::report_exception(sink, uint32_t(vector), esr, far, elr, reinterpret_cast<uintptr_t>(kernel_image_start),
                                  current_exception_level());
}

// The compiler may call these for copies and fills of records.
void* memcpy(void* to, const void* from, size_t n) {
    auto d = static_cast<uint8_t*>(to);
    auto s = static_cast<const uint8_t*>(from);
    for (size_t i = 0; i < n; i++) d[i] = s[i];
    return to;
}

void* memmove(void* to, const void* from, size_t n) {
    auto d = static_cast<uint8_t*>(to);
    auto s = static_cast<const uint8_t*>(from);
    if (d < s)
        for (size_t i = 0; i < n; i++) d[i] = s[i];
    else
        for (size_t i = n; i > 0; i--) d[i - 1] = s[i - 1];
    return to;
}

void* memset(void* to, int value, size_t n) {
    auto d = static_cast<uint8_t*>(to);
    for (size_t i = 0; i < n; i++) d[i] = uint8_t(value);
    return to;
}

int memcmp(const void* a, const void* b, size_t n) {
    auto x = static_cast<const uint8_t*>(a);
    auto y = static_cast<const uint8_t*>(b);
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

}  // extern "C"
