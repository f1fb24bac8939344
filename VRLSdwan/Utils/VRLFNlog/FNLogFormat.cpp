/*
 * Formats printf-style text without the C library for a limited set of conversions. FastVFormat
 * walks the format string: literal runs are copied, and each '%' is parsed in the fixed order
 * flags, width, precision, length, conversion, then handed to putConversion, which takes the
 * argument and writes it. All output goes through one Out, which counts the full length even after
 * the buffer is full. Anything outside the set ends the run with kFormatUnsupported; because
 * arguments are read from a copied va_list, the caller can still format the same ones from the
 * start with vsnprintf.
 */
#include "VRLSdwan/Utils/VRLFNlog/FNLogFormat.h"

#include <cstdint>
#include <cstring>
#include <sys/types.h>

namespace FNLog {
namespace {

// Bounded output with vsnprintf's counting rule: bytes past the capacity are dropped but still
// added to len_. With cap 4 and the text "hello", dst receives "hel" and a zero, and finish()
// returns 5. With cap 0 dst is not touched at all.
class Out {
public:
    Out(char* dst, size_t cap) : dst_(dst), cap_(cap) {}
    void put(char c) {
        if (len_ + 1 < cap_) dst_[len_] = c;
        ++len_;
    }
    void put(const char* s, size_t n) {
        if (len_ + 1 < cap_) {
            // One byte is held back for the terminating zero. The test above also keeps this
            // subtraction from wrapping once len_ has passed cap_.
            const size_t room = cap_ - 1 - len_;
            memcpy(dst_ + len_, s, n < room ? n : room);
        }
        len_ += n;
    }
    void pad(char c, size_t n) {
        for (size_t i = 0; i < n; ++i) put(c);
    }
    int finish() {
        if (cap_ > 0) dst_[len_ < cap_ ? len_ : cap_ - 1] = '\0';
        // The result is an int, so a length above INT32_MAX is reported as -1.
        return len_ > static_cast<size_t>(INT32_MAX) ? -1 : static_cast<int>(len_);
    }

private:
    char* dst_;
    size_t cap_;
    size_t len_ = 0;
};

struct FieldFormat {
    bool left = false;
    bool zero = false;
    char sign = 0;  // '+' or ' '
    int width = -1;
    int precision = -1;
};

enum Length { LEN_INT, LEN_CHAR, LEN_SHORT, LEN_LONG, LEN_LLONG, LEN_SIZE, LEN_MAX, LEN_PTRDIFF };

// Digits of `v` in `base`, written backwards into the end of `buf`; returns the start.
char* digits(char* end, unsigned long long v, unsigned base, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    // The body runs at least once, so 0 still yields the digit "0".
    do {
        *--p = set[v % base];
        v /= base;
    } while (v != 0);
    return p;
}

// Lays out blanks, sign, zeros and digits in that order. "%+6.3d" of 42 has 2 digits, 1 precision
// zero and a sign, so the body is 4 and 2 blanks go in front: "  +042". "%06d" of -42 has a body
// of 3 and fills with zeros after the sign: "-00042". Unsigned conversions ignore the sign flags.
void putInteger(Out& out, const FieldFormat& field, bool negative, unsigned long long magnitude, unsigned base, bool upper,
                bool is_signed) {
    char buf[32];
    char* end = buf + sizeof(buf);
    char* start = digits(end, magnitude, base, upper);
    size_t ndigits = static_cast<size_t>(end - start);
    if (field.precision == 0 && magnitude == 0) ndigits = 0;  // "%.0d" of 0 prints nothing
    char sign_char = 0;
    if (is_signed) {
        if (negative) {
            sign_char = '-';
        } else if (field.sign) {
            sign_char = field.sign;
        }
    }
    const size_t prec_zeros =
        field.precision > 0 && static_cast<size_t>(field.precision) > ndigits ? field.precision - ndigits : 0;
    const size_t body = ndigits + prec_zeros + (sign_char ? 1 : 0);
    const size_t width = field.width > 0 ? static_cast<size_t>(field.width) : 0;
    const size_t fill = width > body ? width - body : 0;
    // The '0' flag gives way to '-' and to any given precision, as in standard printf.
    const bool zero_fill = field.zero && !field.left && field.precision < 0;
    if (!field.left && !zero_fill) out.pad(' ', fill);
    if (sign_char) out.put(sign_char);
    if (zero_fill) out.pad('0', fill);
    out.pad('0', prec_zeros);
    out.put(end - ndigits, ndigits);
    if (field.left) out.pad(' ', fill);
}

void putText(Out& out, const FieldFormat& field, const char* s, size_t n) {
    const size_t width = field.width > 0 ? static_cast<size_t>(field.width) : 0;
    const size_t fill = width > n ? width - n : 0;
    if (!field.left) out.pad(' ', fill);
    out.put(s, n);
    if (field.left) out.pad(' ', fill);
}

// Small types arrive promoted to int, so they are read as int and then narrowed: "%hhd" with 300
// prints 44. The type read must match the length modifier, or this argument and the ones after it
// would be misread.
long long signedArg(va_list& ap, Length len) {
    switch (len) {
        case LEN_CHAR: return static_cast<signed char>(va_arg(ap, int));
        case LEN_SHORT: return static_cast<short>(va_arg(ap, int));
        case LEN_LONG: return va_arg(ap, long);
        case LEN_LLONG: return va_arg(ap, long long);
        case LEN_SIZE: return static_cast<long long>(va_arg(ap, ssize_t));
        case LEN_MAX: return static_cast<long long>(va_arg(ap, intmax_t));
        case LEN_PTRDIFF: return static_cast<long long>(va_arg(ap, ptrdiff_t));
        default: return va_arg(ap, int);
    }
}

unsigned long long unsignedArg(va_list& ap, Length len) {
    switch (len) {
        case LEN_CHAR: return static_cast<unsigned char>(va_arg(ap, unsigned int));
        case LEN_SHORT: return static_cast<unsigned short>(va_arg(ap, unsigned int));
        case LEN_LONG: return va_arg(ap, unsigned long);
        case LEN_LLONG: return va_arg(ap, unsigned long long);
        case LEN_SIZE: return va_arg(ap, size_t);
        case LEN_MAX: return static_cast<unsigned long long>(va_arg(ap, uintmax_t));
        case LEN_PTRDIFF: return static_cast<unsigned long long>(va_arg(ap, ptrdiff_t));
        default: return va_arg(ap, unsigned int);
    }
}

// Flags: '-', '0', '+' and ' ' (which '+' overrides).
void parseFlags(const char*& p, FieldFormat& field) {
    for (;; ++p) {
        if (*p == '-') {
            field.left = true;
        } else if (*p == '0') {
            field.zero = true;
        } else if (*p == '+') {
            field.sign = '+';
        } else if (*p == ' ') {
            if (field.sign != '+') field.sign = ' ';
        } else {
            break;
        }
    }
}

// The width: digits, or '*' taking it from the arguments (a negative one
// aligns left). False when it is too long to be meant.
bool parseWidth(const char*& p, va_list& ap, FieldFormat& field) {
    if (*p == '*') {
        const int w = va_arg(ap, int);
        if (w < 0) {
            field.left = true;
            // -INT32_MIN does not fit in an int, so the width is capped at INT32_MAX.
            field.width = w == INT32_MIN ? INT32_MAX : -w;
        } else {
            field.width = w;
        }
        ++p;
    } else {
        for (; *p >= '0' && *p <= '9'; ++p) {
            // Tested before each digit is added, so the value never exceeds 1000009 and the
            // multiplication cannot overflow.
            if (field.width > 100000) return false;
            field.width = (field.width < 0 ? 0 : field.width * 10) + (*p - '0');
        }
    }
    return true;
}

// The precision after '.': digits, or '*' taking it from the arguments (a
// negative one counts as none). False when it is too long to be meant.
bool parsePrecision(const char*& p, va_list& ap, FieldFormat& field) {
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            const int pr = va_arg(ap, int);
            field.precision = pr < 0 ? -1 : pr;
            ++p;
        } else {
            // A '.' without digits means precision 0, which differs from -1 for no precision:
            // "%.s" prints nothing.
            field.precision = 0;
            for (; *p >= '0' && *p <= '9'; ++p) {
                if (field.precision > 100000) return false;
                field.precision = field.precision * 10 + (*p - '0');
            }
        }
    }
    return true;
}

// The length modifier; none means int.
Length parseLength(const char*& p) {
    Length len = LEN_INT;
    switch (*p) {
        case 'h':
            ++p;
            len = LEN_SHORT;
            if (*p == 'h') {
                ++p;
                len = LEN_CHAR;
            }
            break;
        case 'l':
            ++p;
            len = LEN_LONG;
            if (*p == 'l') {
                ++p;
                len = LEN_LLONG;
            }
            break;
        case 'z': ++p; len = LEN_SIZE; break;
        case 'j': ++p; len = LEN_MAX; break;
        case 't': ++p; len = LEN_PTRDIFF; break;
        default: break;
    }
    return len;
}

// Writes one conversion. False for what is left to the C library: wide
// characters, null strings and pointers, and flags the conversion does not
// take.
bool putConversion(Out& out, const FieldFormat& field, Length len, char conv, va_list& ap) {
    switch (conv) {
        case 'd':
        case 'i': {
            const long long v = signedArg(ap, len);
            // Negated in unsigned arithmetic, because -v would overflow for the smallest long
            // long.
            const unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            putInteger(out, field, v < 0, mag, 10, false, true);
            break;
        }
        case 'u': putInteger(out, field, false, unsignedArg(ap, len), 10, false, false); break;
        case 'x': putInteger(out, field, false, unsignedArg(ap, len), 16, false, false); break;
        case 'X': putInteger(out, field, false, unsignedArg(ap, len), 16, true, false); break;
        case 'c': {
            if (len != LEN_INT || field.zero) return false;  // wide characters
            const char c = static_cast<char>(va_arg(ap, int));
            putText(out, field, &c, 1);
            break;
        }
        case 's': {
            if (len != LEN_INT || field.zero) return false;
            const char* s = va_arg(ap, const char*);
            if (s == nullptr) return false;  // the C library's own "(null)" rules
            // With a precision the text need not be zero-terminated, so no more than that many
            // bytes are examined; strlen could run past its end.
            const size_t n = field.precision >= 0 ? strnlen(s, static_cast<size_t>(field.precision)) : strlen(s);
            putText(out, field, s, n);
            break;
        }
        case 'p': {
            const void* ptr = va_arg(ap, const void*);
            // A '-' flag alone is let through, since without a width there is nothing to pad.
            if (ptr == nullptr || field.width >= 0 || field.precision >= 0 || field.sign || field.zero) {
                return false;
            }
            // 32 bytes are enough for the 16 hex digits of a 64-bit pointer and the "0x" written
            // backwards in front of them.
            char buf[32];
            char* e = buf + sizeof(buf);
            char* s = digits(e, reinterpret_cast<uintptr_t>(ptr), 16, false);
            *--s = 'x';
            *--s = '0';
            out.put(s, static_cast<size_t>(e - s));
            break;
        }
        case '%':
            if (field.width >= 0 || field.precision >= 0 || field.left || field.zero || field.sign || len != LEN_INT) {
                return false;
            }
            out.put('%');
            break;
        default:
            return false;
    }
    return true;
}

}  // namespace

// The format string as a list of steps: literal text, then per conversion
// its flags, width, precision, length and the conversion itself.
int FastVFormat(char* dst, size_t cap, const char* fmt, va_list ap_in) {
    va_list ap;
    va_copy(ap, ap_in);
    // Ends the copied list on every way out, including the early kFormatUnsupported returns inside
    // the loop.
    struct End {
        va_list& ap;
        ~End() { va_end(ap); }
    } end_guard{ap};
    Out out(dst, cap);
    const char* p = fmt;
    while (*p != '\0') {
        const char* pct = strchr(p, '%');
        if (pct == nullptr) {
            out.put(p, strlen(p));
            break;
        }
        out.put(p, static_cast<size_t>(pct - p));
        p = pct + 1;
        FieldFormat field;
        parseFlags(p, field);
        if (!parseWidth(p, ap, field) || !parsePrecision(p, ap, field)) return kFormatUnsupported;
        const Length len = parseLength(p);
        const char conv = *p;
        // The format stops in the middle of a conversion, as in "abc%5"; stepping past the zero
        // would read outside the string.
        if (conv == '\0') return kFormatUnsupported;
        ++p;
        if (!putConversion(out, field, len, conv, ap)) return kFormatUnsupported;
    }
    return out.finish();
}

}  // namespace FNLog
