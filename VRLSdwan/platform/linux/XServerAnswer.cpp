#include "VRLSdwan/platform/linux/XServerAnswer.h"

namespace vrl {
namespace platform {

namespace {

// The first byte of an answer to an opening.
constexpr uint8_t kOpeningRefused = 0;
constexpr uint8_t kOpeningAccepted = 1;
constexpr uint8_t kOpeningAuthenticate = 2;
// Where the fixed part keeps the refusal's reason length, and the length of
// the rest, in 4-byte units.
constexpr size_t kReasonLengthAt = 1;
constexpr size_t kOpeningRestUnitsAt = 6;
// The first byte of a unit: an error, a reply, else an event; a generic
// event (whatever its sent flag) carries extra bytes as a reply does.
constexpr uint8_t kUnitError = 0;
constexpr uint8_t kUnitReply = 1;
constexpr uint8_t kGenericEvent = 35;
constexpr uint8_t kSentFlag = 0x80;
constexpr size_t kUnitSequenceAt = 2;
constexpr size_t kUnitExtraUnitsAt = 4;
constexpr size_t kWordBytes = 4;

uint16_t read16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }

uint32_t read32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
           (static_cast<uint32_t>(at[3]) << 24);
}

}  // namespace

constexpr char XServerAnswer::kClientLimitReason[];

XServerAnswer::Opening XServerAnswer::openingStatus(const uint8_t* fixed) {
    switch (fixed[0]) {
        case kOpeningAccepted: return Opening::kAccepted;
        case kOpeningRefused: return Opening::kRefused;
        case kOpeningAuthenticate: return Opening::kAuthenticate;
        default: return Opening::kUnknown;
    }
}

size_t XServerAnswer::openingBytes(const uint8_t* fixed) {
    return kOpeningFixedBytes + kWordBytes * static_cast<size_t>(read16(fixed + kOpeningRestUnitsAt));
}

std::string XServerAnswer::refusalReason(const uint8_t* whole, size_t size) {
    if (size < kOpeningFixedBytes || openingStatus(whole) != Opening::kRefused) return std::string();
    const size_t length = whole[kReasonLengthAt];
    if (length > size - kOpeningFixedBytes) return std::string();
    return std::string(reinterpret_cast<const char*>(whole + kOpeningFixedBytes), length);
}

size_t XServerAnswer::unitFollowingBytes(const uint8_t* unit) {
    const uint8_t type = unit[0];
    if (type != kUnitReply && (type & ~kSentFlag) != kGenericEvent) return 0;
    return kWordBytes * static_cast<size_t>(read32(unit + kUnitExtraUnitsAt));
}

bool XServerAnswer::unitAnswers(const uint8_t* unit, uint16_t sequence) {
    return (unit[0] == kUnitError || unit[0] == kUnitReply) && read16(unit + kUnitSequenceAt) == sequence;
}

}  // namespace platform
}  // namespace vrl
