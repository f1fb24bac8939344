#pragma once
// What an X server sends back on a new connection, read as Xlib's connect
// reads it: the answer to the client's opening, whose fixed part announces
// the length of the rest, and then the 32-byte units (replies, errors,
// events) that answer its requests. Every length comes from the server and
// is checked against the bytes at hand before anything is read.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vrl {
namespace platform {

class XServerAnswer {
public:
    // The fixed part of the answer to an opening.
    static constexpr size_t kOpeningFixedBytes = 8;
    // A reply, an error or an event, before the extra bytes a reply or a
    // generic event announces.
    static constexpr size_t kUnitBytes = 32;
    // What a server that refuses a client because it has as many as it
    // takes gives as its reason (the X server's own words, which Xlib
    // prints for a refused connect).
    static constexpr char kClientLimitReason[] = "Maximum number of clients reached";

    enum class Opening {
        // The server took the client.
        kAccepted,
        // It refused it (with a reason).
        kRefused,
        // It asks for a further exchange of authorisation, which no client
        // of the kit's makes: as good as refused.
        kAuthenticate,
        // Not an answer any server gives.
        kUnknown,
    };

    // From the fixed part (kOpeningFixedBytes bytes, least significant
    // byte first as the opening asked): how the server answered.
    static Opening openingStatus(const uint8_t* fixed);
    // From the fixed part: the whole answer's length, the fixed part in it.
    static size_t openingBytes(const uint8_t* fixed);
    // The reason a refusal gives, from the whole answer (`size` bytes);
    // empty when the answer is no refusal or its reason does not fit.
    static std::string refusalReason(const uint8_t* whole, size_t size);

    // From a unit (kUnitBytes bytes): how many more bytes belong to it.
    static size_t unitFollowingBytes(const uint8_t* unit);
    // Whether a unit is the reply, or the error, to the request of sequence
    // number `sequence` (an event answers no request).
    static bool unitAnswers(const uint8_t* unit, uint16_t sequence);
};

}  // namespace platform
}  // namespace vrl
