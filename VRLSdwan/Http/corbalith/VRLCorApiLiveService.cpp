// Live-service room endpoints: create a room, its push and pull addresses,
// destroy it. Host and port always come from the environment table.

#include "VRLSdwan/Http/corbalith/VRLCorApi.h"
#include "VRLSdwan/Http/corbalith/VRLCorApiParts.h"
#include "VRLSdwan/Http/corbalith/VRLJsonBody.h"
#include "VRLSdwan/Http/corbalith/VRLQueryString.h"

namespace {

using nlohmann::json;

constexpr const char* kNewLiveRoomPath = "/liveservice/live/api/newLiveRoom";
constexpr const char* kNewPushUrlPath = "/liveservice/live/api/newPushUrl";
constexpr const char* kNewPullUrlPath = "/liveservice/live/api/newPullUrl";
constexpr const char* kDestroyLivePath = "/liveservice/live/api/destroyLive";

constexpr int kMaxViewers = 100;
constexpr int kPurpose = 3;
// The room operations post the serialised JSON null value.
constexpr const char* kNullBody = "null";

// POST of "null" to path?appId=..&roomId=.., signed over the query and the
// body, with the account's token.
vrl::RestRequest roomPost(const char* path, const VRLAccount& account, const std::string& roomId,
                          const VRLOption& option) {
    const std::string query = vrl::appIdQuery(option) + "&roomId=" + vrl::encodeQueryValue(roomId);
    return vrl::makeRestRequest(vrl::RestMethod::Post, option, vrl::withQuery(path, query),
                                vrl::signedHeaders(query + kNullBody, option.appSecret, &account.atoken), kNullBody);
}

}  // namespace

void VRLCorApi::CreateLiveRoom(const VRLAccount& account, HttpCompletion completion, VRLOption option) {
    const std::string appId = vrl::encodeQueryValue(option.appID);
    std::string body = vrl::compactJson(
        json{{"adminUid", account.uid}, {"maxViewers", kMaxViewers}, {"onlyAdminOperate", true}, {"purpose", kPurpose}});
    // Signed over the application id itself (no "appId=") and the body.
    auto headers = vrl::signedHeaders(appId + body, option.appSecret);
    queue(vrl::makeRestRequest(vrl::RestMethod::Post, option, vrl::withQuery(kNewLiveRoomPath, "appId=" + appId),
                               std::move(headers), std::move(body)),
          std::move(completion));
}

void VRLCorApi::GetPushUrl(const VRLAccount& account, const std::string& roomId, HttpCompletion completion,
                           const VRLOption& option) {
    queue(roomPost(kNewPushUrlPath, account, roomId, option), std::move(completion));
}

void VRLCorApi::GetPullUrl(const VRLAccount& account, const std::string& roomId, HttpCompletion completion,
                           const VRLOption& option) {
    queue(roomPost(kNewPullUrlPath, account, roomId, option), std::move(completion));
}

void VRLCorApi::CloseLiveRoom(const VRLAccount& account, const std::string& roomId, HttpCompletion completion,
                              const VRLOption& option) {
    queue(roomPost(kDestroyLivePath, account, roomId, option), std::move(completion));
}
