#pragma once
// Text from outside the process (error bodies of servers, resolver answers,
// names a peer chose) goes into the log only through here. A control
// character could otherwise end the line and start a forged one, and an
// unbounded body would flood the log.

#include <cstddef>
#include <string>

class VRLLogText {
public:
    // Bytes of outside text one log line carries by default.
    static constexpr size_t kDefaultMaxBytes = 512;

    // `text` with every control byte (below 0x20, and 0x7f) and the
    // backslash written as an escape ("\n", "\r", "\t", "\\", "\xHH"), cut
    // after `maxBytes` input bytes with a note of the full length.
    static std::string escape(const std::string& text, size_t maxBytes = kDefaultMaxBytes);
    static std::string escape(const char* data, size_t size, size_t maxBytes = kDefaultMaxBytes);
};
