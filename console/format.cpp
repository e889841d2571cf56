/*
 * Expands printf-like directives into a buffer of fixed size while counting the length the whole
 * text would need. format_bounded_va copies plain bytes itself and, for each '%', lets
 * parse_directive fill a directive and put_directive fetch the argument and choose a writer. The
 * writers share one output record and reach the buffer through put_byte and put_character, which
 * hold the bounds checks. Arguments are taken in format order from a single list: a '*' width, a
 * '*' precision, then the value. An unknown conversion ends the text there, and what was written
 * so far is still terminated.
 */
#include "console/format.h"

#include "lib/string.h"

const char hex_digits_upper[17] = "0123456789ABCDEF";

static_assert(sizeof(long) == 8, "\"l\" arguments are read as long and must be 64-bit");

namespace {

constexpr uint64_t no_limit = 0x7FFFFFFF;

// Bytes past the end are dropped but still counted, so count may exceed size and tells the caller
// how much room the full text needs.
struct output {
    char* buffer;
    uint64_t size;
    uint64_t count;  // bytes the whole output needs so far, stored or not
};

void put_byte(output& out, char byte) {
    if (out.count < out.size)
        out.buffer[out.count] = byte;
    out.count++;
}

// A zero or negative count writes nothing, so callers pass a width minus a length without checking
// its sign.
void put_repeated(output& out, char byte, int64_t times) {
    for (; times > 0; times--)
        put_byte(out, byte);
}

// A multi-byte character goes into the buffer whole, with room left for the terminator, or
// not at all, so that a cut never leaves part of one behind.
void put_character(output& out, const char* bytes, uint32_t length) {
    if (length == 1) {
        put_byte(out, bytes[0]);
        return;
    }
    // The strict comparison keeps a byte for the terminator: with size 8 and count 5, a 3-byte
    // character does not fit.
    if (out.count + length < out.size) {
        for (uint32_t i = 0; i < length; i++)
            out.buffer[out.count + i] = bytes[i];
    } else if (out.count < out.size) {
        // The text is ended at the cut. The count then reaches at least size, so nothing later can
        // be stored behind this NUL.
        out.buffer[out.count] = 0;
    }
    out.count += length;
}

enum class length_modifier { none, hh, h, l, ll };

struct directive {
    bool left;
    bool plus;
    bool space;
    bool zero;
    bool alternate;
    int64_t width;      // int64 so that the magnitude of a '*' of INT32_MIN fits
    int32_t precision;  // negative: none
    length_modifier length;
    char conversion;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads flags, width, precision and length modifier after the '%'. Returns false when the
// conversion is not one the formatter knows, which ends the formatting.
bool parse_directive(const char** cursor, va_list* args, directive& d) {
    const char* f = *cursor;
    d = directive{};
    for (;; f++) {
        if (*f == '-')
            d.left = true;
        else if (*f == '+')
            d.plus = true;
        else if (*f == ' ')
            d.space = true;
        else if (*f == '0')
            d.zero = true;
        else if (*f == '#')
            d.alternate = true;
        else
            break;
    }
    bool star_width = *f == '*';
    d.width = read_width_or_precision(&f, args);
    // A negative '*' argument asks for left alignment: -8 becomes width 8 with left set.
    if (star_width && d.width < 0) {
        d.left = true;
        d.width = -d.width;
    }
    d.precision = -1;
    // A '.' without digits gives precision 0, while a negative '*' argument leaves no precision,
    // as if the '.' were absent.
    if (*f == '.') {
        f++;
        d.precision = read_width_or_precision(&f, args);
    }
    if (*f == 'h' || *f == 'l') {
        bool doubled = f[1] == f[0];
        if (*f == 'h')
            d.length = doubled ? length_modifier::hh : length_modifier::h;
        else
            d.length = doubled ? length_modifier::ll : length_modifier::l;
        f += doubled ? 2 : 1;
    }
    d.conversion = *f;
    // The cursor moves only past a known conversion. A '%' at the end of the format arrives here
    // with NUL and is refused like any other unknown byte.
    switch (d.conversion) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p': case 'c': case 's':
        *cursor = f + 1;
        return true;
    default:
        return false;
    }
}

// Variadic arguments narrower than int arrive promoted to int, so they are read as int and cut
// back here; %hhd of 200 prints -56.
int64_t read_signed(va_list* args, length_modifier length) {
    switch (length) {
    case length_modifier::ll: return va_arg(*args, long long);
    case length_modifier::l: return va_arg(*args, long);
    case length_modifier::h: return static_cast<int16_t>(va_arg(*args, int));
    case length_modifier::hh: return static_cast<int8_t>(va_arg(*args, int));
    default: return va_arg(*args, int);
    }
}

uint64_t read_unsigned(va_list* args, length_modifier length) {
    switch (length) {
    case length_modifier::ll: return va_arg(*args, unsigned long long);
    case length_modifier::l: return va_arg(*args, unsigned long);
    case length_modifier::h: return static_cast<uint16_t>(va_arg(*args, unsigned int));
    case length_modifier::hh: return static_cast<uint8_t>(va_arg(*args, unsigned int));
    default: return va_arg(*args, unsigned int);
    }
}

// Decimal digits without 64-bit division: the 16-bit parts of the value are regrouped in
// base 10000, where 2^16, 2^32 and 2^48 have the digits (6, 5536), (42, 9496, 7296) and
// (281, 4749, 7671, 656); every sum stays below 2^32. Writes 20 digits before `end` and
// returns how many remain once the leading zeros are stripped.
uint32_t decimal_digits(uint64_t value, char* end) {
    uint32_t a0 = static_cast<uint32_t>(value & 0xFFFF);
    uint32_t a1 = static_cast<uint32_t>((value >> 16) & 0xFFFF);
    uint32_t a2 = static_cast<uint32_t>((value >> 32) & 0xFFFF);
    uint32_t a3 = static_cast<uint32_t>(value >> 48);
    uint32_t groups[5];
    // For 65536 only a1 is 1: this sum is 5536, the next is 6, and the digits read 6 5536. Each
    // quotient carries into the next group.
    uint32_t sum = a0 + 5536 * a1 + 7296 * a2 + 656 * a3;
    groups[0] = sum % 10000;
    sum = sum / 10000 + 6 * a1 + 9496 * a2 + 7671 * a3;
    groups[1] = sum % 10000;
    sum = sum / 10000 + 42 * a2 + 4749 * a3;
    groups[2] = sum % 10000;
    sum = sum / 10000 + 281 * a3;
    groups[3] = sum % 10000;
    groups[4] = sum / 10000;
    char* p = end;
    for (uint32_t group : groups) {
        for (int i = 0; i < 4; i++) {
            *--p = static_cast<char>('0' + group % 10);
            group /= 10;
        }
    }
    // The value 0 loses all 20 digits and returns 0; put_number's minimum of one digit brings the
    // single '0' back.
    while (p < end && *p == '0')
        p++;
    return static_cast<uint32_t>(end - p);
}

// Octal and hexadecimal digits by shifting. The value 0 has no digits.
uint32_t shifted_digits(uint64_t value, uint32_t bits, char case_bit, char* end) {
    uint64_t mask = (uint64_t{1} << bits) - 1;
    char* p = end;
    // The digits come out lowest first, so they are stored backwards from end. The case bit 0x20
    // turns 'A' into 'a' and is already set in '0' to '9'.
    for (; value != 0; value >>= bits)
        *--p = static_cast<char>(hex_digits_upper[value & mask] | case_bit);
    return static_cast<uint32_t>(end - p);
}

// Here n is the count of real digits and m the count with leading zeros. The width shrinks by what
// the sign and prefix take, so blanks is what the field has left.
void put_number(output& out, const directive& d, uint64_t magnitude, char sign) {
    char area[22];  // a 64-bit value in octal has 22 digits
    char* end = area + sizeof area;
    uint32_t n;
    if (d.conversion == 'o')
        n = shifted_digits(magnitude, 3, 0, end);
    else if (d.conversion == 'X')
        n = shifted_digits(magnitude, 4, 0, end);
    else if (d.conversion == 'x' || d.conversion == 'p')
        n = shifted_digits(magnitude, 4, 0x20, end);
    else
        n = decimal_digits(magnitude, end);

    // Precision 0 with the value 0 gives no digit at all; without a precision a pointer gets 16
    // digits and other numbers at least one.
    int64_t minimum = d.precision >= 0 ? d.precision : d.conversion == 'p' ? 16 : 1;
    int64_t m = n > minimum ? n : minimum;
    int64_t width = d.width;
    char prefix = 0;
    if (d.alternate) {
        // "%#o" adds a zero only when none leads already: 8 gives n = m = 2 and prints 010, while
        // 0 has n = 0 and m = 1 and stays a single 0.
        if (d.conversion == 'o' && m == n) {
            m++;
        } else if ((d.conversion == 'x' || d.conversion == 'X' || d.conversion == 'p') && m >= 1) {
            prefix = d.conversion == 'X' ? 'X' : 'x';
            width -= 2;
        }
    }
    if (sign)
        width--;
    // Zero padding turns the rest of the field into leading zeros, after sign and prefix: %+06d of
    // 42 has width 5 left, so m becomes 5 and the text is +00042.
    if (d.zero && !d.left && d.precision < 0 && width > m)
        m = width;
    int64_t blanks = width - m;

    if (!d.left)
        put_repeated(out, ' ', blanks);
    if (sign)
        put_byte(out, sign);
    if (prefix) {
        put_byte(out, '0');
        put_byte(out, prefix);
    }
    put_repeated(out, '0', m - n);
    for (const char* p = end - n; p < end; p++)
        put_byte(out, *p);
    if (d.left)
        put_repeated(out, ' ', blanks);
}

void put_bytes(output& out, const directive& d, const char* text, uint64_t length) {
    int64_t blanks = d.width - static_cast<int64_t>(length);
    if (!d.left)
        put_repeated(out, ' ', blanks);
    for (uint64_t i = 0; i < length; i++)
        put_byte(out, text[i]);
    if (d.left)
        put_repeated(out, ' ', blanks);
}

bool is_high_surrogate(uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// Decodes one character; a surrogate that is not part of a pair becomes U+FFFD.
// Returns the number of units taken.
uint32_t decode_utf16(const char16_t* text, uint32_t& code_point) {
    uint32_t unit = text[0];
    // Reading text[1] stays within the string, since text[0] is not the terminator. D83D DE00
    // gives 0x10000 + 0xF400 + 0x200 = U+1F600.
    if (is_high_surrogate(unit) && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
        code_point = 0x10000 + ((unit - 0xD800) << 10) + (text[1] - 0xDC00u);
        return 2;
    }
    code_point = unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit;
    return 1;
}

uint32_t utf8_length(uint32_t code_point) {
    return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

uint32_t encode_utf8(uint32_t code_point, char* bytes) {
    uint32_t length = utf8_length(code_point);
    if (length == 1) {
        bytes[0] = static_cast<char>(code_point);
        return 1;
    }
    static constexpr unsigned char lead_marks[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    // The continuation bytes are filled from the last to the first, six bits each, and what
    // remains goes into the lead byte: U+20AC becomes E2 82 AC.
    for (uint32_t i = length - 1; i > 0; i--) {
        bytes[i] = static_cast<char>(0x80 | (code_point & 0x3F));
        code_point >>= 6;
    }
    bytes[0] = static_cast<char>(lead_marks[length] | code_point);
    return length;
}

// UTF-16 text as UTF-8 of at most `limit` bytes, cut only between characters. The length is
// counted first so that the width can be padded before the text.
void put_utf16(output& out, const directive& d, const char16_t* text, uint64_t limit) {
    const char16_t* stop = text;
    uint64_t total = 0;
    while (total < limit && *stop != 0) {
        // A high surrogate needs room for a pair, even when it turns out to stand alone.
        if (is_high_surrogate(*stop) && limit - total < 4)
            break;
        uint32_t code_point;
        uint32_t units = decode_utf16(stop, code_point);
        uint32_t length = utf8_length(code_point);
        // With a limit of 5, two 3-byte characters leave only the first; the width is then padded
        // against 3 bytes, not 5.
        if (total + length > limit)
            break;
        total += length;
        stop += units;
    }
    int64_t blanks = d.width - static_cast<int64_t>(total);
    if (!d.left)
        put_repeated(out, ' ', blanks);
    for (const char16_t* p = text; p < stop;) {
        uint32_t code_point;
        p += decode_utf16(p, code_point);
        char bytes[4];
        put_character(out, bytes, encode_utf8(code_point, bytes));
    }
    if (d.left)
        put_repeated(out, ' ', blanks);
}

void put_directive(output& out, const directive& d, va_list* args) {
    bool wide = d.length == length_modifier::l;
    switch (d.conversion) {
    case 'd':
    case 'i': {
        int64_t value = read_signed(args, d.length);
        uint64_t magnitude = static_cast<uint64_t>(value);
        char sign = d.plus ? '+' : d.space ? ' ' : 0;
        if (value < 0) {
            // Negating as unsigned also works for INT64_MIN, whose magnitude does not fit int64_t.
            magnitude = 0 - magnitude;
            sign = '-';
        }
        put_number(out, d, magnitude, sign);
        return;
    }
    case 'p':
        put_number(out, d, reinterpret_cast<uintptr_t>(va_arg(*args, void*)), 0);
        return;
    case 'c': {
        int value = va_arg(*args, int);
        if (wide) {
            char16_t text[2] = {static_cast<char16_t>(value), 0};
            put_utf16(out, d, text, no_limit);
        } else {
            char byte = static_cast<char>(value);
            put_bytes(out, d, &byte, 1);
        }
        return;
    }
    case 's': {
        uint64_t limit = d.precision >= 0 ? static_cast<uint64_t>(d.precision) : no_limit;
        const char16_t* units = nullptr;
        const char* bytes = nullptr;
        if (wide)
            units = va_arg(*args, const char16_t*);
        else
            bytes = va_arg(*args, const char*);
        if (units != nullptr) {
            put_utf16(out, d, units, limit);
            return;
        }
        // A NULL string, narrow or wide, shows as plain bytes; a short precision hides it.
        if (bytes == nullptr)
            bytes = limit < 6 ? "" : "(null)";
        put_bytes(out, d, bytes, str_bounded_length(bytes, limit));
        return;
    }
    default:  // u, o, x, X
        put_number(out, d, read_unsigned(args, d.length), 0);
        return;
    }
}

}  // namespace

int32_t read_width_or_precision(const char** cursor, va_list* args) {
    const char* p = *cursor;
    if (*p == '*') {
        *cursor = p + 1;
        return va_arg(*args, int32_t);
    }
    // Unsigned arithmetic makes a long run of digits wrap with a defined result instead of
    // overflowing; 4294967295 comes back as -1.
    uint32_t value = 0;
    for (; is_digit(*p); p++)
        value = value * 10 + static_cast<uint32_t>(*p - '0');
    *cursor = p;
    return static_cast<int32_t>(value);
}

int32_t format_bounded_va(char* buffer, uint64_t size, const char* format, va_list args) {
    // As a parameter an array-type va_list is only a pointer, so &args would not be a va_list*;
    // the local copy has the real type and also spares the caller's list.
    va_list list;
    va_copy(list, args);
    output out = {buffer, size, 0};
    const char* f = format;
    while (*f != 0) {
        if (*f != '%') {
            put_byte(out, *f++);
            continue;
        }
        f++;
        if (*f == '%') {
            put_byte(out, '%');
            f++;
            continue;
        }
        directive d;
        if (!parse_directive(&f, &list, d))
            break;
        put_directive(out, d, &list);
    }
    va_end(list);
    // With size 0 the buffer is not touched and may be NULL, and size - 1 would wrap. With size 4,
    // "hello" leaves "hel" and returns 5.
    if (size != 0)
        buffer[out.count < size - 1 ? out.count : size - 1] = 0;
    return static_cast<int32_t>(out.count);
}

int32_t format_bounded(char* buffer, uint64_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int32_t result = format_bounded_va(buffer, size, format, args);
    va_end(args);
    return result;
}
