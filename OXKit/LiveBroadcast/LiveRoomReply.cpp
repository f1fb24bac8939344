#include "OXKit/LiveBroadcast/LiveRoomReply.h"

#include <climits>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "OXKit/ffmpeg_native/H264EncoderLimits.h"
#include "VRLSdwan/Utils/LivePushUrl.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace LiveRoomReply {

namespace {

using nlohmann::json;

enum class Side { Missing, Read };

// One side of the size as a 64-bit integer; Missing when it is absent or not
// an integer. An unsigned value too large for int reads as one past INT_MAX,
// so that it is refused rather than wrapped.
Side readSide(const json& reply, const char* key, int64_t& out) {
    const auto it = reply.find(key);
    if (it == reply.end() || !it->is_number_integer()) return Side::Missing;
    if (it->is_number_unsigned()) {
        const uint64_t value = it->get<uint64_t>();
        out = value > static_cast<uint64_t>(INT_MAX) ? static_cast<int64_t>(INT_MAX) + 1 : static_cast<int64_t>(value);
    } else {
        out = it->get<int64_t>();
    }
    return Side::Read;
}

int64_t roundedDown(int64_t side) { return side / kSizeStep * kSizeStep; }
int64_t roundedUp(int64_t side) { return (side + kSizeStep - 1) / kSizeStep * kSizeStep; }

}  // namespace

bool pushUrl(const json* reply, std::string& url) {
    if (reply == nullptr || !reply->is_object()) return false;
    const auto it = reply->find("url");
    if (it == reply->end() || !it->is_string()) return false;
    const std::string text = it->get<std::string>();
    const LivePushUrl::Kind kind = LivePushUrl::classify(text);
    if (kind != LivePushUrl::Kind::Rtmp && kind != LivePushUrl::Kind::Rtmps) {
        // A local file or another protocol: what the service names is never
        // opened. Shown as the log shows any push address.
        VRL_LOGE("push address refused, not rtmp or rtmps: %s", LivePushUrl::redact(text).c_str());
        return false;
    }
    url = text;
    return true;
}

bool pushSize(const json* reply, Rounding rounding, int& width, int& height) {
    if (reply == nullptr || !reply->is_object()) return false;
    int64_t w = 0;
    int64_t h = 0;
    if (readSide(*reply, "width", w) == Side::Missing || readSide(*reply, "height", h) == Side::Missing) return false;
    // Each side within int before anything is computed with it; the area of
    // two such sides fits in 64 bits.
    const bool inInt = w >= INT_MIN && w <= INT_MAX && h >= INT_MIN && h <= INT_MAX;
    const bool down = rounding == Rounding::Down;
    const int64_t rw = !inInt ? 0 : down ? roundedDown(w) : w;
    const int64_t rh = !inInt ? 0 : down ? roundedDown(h) : h;
    // The size the encoder will be given: a kept size is rounded up first.
    const int64_t area = down ? rw * rh : roundedUp(rw) * roundedUp(rh);
    if (!inInt || rw <= 0 || rh <= 0 || area >= kH264MaxPixels) {
        VRL_LOGW("push size %lldx%lld from the service refused: the push keeps %dx%d", static_cast<long long>(w),
                 static_cast<long long>(h), width, height);
        return false;
    }
    width = static_cast<int>(rw);
    height = static_cast<int>(rh);
    return true;
}

}  // namespace LiveRoomReply
