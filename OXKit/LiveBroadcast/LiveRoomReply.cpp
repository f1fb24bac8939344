#include "OXKit/LiveBroadcast/LiveRoomReply.h"

#include <nlohmann/json.hpp>

#include "OXKit/LiveBroadcast/LivePushUrl.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

namespace LiveRoomReply {

namespace {

using nlohmann::json;

}  // namespace

bool pushUrl(const json* reply, std::string& url) {
    if (reply == nullptr || !reply->is_object()) return false;
    const auto it = reply->find("url");
    if (it == reply->end() || !it->is_string()) return false;
    const std::string text = it->get<std::string>();
    const LivePushUrl::Kind kind = LivePushUrl::classify(text);
    if (kind != LivePushUrl::Kind::Rtmp && kind != LivePushUrl::Kind::Rtmps) {
        // A local file or another protocol: what the service names is never
        // opened. Shown as the log shows any push address, escaped.
        VRL_LOGE("push address refused, not rtmp or rtmps: %s",
                 VRLLogText::escape(LivePushUrl::redact(text)).c_str());
        return false;
    }
    url = text;
    return true;
}

}  // namespace LiveRoomReply
