/*
 * Turns configuration text in a small YAML-like form into a LoggerConfig. Lex reads one line per
 * call into the LexState that all the parsers share, leaving there the indent, the key and the
 * bounds of the value. ParseLogger hands each channel to ParseChannel, which hands each device to
 * ParseDevice. An inner parser stops at the first line indented no deeper than its own heading and
 * leaves that line in the LexState, so the outer parser must handle it before calling Lex again.
 * The first PEC_ code other than PEC_NONE ends the whole parse and is returned to the top.
 */
#include "VRLSdwan/Utils/VRLFNlog/FNLogParser.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace FNLog {
namespace {

constexpr int kMinKeyLength = 2;
// A category key of this many letters or more names the extent, a shorter one the start.
constexpr int kCategoryExtendKeyLength = 9;
// A decimal million, not 1024 * 1024: a configured limit of 100 becomes 100000000.
constexpr long long kLimitSizeUnit = 1000 * 1000;
constexpr unsigned char kUtf8Bom[] = {0xEF, 0xBB, 0xBF};

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }
bool isIndent(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '"'; }
bool isKeyChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The cast matters where char is signed: a byte such as 0xE4 would be negative there and never
// compare as 0x80 or more.
bool isHighByte(char c) { return static_cast<unsigned char>(c) >= 0x80; }

bool isValueStart(char c) {
    return isDigit(c) || isLetter(c) || c == '$' || c == '\'' || c == '.' || c == '/' || c == '_' || c == '~';
}
// These extra characters may continue a value but not begin one, so a value starting with '-' or
// with a non-ASCII byte is rejected by Lex.
bool isValueChar(char c) {
    return isValueStart(c) || c == '-' || c == ':' || c == ' ' || c == '\v' || c == '\f' || isHighByte(c);
}
bool isValueEnd(char c) { return c == '\t' || c == '"' || c == '#' || isLineEnd(c); }

// The key table: a key is known by its first letter and, for some, its second.
int recognizeKey(const char* begin, const char* end) {
    const std::ptrdiff_t len = end - begin;
    // Also protects the read of begin[1] below, since a one-letter key has no second character.
    if (len < kMinKeyLength) return RK_NULL;
    const char first = begin[0];
    const char second = begin[1];
    switch (first) {
        case 'c':
            if (second == 'h') return RK_CHANNEL;
            // "category" has 8 letters and gives RK_CATEGORY; "category_extend" has 15 and gives
            // RK_CATEGORY_EXTEND.
            if (second == 'a') return len < kCategoryExtendKeyLength ? RK_CATEGORY : RK_CATEGORY_EXTEND;
            return RK_NULL;
        case 'h':
            return RK_HOT_UPDATE;
        case 's':
            return RK_SYNC;
        case 'd':
            if (second == 'e') return RK_DEVICE;
            if (second == 'i') return RK_DISABLE;
            return RK_NULL;
        case 'p':
            if (second == 'r') return RK_PRIORITY;
            if (second == 'a') return RK_PATH;
            return RK_NULL;
        case 'o':
            return RK_OUT_TYPE;
        case 'f':
            return RK_FILE;
        case 'l':
            return RK_LIMIT_SIZE;
        case 'r':
            return RK_ROLLBACK;
        case 'u':
            return RK_UDP_ADDR;
        default:
            return RK_NULL;
    }
}

// Leading decimal number of a value; 0 when it has none.
long long leadingNumber(const char* begin, const char* end) {
    long long v = 0;
    for (const char* p = begin; p < end && isDigit(*p); ++p) v = v * 10 + (*p - '0');
    return v;
}

// Decides by the first letter alone, in either case; an unknown word falls back to PRIORITY_TRACE
// instead of failing the parse.
long long priorityOf(const char* begin, const char* end) {
    if (begin >= end) return PRIORITY_TRACE;
    switch (*begin) {
        case 'd': case 'D': return PRIORITY_DEBUG;
        case 'i': case 'I': return PRIORITY_INFO;
        case 'w': case 'W': return PRIORITY_WARN;
        case 'e': case 'E': return PRIORITY_ERROR;
        case 'a': case 'A': return PRIORITY_ALARM;
        case 'f': case 'F': return PRIORITY_FATAL;
        default: return PRIORITY_TRACE;
    }
}

void skipLine(LexState& ls) {
    while (ls.current < ls.end && !isLineEnd(*ls.current)) ++ls.current;
}

// Consumes one line end: "\r", "\n", "\r\n" or "\n\r" each count as one.
void consumeLineEnd(LexState& ls) {
    if (ls.current >= ls.end) return;
    const char c = *ls.current++;
    // Only a different second character is joined to the first, so "\r\n" is one line end while
    // "\n\n" stays two and the blank line between is still counted.
    if (ls.current < ls.end && isLineEnd(*ls.current) && *ls.current != c) ++ls.current;
}

// Copies a value and terminates it. dst must have room for cap + 1 bytes, because a value of
// exactly cap bytes is accepted and its terminator goes to dst[cap].
void copyText(char* dst, size_t cap, const char* begin, const char* end) {
    const size_t n = static_cast<size_t>(end - begin);
    if (n == 0 || n > cap) return;  // out of range: silently ignored, default used
    memcpy(dst, begin, n);
    dst[n] = '\0';
}

}  // namespace

// Reads one line. On PEC_NONE with LINE_KEY or LINE_ARRAY, the key is known, the value holds at
// least one character and current is at the next line. The value is a pair of pointers into the
// caller's text, not a copy, and the next call clears it. On an error current stays within the
// failing line and the value must not be used.
int Lex(LexState& ls) {
    ls.key = RK_NULL;
    ls.val_begin = ls.val_end = nullptr;
    ls.indent = 0;
    ls.line_type = LINE_BLANK;
    // Calling again at the end is harmless: it reports LINE_EOF each time and leaves the line
    // number alone.
    if (ls.current >= ls.end) {
        ls.line_type = LINE_EOF;
        return PEC_NONE;
    }
    ++ls.line_number;

    const char* p = ls.current;
    while (p < ls.end && isIndent(*p)) ++p;
    // Each indent character counts as one, a tab the same as a space. For an array line this is
    // the column of the '-', so "  - device: 0" has indent 2.
    ls.indent = static_cast<int>(p - ls.current);
    ls.current = p;

    if (p >= ls.end || isLineEnd(*p) || *p == '#') {
        skipLine(ls);
        // A blank or comment line that ends the text without a line end is reported as LINE_EOF,
        // not LINE_BLANK.
        if (ls.current >= ls.end) {
            ls.line_type = LINE_EOF;
            return PEC_NONE;
        }
        consumeLineEnd(ls);
        ls.line_type = LINE_BLANK;
        return PEC_NONE;
    }

    ls.line_type = LINE_KEY;
    if (*p == '-') {
        ls.line_type = LINE_ARRAY;
        ++p;
        while (p < ls.end && *p == ' ') ++p;
        ls.current = p;
        if (p >= ls.end || isLineEnd(*p)) return PEC_NOT_CLOSURE;
    }

    const char* key_begin = p;
    while (p < ls.end && isKeyChar(*p)) ++p;
    const char* key_end = p;
    ls.current = p;
    if (key_begin == key_end) {
        if (p >= ls.end || isLineEnd(*p)) return PEC_NOT_CLOSURE;
        return PEC_ILLEGAL_CHARACTER;
    }
    ls.key = recognizeKey(key_begin, key_end);
    if (ls.key == RK_NULL) return PEC_ILLEGAL_KEY;

    while (p < ls.end && *p == ' ') ++p;
    ls.current = p;
    if (p >= ls.end || isLineEnd(*p)) return PEC_NOT_CLOSURE;
    if (*p != ':') return PEC_ILLEGAL_CHARACTER;
    ++p;

    while (p < ls.end && (*p == ' ' || *p == '"')) ++p;
    ls.current = p;
    if (p >= ls.end || isLineEnd(*p) || *p == '#') return PEC_NOT_CLOSURE;
    if (!isValueStart(*p)) return PEC_ILLEGAL_CHARACTER;

    ls.val_begin = p;
    // The value ends at a tab, a quote, a '#' or the line end; what follows on the line is skipped
    // unchecked.
    while (p < ls.end && !isValueEnd(*p)) {
        if (!isValueChar(*p)) {
            ls.current = p;
            return PEC_ILLEGAL_CHARACTER;
        }
        ++p;
    }
    ls.val_end = p;
    ls.current = p;
    skipLine(ls);
    consumeLineEnd(ls);
    return PEC_NONE;
}

// Finds the address as the first run of digits and dots starting with 1 to 9, and the port as the
// next number after it. Both results are in network byte order: on a little-endian machine port
// 9000 (0x2328) is held as 0x2823. A part that is missing or cannot be parsed stays 0, which
// ParseDevice reports as an error.
void ParseAddres(const char* begin, const char* end, long long& addr, long long& port) {
    addr = 0;
    port = 0;
    const char* p = begin;
    while (p < end && !(*p >= '1' && *p <= '9')) ++p;
    const char* ip_begin = p;
    while (p < end && (isDigit(*p) || *p == '.')) ++p;
    if (p > ip_begin) {
        const std::string ip(ip_begin, p);
        in_addr a{};
        if (inet_aton(ip.c_str(), &a) != 0) addr = a.s_addr;
    }
    while (p < end && !(*p >= '1' && *p <= '9')) ++p;
    if (p < end) port = htons(static_cast<uint16_t>(leadingNumber(p, end)));
}

// Reads the lines below a device heading whose indent is given. The indent is passed by value
// because every Lex call overwrites ls.indent. Settings not mentioned keep what the caller put in
// device.
int ParseDevice(LexState& ls, DeviceConfig& device, int indent) {
    int ret = Lex(ls);
    while (ret == PEC_NONE) {
        if (ls.line_type == LINE_EOF) return PEC_NONE;
        if (ls.line_type == LINE_BLANK) {
            ret = Lex(ls);
            continue;
        }
        // With the heading at indent 2, a line at 4 belongs to this device, while one at 2 is the
        // next device or a channel setting. It stays in ls for the caller.
        if (ls.indent <= indent) return PEC_NONE;  // belongs to an outer level
        const char* vb = ls.val_begin;
        const char* ve = ls.val_end;
        switch (ls.key) {
            case RK_DISABLE:
                // The key says "disable" but the field says enabled, so the sense is turned round:
                // "false" or "0" leaves the device on.
                device.enabled = (*vb == '0' || *vb == 'f');
                break;
            case RK_PRIORITY:
                device.priority = priorityOf(vb, ve);
                break;
            case RK_CATEGORY:
                device.category = leadingNumber(vb, ve);
                break;
            case RK_CATEGORY_EXTEND:
                device.category_extend = leadingNumber(vb, ve);
                break;
            case RK_OUT_TYPE:
                if (*vb == 'f' || *vb == 'F') {
                    device.out_type = DEVICE_OUT_FILE;
                } else if (*vb == 's' || *vb == 'S') {
                    device.out_type = DEVICE_OUT_SCREEN;
                } else if (*vb == 'u' || *vb == 'U') {
                    device.out_type = DEVICE_OUT_UDP;
                } else {
                    return PEC_UNDEFINED_DEVICE_TYPE;
                }
                break;
            case RK_FILE:
                copyText(device.file_template, kMaxFileTemplate, vb, ve);
                break;
            case RK_PATH:
                copyText(device.directory, kMaxDirectory, vb, ve);
                break;
            case RK_LIMIT_SIZE:
                device.limit_size = leadingNumber(vb, ve) * kLimitSizeUnit;
                break;
            case RK_ROLLBACK:
                device.rollback = leadingNumber(vb, ve);
                break;
            case RK_UDP_ADDR:
                ParseAddres(vb, ve, device.udp_addr, device.udp_port);
                if (device.udp_addr == 0) return PEC_ILLEGAL_ADDR_IP;
                if (device.udp_port == 0) return PEC_ILLEGAL_ADDR_PORT;
                break;
            default:
                return PEC_UNDEFINED_DEVICE_KEY;
        }
        ret = Lex(ls);
    }
    return ret;
}

int ParseChannel(LexState& ls, ChannelConfig& channel, int indent) {
    int ret = Lex(ls);
    while (ret == PEC_NONE) {
        if (ls.line_type == LINE_EOF) return PEC_NONE;
        if (ls.line_type == LINE_BLANK) {
            ret = Lex(ls);
            continue;
        }
        if (ls.indent <= indent) return PEC_NONE;
        const char* vb = ls.val_begin;
        const char* ve = ls.val_end;
        switch (ls.key) {
            case RK_DEVICE: {
                if (ls.line_type != LINE_ARRAY) return PEC_DEVICE_NOT_ARRAY;
                if (channel.device_size >= kMaxDevices) return PEC_DEVICE_INDEX_OUT_MAX;
                // Devices must be numbered 0, 1, 2 and so on in file order, so the id equals the
                // array index. With two devices read, the next heading must say 2.
                if (leadingNumber(vb, ve) != channel.device_size) return PEC_DEVICE_INDEX_NOT_SEQUENCE;
                DeviceConfig& device = channel.devices[channel.device_size];
                device = DeviceConfig();
                device.device_id = channel.device_size;
                ret = ParseDevice(ls, device, ls.indent);
                if (ret != PEC_NONE) return ret;
                // Counted only after the whole device parsed, so a device that failed is not
                // included in device_size.
                ++channel.device_size;
                continue;  // the line after the device is already read
            }
            case RK_SYNC:
                // Only a value starting with a lower-case 's' selects CHANNEL_SYNC; any other
                // value gives an asynchronous channel.
                channel.channel_type = (*vb == 's') ? CHANNEL_SYNC : CHANNEL_ASYNC;
                break;
            case RK_PRIORITY:
                channel.priority = priorityOf(vb, ve);
                break;
            case RK_CATEGORY:
                channel.category = leadingNumber(vb, ve);
                break;
            case RK_CATEGORY_EXTEND:
                channel.category_extend = leadingNumber(vb, ve);
                break;
            default:
                return PEC_UNDEFINED_CHANNEL_KEY;
        }
        ret = Lex(ls);
    }
    return ret;
}

// Entry point: resets ls and fills ls.result. The text is bounded by len and needs no terminator,
// but it must outlive any use of the pointers kept in ls. After an error ls.result may be partly
// filled, so check the return code before using it.
int ParseLogger(LexState& ls, const char* text, size_t len) {
    ls = LexState();
    ls.first = text;
    ls.end = text + len;
    ls.current = text;
    // Left in place, the mark's first byte would be neither indent nor key character and the first
    // line would fail with PEC_ILLEGAL_CHARACTER.
    if (len >= sizeof(kUtf8Bom) && memcmp(text, kUtf8Bom, sizeof(kUtf8Bom)) == 0) ls.current += sizeof(kUtf8Bom);

    LoggerConfig& cfg = ls.result;
    int ret = Lex(ls);
    while (ret == PEC_NONE) {
        if (ls.line_type == LINE_EOF) break;
        if (ls.line_type == LINE_BLANK) {
            ret = Lex(ls);
            continue;
        }
        const char* vb = ls.val_begin;
        const char* ve = ls.val_end;
        if (ls.key == RK_CHANNEL) {
            if (ls.line_type != LINE_ARRAY) return PEC_CHANNEL_NOT_ARRAY;
            if (cfg.channel_size >= kMaxChannels) return PEC_CHANNEL_INDEX_OUT_MAX;
            if (leadingNumber(vb, ve) != cfg.channel_size) return PEC_CHANNEL_INDEX_NOT_SEQUENCE;
            ChannelConfig& channel = cfg.channels[cfg.channel_size];
            channel = ChannelConfig();
            channel.channel_id = cfg.channel_size;
            ret = ParseChannel(ls, channel, ls.indent);
            if (ret != PEC_NONE) return ret;
            ++cfg.channel_size;
            // ParseChannel has already read the line that ended the channel, or met the end of the
            // text; another Lex here would lose that line.
            continue;
        }
        if (ls.key == RK_HOT_UPDATE) {
            cfg.hot_update = !(*vb == '0' || *vb == 'f');
            ret = Lex(ls);
            continue;
        }
        return PEC_UNDEFINED_GLOBAL_KEY;
    }
    if (ret != PEC_NONE) return ret;
    // Empty text, or text with only comments and global settings, parses without a lexical error
    // but is still refused.
    if (cfg.channel_size == 0) return PEC_NO_ANY_CHANNEL;
    return PEC_NONE;
}

}  // namespace FNLog
