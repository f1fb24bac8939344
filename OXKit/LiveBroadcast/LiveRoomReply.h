#pragma once
// What the live push takes from the live-room service's push-address reply,
// checked before anything is used: the address only when it is rtmp:// or
// rtmps:// (a local file is never a target the service can choose). The
// reply is outside input; whatever is refused is logged once, escaped.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace LiveRoomReply {

// The reply's "url" when it is an rtmp:// or rtmps:// address; false when
// there is none or it is refused (then logged).
bool pushUrl(const nlohmann::json* reply, std::string& url);

}  // namespace LiveRoomReply
