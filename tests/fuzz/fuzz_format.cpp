// libFuzzer target for the bounded formatter and the leveled message routine. The fuzz bytes
// drive a grammar of format strings (literal text, "%%", directives with flags, width,
// precision, '*' for either, length modifiers and conversions, and directives that end the
// formatting) with arguments of exactly the types their directives read. The expected text
// of each directive comes from the host C library's snprintf wherever both define the
// conversion alike (signed, unsigned, octal and hexadecimal numbers, characters, strings),
// given a format rewritten without the flags that C leaves undefined or that the formatter
// drops; and from the formatter's own rules where the two differ: "%p", the alternate form of
// a hexadecimal 0, a NULL string, "%ls" and "%lc" with their cut at a whole character, and
// the directives that end the formatting. The whole format is then checked at many buffer
// sizes, each buffer allocated to exactly its size, and through efi_log with a level marker,
// whose console output (UTF-16, CR before LF, pieces of at most 126 units plus one character)
// and truncation notice are predicted from the same text.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "console/format.h"
#include "include/options.h"
#include "include/system_table.h"

namespace {

[[noreturn]] void fail() { abort(); }

// --- the fuzz bytes ---

struct reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint64_t bytes(int count) {
        uint64_t value = 0;
        for (int i = 0; i < count; i++) value = value << 8 | byte();
        return value;
    }
    bool left() const { return at < size; }
};

// --- arguments of exact types ---

enum class kind { int32, uint32, long64, ulong64, llong64, ullong64, text, wide };

struct argument {
    kind type;
    uint64_t number;
    const void* pointer;
};

constexpr int most_arguments = 3;  // each more multiplies the instantiations by eight

// Calls f with the arguments as their own C types, one template level per argument.
template <int Left, typename F, typename... T>
void with_arguments(const argument* args, int count, F& f, T... typed) {
    if (count == 0) {
        f(typed...);
        return;
    }
    if constexpr (Left > 0) {
        const argument& a = args[0];
        switch (a.type) {
        case kind::int32: return with_arguments<Left - 1>(args + 1, count - 1, f, typed..., int(a.number));
        case kind::uint32: return with_arguments<Left - 1>(args + 1, count - 1, f, typed..., unsigned(a.number));
        case kind::long64: return with_arguments<Left - 1>(args + 1, count - 1, f, typed..., long(a.number));
        case kind::ulong64:
            return with_arguments<Left - 1>(args + 1, count - 1, f, typed..., (unsigned long)(a.number));
        case kind::llong64: return with_arguments<Left - 1>(args + 1, count - 1, f, typed..., (long long)(a.number));
        case kind::ullong64:
            return with_arguments<Left - 1>(args + 1, count - 1, f, typed..., (unsigned long long)(a.number));
        case kind::text:
            return with_arguments<Left - 1>(args + 1, count - 1, f, typed..., static_cast<const char*>(a.pointer));
        case kind::wide:
            return with_arguments<Left - 1>(args + 1, count - 1, f, typed...,
                                            static_cast<const char16_t*>(a.pointer));
        }
    }
    fail();
}

// --- expected output: bytes, with the multi-byte characters of UTF-16 text marked ---

struct piece {
    std::string bytes;
    bool whole;  // a multi-byte character of "%ls" or "%lc": stored whole or not at all
};

struct expected_text {
    std::vector<piece> pieces;
    size_t length = 0;
    void add_bytes(const std::string& bytes) {
        for (char c : bytes) pieces.push_back({std::string(1, c), false});
        length += bytes.size();
    }
    void add_character(const std::string& bytes) {
        pieces.push_back({bytes, bytes.size() > 1});
        length += bytes.size();
    }
};

// The buffer as the formatter must leave it at this size: single bytes while they fit, a
// multi-byte character only with room for it and a terminator (else a NUL at its start), the
// terminator at the end or at the last byte.
std::string bounded_buffer(const expected_text& text, size_t size, char canary) {
    std::string buffer(size, canary);
    size_t count = 0;
    for (const piece& p : text.pieces) {
        if (!p.whole) {
            if (count < size) buffer[count] = p.bytes[0];
        } else if (count + p.bytes.size() < size) {
            buffer.replace(count, p.bytes.size(), p.bytes);
        } else if (count < size) {
            buffer[count] = '\0';
        }
        count += p.bytes.size();
    }
    if (size != 0) buffer[count < size - 1 ? count : size - 1] = '\0';
    return buffer;
}

// --- directives ---

struct directive {
    std::string flags;
    bool star_width = false;
    int32_t width = 0;  // as written, or the '*' argument
    bool has_precision = false;  // in effect: written, or a '*' argument of 0 or more
    bool star_precision = false;
    bool dot_alone = false;
    int32_t precision = 0;
    std::string length;  // "", "hh", "h", "l", "ll"
    char conversion = 'd';
    argument value{};
    bool null_text = false;
    std::string narrow;        // the text of "%s"
    std::u16string units;      // the text of "%ls"
    bool unterminated = false;  // "%s" given only the bytes its precision allows, no NUL

    bool has(char flag) const { return flags.find(flag) != std::string::npos; }
    bool left() const { return has('-') || (star_width && width < 0); }
    int64_t field_width() const { return star_width && width < 0 ? -int64_t(width) : width; }
    int32_t effective_precision() const { return has_precision ? precision : -1; }  // negative: none
    bool wide() const { return length == "l" && (conversion == 'c' || conversion == 's'); }
};

std::string written(const directive& d) {
    std::string f = "%" + d.flags;
    if (d.star_width)
        f += '*';
    else if (d.width != 0)
        f += std::to_string(d.width);
    if (d.star_precision)
        f += ".*";
    else if (d.dot_alone)
        f += '.';
    else if (d.has_precision)
        f += "." + std::to_string(d.precision);
    return f + d.length + d.conversion;
}

// The arguments the directive takes, in order: '*' width, '*' precision, value.
int arguments_of(const directive& d, argument* out) {
    int n = 0;
    if (d.star_width) out[n++] = {kind::int32, uint64_t(uint32_t(d.width)), nullptr};
    if (d.star_precision) out[n++] = {kind::int32, uint64_t(uint32_t(d.precision)), nullptr};
    out[n++] = d.value;
    return n;
}

std::string c_format(const directive& d, const std::string& flags, int32_t precision, const std::string& length,
                     char conversion, int64_t width) {
    std::string f = "%" + flags;
    if (d.left()) f += '-';
    if (width != 0) f += std::to_string(width);
    if (precision >= 0) f += "." + std::to_string(precision);
    return f + length + conversion;
}

std::string keep_flags(const std::string& flags, const char* allowed) {
    std::string kept;
    for (char c : flags)
        if (strchr(allowed, c) != nullptr && c != '-') kept += c;
    return kept;
}

std::string host_snprintf(const std::string& format, const argument& value) {
    char buffer[1024];
    int n = -1;
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
    auto call = [&](auto... a) { n = snprintf(buffer, sizeof buffer, format.c_str(), a...); };
#pragma clang diagnostic pop
    with_arguments<1>(&value, 1, call);
    if (n < 0 || size_t(n) >= sizeof buffer) fail();
    return std::string(buffer, size_t(n));
}

void pad(expected_text& out, int64_t blanks) {
    for (; blanks > 0; blanks--) out.add_bytes(" ");
}

void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

bool is_high(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-16 text by the formatter's rules: a lone surrogate is U+FFFD, a high surrogate needs room
// for four bytes, no character goes past the limit.
void expect_utf16(expected_text& out, const directive& d, const char16_t* units, uint64_t limit) {
    std::vector<std::string> characters;
    uint64_t total = 0;
    for (size_t i = 0; total < limit && units[i] != 0;) {
        uint32_t unit = units[i];
        uint32_t code_point = unit;
        size_t taken = 1;
        if (is_high(unit)) {
            if (limit - total < 4) break;
            if (is_low(units[i + 1])) {
                code_point = 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
                taken = 2;
            } else {
                code_point = 0xFFFD;
            }
        } else if (is_low(unit)) {
            code_point = 0xFFFD;
        }
        std::string bytes;
        append_utf8(bytes, code_point);
        if (total + bytes.size() > limit) break;
        total += bytes.size();
        characters.push_back(bytes);
        i += taken;
    }
    if (!d.left()) pad(out, d.field_width() - int64_t(total));
    for (const std::string& c : characters) out.add_character(c);
    if (d.left()) pad(out, d.field_width() - int64_t(total));
}

void expect_directive(expected_text& out, const directive& d) {
    const int32_t precision = d.effective_precision();
    const int64_t width = d.field_width();
    const char c = d.conversion;
    if (c == 'c' && d.wide()) {
        const char16_t one[2] = {char16_t(d.value.number), 0};
        expect_utf16(out, d, one, 0x7FFFFFFF);
        return;
    }
    if (c == 's' && (d.null_text || (d.wide() && precision == 0))) {
        const std::string shown = d.null_text && (precision < 0 || precision >= 6) ? "(null)" : "";
        if (!d.left()) pad(out, width - int64_t(shown.size()));
        out.add_bytes(shown);
        if (d.left()) pad(out, width - int64_t(shown.size()));
        return;
    }
    if (c == 's' && d.wide()) {
        expect_utf16(out, d, static_cast<const char16_t*>(d.value.pointer), precision >= 0 ? precision : 0x7FFFFFFF);
        return;
    }
    if (c == 'c') {
        out.add_bytes(host_snprintf(c_format(d, "", -1, "", 'c', width), {kind::int32, d.value.number, nullptr}));
        return;
    }
    if (c == 's') {
        // The product may get only the bytes its precision allows; C gets them terminated.
        out.add_bytes(host_snprintf(c_format(d, "", precision, "", 's', width), {kind::text, 0, d.narrow.c_str()}));
        return;
    }
    // Numbers. "%p" is a 64-bit "%lx" of at least 16 digits unless a precision is given; zero
    // fill still acts then, which C would cancel, so a field wide enough for zero fill is
    // asked of C without the precision.
    std::string flags = keep_flags(d.flags, c == 'd' || c == 'i' || c == 'u' ? "+ 0" : "+ 0#");
    std::string length = d.length;
    char conversion = c;
    argument value = d.value;
    int32_t c_precision = precision;
    if (c == 'p') {
        conversion = 'x';
        length = "l";
        value = {kind::ulong64, d.value.number, nullptr};
        if (precision < 0) {
            const int64_t room = width - (d.has('#') ? 2 : 0);
            const bool zero_fill = d.has('0') && !d.left();
            if (!(zero_fill && room >= 16)) c_precision = 16;
        }
    }
    const bool alternate_hex = d.has('#') && (conversion == 'x' || conversion == 'X');
    const bool zero_value = (value.type == kind::ulong64 || value.type == kind::ullong64)
                                ? value.number == 0
                                : length == "hh"  ? uint8_t(value.number) == 0
                                : length == "h"   ? uint16_t(value.number) == 0
                                                  : uint32_t(value.number) == 0;
    if (alternate_hex && zero_value && c_precision != 0) {
        // C gives a hexadecimal 0 no prefix; here it gets one, inside the width.
        std::string plain;
        for (char f : flags)
            if (f != '#') plain += f;
        std::string text = host_snprintf(c_format(d, plain, c_precision, length, conversion, width > 2 ? width - 2 : 0),
                                         value);
        const size_t at = d.left() ? 0 : text.find_first_not_of(' ');
        text.insert(at, conversion == 'X' ? "0X" : "0x");
        out.add_bytes(text);
        return;
    }
    out.add_bytes(host_snprintf(c_format(d, flags, c_precision, length, conversion, width), value));
}

// --- the grammar ---

struct generated {
    std::string format;
    std::vector<argument> arguments;
    expected_text text;
    std::vector<void*> blocks;  // argument strings, each allocated to exactly its bytes
    ~generated() {
        for (void* b : blocks) free(b);
    }
};

int32_t small_signed(reader& r) { return int32_t(r.byte() % 201) - 100; }

void make_directive(reader& r, directive& d, generated& g) {
    static const char flag_chars[] = "-+ 0#";
    for (int n = r.byte() % 4; n > 0; n--) d.flags += flag_chars[r.byte() % 5];
    switch (r.byte() % 4) {
    case 1: d.width = 1 + r.byte() % 40; break;
    case 2: d.width = 100 + r.byte(); break;
    case 3:
        d.star_width = true;
        d.width = small_signed(r);
        break;
    default: break;
    }
    switch (r.byte() % 5) {
    case 1: d.has_precision = d.dot_alone = true; break;
    case 2: d.has_precision = true; d.precision = r.byte() % 30; break;
    case 3:
        d.star_precision = true;
        d.precision = small_signed(r) / 4;
        d.has_precision = d.precision >= 0;
        break;
    default: break;
    }
    static const char* const lengths[] = {"", "", "hh", "h", "l", "ll"};
    d.length = lengths[r.byte() % 6];
    static const char conversions[] = "diuoxXpcs";
    d.conversion = conversions[r.byte() % 9];
    const bool wide_length = d.length == "l" || d.length == "ll";
    const uint64_t raw = r.bytes(8);
    switch (d.conversion) {
    case 'd':
    case 'i':
        d.value = {d.length == "l" ? kind::long64 : d.length == "ll" ? kind::llong64 : kind::int32,
                   wide_length ? raw : uint64_t(uint32_t(raw)), nullptr};
        break;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        d.value = {d.length == "l" ? kind::ulong64 : d.length == "ll" ? kind::ullong64 : kind::uint32,
                   wide_length ? raw : uint64_t(uint32_t(raw)), nullptr};
        break;
    case 'p': d.value = {kind::text, raw, reinterpret_cast<const char*>(uintptr_t(raw))}; break;
    case 'c': d.value = {kind::int32, uint64_t(uint32_t(raw)), nullptr}; break;
    case 's': {
        const size_t count = r.byte() % 24;
        d.null_text = (r.byte() % 8) == 0;
        if (d.wide()) {
            for (size_t i = 0; i < count; i++) {
                // Mostly the interesting ranges: ASCII, two and three bytes, surrogates.
                static const uint16_t bases[] = {0x0020, 0x00A0, 0x0800, 0xD800, 0xDC00, 0xFFF0, 0x0000, 0xDBF0};
                const uint8_t pick = r.byte();
                uint16_t unit = uint16_t(bases[pick % 8] + r.byte() % 16);
                if (unit == 0) unit = 1;
                d.units.push_back(char16_t(pick >= 0xF0 ? r.bytes(2) | 1 : unit));
            }
            const int32_t precision = d.effective_precision();
            const void* pointer = nullptr;
            if (!d.null_text) {
                // Precision 0 must not read the text: a block of no bytes shows any read.
                const size_t units = precision == 0 ? 0 : d.units.size() + 1;
                char16_t* block = static_cast<char16_t*>(malloc(units * 2 + (units == 0 ? 1 : 0)));
                for (size_t i = 0; i + 1 < units; i++) block[i] = d.units[i];
                if (units != 0) block[units - 1] = 0;
                g.blocks.push_back(block);
                pointer = block;
            }
            d.value = {kind::wide, 0, pointer};
        } else {
            for (size_t i = 0; i < count; i++) d.narrow += char(1 + r.byte() % 255);
            const int32_t precision = d.effective_precision();
            d.unterminated = precision >= 0 && size_t(precision) <= d.narrow.size() && (r.byte() & 1);
            const size_t bytes = d.unterminated ? size_t(precision) : d.narrow.size() + 1;
            char* block = static_cast<char*>(malloc(bytes + (bytes == 0 ? 1 : 0)));
            memcpy(block, d.narrow.c_str(), bytes);
            g.blocks.push_back(block);
            d.value = {kind::text, 0, d.null_text ? nullptr : block};
        }
        break;
    }
    }
}

// Directives outside the grammar, which end the formatting with nothing of their own.
const char* const ending[] = {"%q", "%5%", "%-%", "%n", "%zu", "%jd", "%td", "%Lf", "%hhhd",
                              "%llld", "%3$d", "%f", "%e", "%.2g", "%#-0", "%"};

void generate(reader& r, generated& g) {
    int budget = most_arguments;
    for (int pieces = 0; pieces < 6 && r.left(); pieces++) {
        const uint8_t choice = r.byte();
        if (choice < 64) {
            std::string literal;
            for (int n = 1 + choice % 8; n > 0; n--) {
                char c = char(r.byte());
                if (c == '%' || c == '\0') c = '\n';
                literal += c;
            }
            g.format += literal;
            g.text.add_bytes(literal);
        } else if (choice < 72) {
            g.format += "%%";
            g.text.add_bytes("%");
        } else if (choice < 78) {
            const char* end = ending[r.byte() % (sizeof ending / sizeof ending[0])];
            // A format that ends in '%' ends there; everything else gets a tail that must not show.
            g.format += end;
            if (strcmp(end, "%") != 0) g.format += "tail%d";
            return;
        } else {
            directive d;
            make_directive(r, d, g);
            argument args[3];
            const int n = arguments_of(d, args);
            if (n > budget) continue;
            budget -= n;
            g.format += written(d);
            for (int i = 0; i < n; i++) g.arguments.push_back(args[i]);
            expect_directive(g.text, d);
        }
    }
}

// --- the console ---

std::vector<std::u16string> console_calls;

efi_status capture_output(efi_simple_text_output_protocol*, const char16_t* text) {
    console_calls.emplace_back(text);
    return EFI_SUCCESS;
}

// The writer's pieces for NUL-terminated UTF-8 text, decoded as the console rules state it.
void expect_console(std::vector<std::u16string>& calls, const std::string& text) {
    std::u16string buffer;
    const auto byte = [&](size_t i) -> uint8_t { return i < text.size() ? uint8_t(text[i]) : 0; };
    for (size_t i = 0; byte(i) != 0;) {
        const uint8_t lead = byte(i);
        if (lead == '\n') buffer += u'\r';
        int n = 0;
        while (n < 8 && (lead & (0x80 >> n))) n++;
        bool valid = false;
        uint32_t code_point = lead;
        if (n == 0) {
            valid = true;
            n = 1;
        } else if (n >= 2 && n <= 4) {
            code_point = lead & ((1u << (7 - n)) - 1);
            int k = 1;
            for (; k < n && (byte(i + size_t(k)) & 0xC0) == 0x80; k++) code_point = code_point << 6 | (byte(i + size_t(k)) & 0x3F);
            const int shortest = code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
            valid = k == n && code_point <= 0x10FFFF && !(code_point >= 0xD800 && code_point <= 0xDFFF) && n == shortest;
        }
        if (!valid) {
            buffer += char16_t(lead);
            i += 1;
        } else {
            if (code_point >= 0x10000) {
                buffer += char16_t(0xD800 + ((code_point - 0x10000) >> 10));
                buffer += char16_t(0xDC00 + (code_point & 0x3FF));
            } else {
                buffer += char16_t(code_point);
            }
            i += size_t(n);
        }
        if (byte(i) == 0 || buffer.size() >= 126) {
            calls.push_back(buffer);
            buffer.clear();
        }
    }
}

efi_simple_text_output_protocol fuzz_con_out;
efi_system_table fuzz_system_table;

void check_log(reader& r, const generated& g) {
    static const int32_t thresholds[] = {3, 5, 10};
    log_threshold = thresholds[r.byte() % 3];
    const uint8_t marker = r.byte() % 12;
    std::string prefix;
    if (marker < 8)
        prefix = std::string("\x01") + char('0' + marker);
    else if (marker < 10)
        prefix = "\x01" "c";
    else if (marker == 10)
        prefix = "\x01" "9";  // starts no marker: both bytes stay in the text
    const std::string format = prefix + g.format;
    console_calls.clear();
    int32_t result = 7;
    auto call = [&](auto... a) { result = efi_log(format.c_str(), a...); };
    with_arguments<most_arguments>(g.arguments.data(), int(g.arguments.size()), call);

    // The marker as the format shows it, which literal text can make too.
    int level = -1;
    size_t skip = 0;
    if (format[0] == '\x01' && format[1] >= '0' && format[1] <= '7') {
        level = format[1] - '0';
        skip = 2;
    } else if (format[0] == '\x01' && format[1] == 'c') {
        skip = 2;
    }
    expected_text text;
    text.add_bytes(prefix);
    text.pieces.insert(text.pieces.end(), g.text.pieces.begin(), g.text.pieces.end());
    text.length += g.text.length;
    text.pieces.erase(text.pieces.begin(), text.pieces.begin() + long(skip));
    text.length -= skip;

    std::vector<std::u16string> expected;
    int32_t want = 0;
    if (level < log_threshold) {
        if (level >= 0) expect_console(expected, "EFI stub: ");
        const std::string buffer = bounded_buffer(text, 256, 0);
        expect_console(expected, std::string(buffer.c_str()));
        if (text.length >= 256) {
            expect_console(expected, "[Message truncated]\n");
            want = -1;
        } else {
            want = int32_t(text.length);
        }
    }
    if (result != want || console_calls != expected) fail();
    for (const std::u16string& call_text : console_calls)
        if (call_text.size() > 127) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_con_out.OutputString = capture_output;
    fuzz_system_table.ConOut = &fuzz_con_out;
    firmware_system_table = &fuzz_system_table;

    reader r{data, size};
    generated g;
    generate(r, g);
    const size_t length = g.text.length;

    // Sizes: none, one byte, the whole text and a little more, and a few cuts inside it.
    std::vector<size_t> sizes = {0, 1, length, length + 1, length + 2};
    for (int i = 0; i < 4; i++) sizes.push_back(r.byte() * (length + 1) / 256 + (r.byte() & 1));
    for (size_t buffer_size : sizes) {
        char* buffer = buffer_size != 0 ? static_cast<char*>(malloc(buffer_size)) : nullptr;
        if (buffer != nullptr) memset(buffer, 0x7e, buffer_size);
        int32_t result = -5;
        auto call = [&](auto... a) { result = format_bounded(buffer, buffer_size, g.format.c_str(), a...); };
        with_arguments<most_arguments>(g.arguments.data(), int(g.arguments.size()), call);
        if (result != int32_t(length)) fail();
        if (buffer_size != 0 && std::string(buffer, buffer_size) != bounded_buffer(g.text, buffer_size, 0x7e)) fail();
        free(buffer);
    }

    check_log(r, g);
    return 0;
}
