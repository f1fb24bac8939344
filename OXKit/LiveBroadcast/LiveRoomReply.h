#pragma once
// What the live push takes from the live-room service's push-address reply,
// checked before anything is used: the address only when it is rtmp:// or
// rtmps:// (a local file is never a target the service can choose), and the
// push size only when the encoder can take it. The reply is outside input;
// whatever is refused is logged once, escaped.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace LiveRoomReply {

// What the kit does with a push size from the reply: keeps it as it is
// (and rounds it up to the size step later, before encoding), or rounds it
// down to the size step now.
enum class Rounding { Later, Down };

// The size step push sides are rounded to.
constexpr int kSizeStep = 4;

// The reply's "url" when it is an rtmp:// or rtmps:// address; false when
// there is none or it is refused (then logged).
bool pushUrl(const nlohmann::json* reply, std::string& url);

// The reply's "width" and "height", rounded by `rounding`, when both are
// present: true with the size when each side is an integer within int that
// stays positive after rounding and the area the kit will encode is one the
// H.264 encoder takes (the push is always H.264). False when either is
// missing (silently) or the size is refused (one warning); `width` and
// `height` are then unchanged.
bool pushSize(const nlohmann::json* reply, Rounding rounding, int& width, int& height);

}  // namespace LiveRoomReply
