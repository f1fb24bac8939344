// Live-server room endpoints: rooms, push and watch addresses, push
// statistics and push events.
//
// The production route always uses port 443; only "dev" and "kelvodev" take
// the environment table's port.

#include <map>

#include "VRLSdwan/Http/corbalith/VRLCorApi.h"
#include "VRLSdwan/Http/corbalith/VRLCorApiParts.h"
#include "VRLSdwan/Http/corbalith/VRLJsonBody.h"
#include "VRLSdwan/Http/corbalith/VRLLogRedact.h"
#include "VRLSdwan/Http/corbalith/VRLQueryString.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/LivePushUrl.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

using nlohmann::json;

constexpr const char* kCreatePath = "/live_server/lives/create";
constexpr const char* kStopPath = "/live_server/lives/stop";
constexpr const char* kPushUrlPath = "/live_server/lives/pushUrl";
constexpr const char* kWatchPath = "/live_server/lives/watch";
constexpr const char* kAllNotEndPath = "/live_server/lives/allNotEnd";
constexpr const char* kPostDataPath = "/live_server/live/report/postData";
constexpr const char* kUpdateStatusPath = "/live_server/lives/updateStatus";
constexpr const char* kPostPushDataPath = "/live_server/live/report/postPushData";
constexpr const char* kInitPath = "/live_server/lives/init";
constexpr const char* kEventPath = "/clientlogfilemgr/report/event";

// The five request kinds differ in method and log lines only.
enum class Kind { A, B, C, D, E };

// Kinds B and D become GET, the others POST. A and B log the reply before it is parsed, D after
// the status, and E sets logRoute; C asks for no logging of its own. A new kind that is not added
// to these tests therefore becomes a POST with the default reply log.
vrl::RestRequest liveRequest(Kind kind, const VRLOption& option, std::string url, httplib::Headers headers,
                             std::string body) {
    const bool get = kind == Kind::B || kind == Kind::D;
    auto req = vrl::makeRestRequest(get ? vrl::RestMethod::Get : vrl::RestMethod::Post, option, std::move(url),
                                    std::move(headers), std::move(body));
    // Set for every kind, so each request built in this unit takes the live-server route, the
    // event report with its different path prefix included.
    req.liveServerRoute = true;
    req.logRoute = kind == Kind::E;
    // C and E match neither test and keep the replyLog value a fresh RestRequest starts with.
    if (kind == Kind::A || kind == Kind::B) req.replyLog = vrl::RestReplyLog::RespBeforeParse;
    if (kind == Kind::D) req.replyLog = vrl::RestReplyLog::RespAfterStatus;
    return req;
}

// POST of `body` to path?appId=..., signed over "appId=..." and the body.
vrl::RestRequest livePost(Kind kind, const char* path, const VRLAccount& account, const VRLOption& option,
                          std::string body) {
    const std::string query = vrl::appIdQuery(option);
    // The signature has to be computed while the body is still whole, since the next statement
    // moves it into the request. The query is signed in its encoded form, the same text that goes
    // into the URL.
    auto headers = vrl::signedHeaders(query + body, option.appSecret, &account.atoken);
    return liveRequest(kind, option, vrl::withQuery(path, query), std::move(headers), std::move(body));
}

// GET of path?appId=..&roomId=.. in the HTTP library's parameter encoding.
// The service checks the signature over the decoded values, so they are
// signed as given.
vrl::RestRequest roomGet(const char* path, const VRLAccount& account, const std::string& roomId,
                         const VRLOption& option) {
    // The map sorts by name, which puts appId before roomId, the same order as in the signed text
    // below. A further parameter would have to be placed in the signed text at its sorted
    // position.
    const std::multimap<std::string, std::string> params = {{"appId", option.appID}, {"roomId", roomId}};
    // For a room id "a b" the signed text ends in "roomId=a b", while the URL carries the space in
    // encoded form. Signing the URL's query instead, as livePost does, would give a different
    // signature for such ids.
    auto headers =
        vrl::signedHeaders("appId=" + option.appID + "&roomId=" + roomId, option.appSecret, &account.atoken);
    return liveRequest(Kind::B, option, vrl::withQuery(path, vrl::paramsToQuery(params)), std::move(headers),
                       std::string());
}

// Maps the caller's number to the service's name: 1 gives "RESOLUTION_720P". A number outside 0 to
// 2 gives a null pointer, which the caller must test before use.
const char* resolutionType(int resolution) {
    switch (resolution) {
        case 0:
            return "RESOLUTION_480P";
        case 1:
            return "RESOLUTION_720P";
        case 2:
            return "RESOLUTION_1080P";
        default:
            return nullptr;
    }
}

}  // namespace

void VRLCorApi::createLiveRoom(const VRLAccount& account, HttpCompletion completion, VRLOption option,
                               const std::string& title, const std::string& details, int64_t startTime,
                               int64_t endTime, int playback, bool chat, bool watcherChat, bool anonymousChat,
                               bool messageCheck, int resolution, const std::vector<std::string>& allowWatchAccounts,
                               const std::string& password, bool foreign, bool replayTranscode,
                               const std::vector<std::string>& assistants, const std::string& enterpriseId) {
    // The playback number becomes a boolean here: 0 is sent as false, and 1, 2 or -1 as true.
    json body = {{"title", title},
                 {"details", details},
                 {"startTime", startTime},
                 {"endTime", endTime},
                 {"enablePlayback", playback != 0},
                 {"enableChat", chat},
                 {"allowWatcherChat", watcherChat},
                 {"allowAnonymousChat", anonymousChat},
                 {"messageNeedCheck", messageCheck},
                 {"foreign", foreign},
                 {"replayTranscode", replayTranscode},
                 {"assistants", assistants},
                 {"enterpriseId", enterpriseId}};
    // Logged before the watch mode, password, allowed accounts and resolution
    // are added, so the password never reaches the log.
    VRL_LOGI("http body:%s", vrl::compactJson(body).c_str());
    // An empty password means none was asked for. With neither a password nor a list of allowed
    // accounts, "watchMode" stays out of the body altogether.
    if (!password.empty()) {
        body["watchMode"] = "PASSWORD";
        body["password"] = password;
    }
    // Runs after the password step, so with both given the mode ends as "DESIGNATED" while the
    // "password" field remains in the body. Swapping the two steps would change which mode wins.
    if (!allowWatchAccounts.empty()) {
        body["watchMode"] = "DESIGNATED";
        body["allowWatchAccounts"] = allowWatchAccounts;
    }
    // An unknown resolution such as 7 leaves the field out and does not stop the room from being
    // created.
    if (const char* type = resolutionType(resolution)) body["resolutionType"] = type;
    // Serialised afresh, because the text logged above lacks the fields added since; the signature
    // must cover the complete body.
    queue(livePost(Kind::A, kCreatePath, account, option, vrl::compactJson(body)), std::move(completion));
}

void VRLCorApi::endLiveRoom(const VRLAccount& account, const std::string& roomId, HttpCompletion completion,
                            const VRLOption& option) {
    // Ending a room is a GET, with the room named in the query and an empty body.
    queue(roomGet(kStopPath, account, roomId, option), std::move(completion));
}

void VRLCorApi::GetPushUrl2(const VRLAccount& account, const std::string& roomId, HttpCompletion completion,
                            const VRLOption& option) {
    queue(roomGet(kPushUrlPath, account, roomId, option), std::move(completion));
}

void VRLCorApi::GetPullUrl2(const VRLAccount& account, const std::string& roomId, HttpCompletion completion,
                            const VRLOption& option, const std::string& password) {
    // The password field is present even when it is empty, unlike in createLiveRoom. The body
    // holds the password in clear, so it should stay out of the log, and no log line is written
    // for it here.
    const std::string body = vrl::compactJson(json{{"roomId", roomId}, {"password", password}});
    queue(livePost(Kind::C, kWatchPath, account, option, body), std::move(completion));
}

void VRLCorApi::getNotEndLiveRoomList(const VRLAccount& account, HttpCompletion completion, const VRLOption& option) {
    // One encoded query serves as both the signed text and the URL's query. There is no body, so
    // the signature covers nothing else. roomGet is not used because it would add a roomId.
    const std::string query = vrl::appIdQuery(option);
    queue(liveRequest(Kind::D, option, vrl::withQuery(kAllNotEndPath, query),
                      vrl::signedHeaders(query, option.appSecret, &account.atoken), std::string()),
          std::move(completion));
}

void VRLCorApi::reportPostData(const VRLAccount& account, HttpCompletion completion, VRLOption option,
                               const std::string& roomId, int videoFps, int audioFps, int64_t bitrate, int width,
                               int height) {
    const std::string body = vrl::compactJson(json{{"roomId", roomId},
                                                   {"videoFPS", videoFps},
                                                   {"audioFPS", audioFps},
                                                   {"bitRate", bitrate},
                                                   {"width", width},
                                                   {"height", height}});
    // Kind E makes this a POST with logRoute set, the same treatment postPushData gets.
    queue(livePost(Kind::E, kPostDataPath, account, option, body), std::move(completion));
}

void VRLCorApi::updateLiveStatus(const VRLAccount& account, HttpCompletion completion, const VRLOption& option,
                                 const std::string& roomId, const std::string& liveStatus) {
    const std::string body = vrl::compactJson(json{{"roomId", roomId}, {"liveStatus", liveStatus}});
    queue(livePost(Kind::C, kUpdateStatusPath, account, option, body), std::move(completion));
}

void VRLCorApi::postPushData(const VRLAccount& account, HttpCompletion completion, const VRLOption& option,
                             const std::string& roomId, int64_t startTime, int64_t endTime, int audioBitrate,
                             int audioDelay, int videoBitrate, int videoDelay, const std::string& deviceInfo,
                             const std::string& networkType, int bandwidth, int networkTraffic, int audioFps,
                             int videoFps) {
    // "timestamp" is read from the server-adjusted clock at the time of the call, while the start
    // and end times are the caller's own and are passed on unchecked.
    json body = {{"roomId", roomId},
                 {"startTime", startTime},
                 {"endTime", endTime},
                 {"timestamp", vrl::KitClock::serverMs()},
                 {"audioBitRate", audioBitrate},
                 {"audioDelay", audioDelay},
                 {"videoBitRate", videoBitrate},
                 {"videoDelay", videoDelay},
                 {"audioFps", audioFps},
                 {"videoFps", videoFps}};
    // The four optional fields are left out when they hold their empty value. A bandwidth of 0
    // thus reads as not given, not as a measured zero, whereas -1 would be sent. The bit rates,
    // delays and frame rates above are sent even when zero.
    if (!deviceInfo.empty()) body["deviceInfo"] = deviceInfo;
    if (!networkType.empty()) body["networkType"] = networkType;
    if (bandwidth != 0) body["bandWidth"] = bandwidth;
    if (networkTraffic != 0) body["networkTraffic"] = networkTraffic;
    // Serialised once, so the log shows exactly the text that is signed and posted. The log line
    // must stay ahead of the queue call, which moves the text away.
    std::string text = vrl::compactJson(body);
    VRL_LOGI("http body:%s", text.c_str());
    queue(livePost(Kind::E, kPostPushDataPath, account, option, std::move(text)), std::move(completion));
}

void VRLCorApi::initliveRoom(const VRLAccount& account, HttpCompletion completion, const VRLOption& option,
                             const std::string& roomId, int width, int height, int liveFormat) {
    // The one text is used for the log and then moved into the request, so it cannot be read after
    // the queue call. The sizes and the format number go out as given, with no range check.
    std::string text = vrl::compactJson(
        json{{"roomId", roomId}, {"width", width}, {"height", height}, {"liveFormat", liveFormat}});
    VRL_LOGI("http body:%s", text.c_str());
    queue(livePost(Kind::C, kInitPath, account, option, std::move(text)), std::move(completion));
}

void VRLCorApi::postPushException(const VRLAccount& account, HttpCompletion completion, const VRLOption& option,
                                  int64_t reportTime, const std::string& roomId, const std::string& url,
                                  const std::string& eventType, int errCode, const std::string& errMsg) {
    auto& device = VRLDeviceInfo::sharedInst();
    // The platform, SDK version and processor details come from the shared device object at the
    // time of the call; the report time is the caller's, so an event can be sent later than it
    // happened.
    json body = {{"platform", device.platform()},
                 {"sdkVersion", device.get_sdk_version()},
                 {"roomId", roomId},
                 {"uid", account.uid},
                 {"countryCode", account.countryCode},
                 {"url", url},
                 {"eventType", eventType},
                 {"errCode", errCode},
                 {"errMsg", errMsg},
                 {"reportTime", reportTime},
                 {"cpu", device.get_cpu_info()}};
    // The push address carries the stream key and perhaps the push's
    // credentials: the log shows it as the push itself does, whatever it is.
    json shown = body;
    // Only the copy is altered. The body keeps the full address, and it is the body that is signed
    // and posted below; posting the copy would send the service the redacted address.
    shown["url"] = LivePushUrl::redact(url);
    VRL_LOGI("http body:%s", vrl::jsonForLog(shown).c_str());
    queue(livePost(Kind::C, kEventPath, account, option, vrl::compactJson(body)), std::move(completion));
}
