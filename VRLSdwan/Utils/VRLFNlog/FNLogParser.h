#pragma once
// The logger's configuration language: an indentation-based list of channels,
// each with a list of devices, one "key: value" per line.
//
//   - channel: 0
//       sync: async
//       -device: 0
//           disable: false
//           out_type: file
//           priority: info
//           file: "$PNAME"
//
// Keys are recognised by their first one or two letters. Any error stops the
// parse; the state then names the line where it happened.

#include <cstddef>

#include "VRLSdwan/Utils/VRLFNlog/FNLogConfig.h"

namespace FNLog {

enum LineType : int { LINE_KEY = 0, LINE_ARRAY = 1, LINE_BLANK = 2, LINE_EOF = 3 };

enum ParseError : int {
    PEC_NONE = 0,
    PEC_ILLEGAL_CHARACTER = 2,
    PEC_ILLEGAL_KEY = 3,
    PEC_NOT_CLOSURE = 4,
    PEC_ILLEGAL_ADDR_IP = 5,
    PEC_ILLEGAL_ADDR_PORT = 6,
    PEC_UNDEFINED_DEVICE_KEY = 7,
    PEC_UNDEFINED_DEVICE_TYPE = 8,
    PEC_UNDEFINED_CHANNEL_KEY = 9,
    PEC_UNDEFINED_GLOBAL_KEY = 10,
    PEC_DEVICE_NOT_ARRAY = 11,
    PEC_DEVICE_INDEX_OUT_MAX = 12,
    PEC_DEVICE_INDEX_NOT_SEQUENCE = 13,
    PEC_CHANNEL_NOT_ARRAY = 14,
    PEC_CHANNEL_INDEX_OUT_MAX = 15,
    PEC_CHANNEL_INDEX_NOT_SEQUENCE = 16,
    PEC_NO_ANY_CHANNEL = 17,
};

enum ReservedKey : int {
    RK_NULL = 0,
    RK_CHANNEL,
    RK_HOT_UPDATE,
    RK_SYNC,
    RK_DEVICE,
    RK_PRIORITY,
    RK_CATEGORY,
    RK_CATEGORY_EXTEND,
    RK_DISABLE,
    RK_OUT_TYPE,
    RK_FILE,
    RK_PATH,
    RK_LIMIT_SIZE,
    RK_ROLLBACK,
    RK_UDP_ADDR,
};

struct LexState {
    const char* first = nullptr;
    const char* end = nullptr;
    const char* current = nullptr;
    int line_number = 0;

    // The line just read.
    int line_type = LINE_BLANK;
    int key = RK_NULL;
    const char* val_begin = nullptr;
    const char* val_end = nullptr;
    int indent = 0;

    LoggerConfig result;
};

// Parses `len` bytes of `text` into state.result; 0 or a ParseError.
int ParseLogger(LexState& ls, const char* text, size_t len);
int ParseChannel(LexState& ls, ChannelConfig& channel, int indent);
int ParseDevice(LexState& ls, DeviceConfig& device, int indent);
// Reads the next line into the state; 0 or a lexical ParseError.
int Lex(LexState& ls);
// Reads an IPv4 address and a port (both kept in network byte order) from a
// value; a missing part is left 0.
void ParseAddres(const char* begin, const char* end, long long& addr, long long& port);

}  // namespace FNLog
