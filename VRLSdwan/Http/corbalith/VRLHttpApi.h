#pragma once
// The one object through which the kit calls the service's REST API.
//
// Every request operation forwards to the request builder with the
// registration option's three texts added, and returns at once; the
// completion is then called exactly once on an HTTP worker thread (see
// HttpCompletion.h). Exceptions: apiUpload3rdPartyPushToken answers 200 at
// once on the calling thread; a log upload whose file cannot be opened
// answers 400 at once on the calling thread; an operation called before
// init() answers VRL_RESULT_NOT_REGISTERED at once on the calling thread.
//
// Operations may be called from any thread, also at the same time. init()
// and destruction are the owner's business: call init() before handing the
// facade out. Destroying the facade drops requests that have not started;
// their completions receive VRL_RESULT_CANCELLED.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VRLSdwan/Http/corbalith/HttpCompletion.h"
#include "VRLSdwan/Utils/VRLAccount.h"
#include "VRLSdwan/VRLOption.h"

class VRLCorApi;

class VRLHttpApi {
public:
    explicit VRLHttpApi(VRLOption& option);
    ~VRLHttpApi();
    VRLHttpApi(const VRLHttpApi&) = delete;
    VRLHttpApi& operator=(const VRLHttpApi&) = delete;

    // Creates the request builder and its worker pool.
    void init();
    // Releases platform resources; there are none on this platform.
    void destroySelf();

    // Calls the completion at once with (header {"status":200}, 200, {}, 0);
    // an empty completion is ignored.
    static void fakeOk(HttpCompletion completion);

    // ---- account ----------------------------------------------------------
    void apiloginDirect(std::string rid, uint64_t ctimestamp, std::string accountId, HttpCompletion completion);
    void apiLoginWithUid(int64_t uid, std::string rid, std::string secret, uint64_t ctimestamp,
                         HttpCompletion completion);
    void apiRobotLogin(std::string accountId, std::string rid, uint64_t ctimestamp, HttpCompletion completion);
    void apiRefreshTokenForUid(const VRLAccount& account, HttpCompletion completion);
    void apiLogoutForUid(const VRLAccount& account, HttpCompletion completion);

    // ---- relay lists --------------------------------------------------------
    void apiGetSessionRelay(const VRLAccount& account, HttpCompletion completion);
    void apiGetUDPRelay(const VRLAccount& account, HttpCompletion completion);
    void apiGetSessionRelayWithAuth(const VRLAccount& account, HttpCompletion completion);
    void apiGetUDPRelayWithAuth(const VRLAccount& account, HttpCompletion completion);
    void apiGetSessionRelayPub(const VRLAccount& account, const std::vector<std::string>& addresses,
                               HttpCompletion completion);
    void apiGetUDPRelayPub(const VRLAccount& account, const std::vector<std::string>& addresses,
                           HttpCompletion completion);

    // ---- log upload and reports -------------------------------------------
    void apiUploadFile(const VRLAccount& account, const std::string& filePath, const std::vector<std::string>& tags,
                       HttpCompletion completion, int connectTimeoutMs, int ioTimeoutMs);
    void postCallData(const VRLAccount& account, const std::string& body, HttpCompletion completion);
    void postFrameData(const VRLAccount& account, const std::string& body, HttpCompletion completion);
    void apiGetRealtimeReportAddress(const VRLAccount& account, HttpCompletion completion);

    // ---- live-server rooms --------------------------------------------------
    void createLiveRoom(const VRLAccount& account, HttpCompletion completion, const std::string& title,
                        const std::string& details, const int64_t& startTime, const int64_t& endTime,
                        const int& playback, bool chat, bool watcherChat, bool anonymousChat, bool messageCheck,
                        int resolution, std::vector<std::string> allowWatchAccounts, std::string password,
                        bool foreign, bool replayTranscode, std::vector<std::string> assistants,
                        const std::string& enterpriseId);
    void endLiveRoom(const VRLAccount& account, const std::string& roomId, HttpCompletion completion);
    void getLiveRoomPushUrl(const VRLAccount& account, const std::string& roomId, HttpCompletion completion);
    void getLiveRoomPullUrl(const VRLAccount& account, const std::string& roomId, HttpCompletion completion,
                            std::string password);
    void getNotEndLiveRoomList(const VRLAccount& account, HttpCompletion completion);
    void reportPostData(const VRLAccount& account, HttpCompletion completion, std::string roomId, int videoFps,
                        int audioFps, int64_t bitrate, int width, int height);
    void updateLiveStatus(const VRLAccount& account, HttpCompletion completion, std::string roomId,
                          std::string liveStatus);
    void postPushData(const VRLAccount& account, HttpCompletion completion, std::string roomId, int64_t startTime,
                      int64_t endTime, int audioBitrate, int audioDelay, int videoBitrate, int videoDelay,
                      std::string deviceInfo, std::string networkType, int bandwidth, int networkTraffic,
                      int audioFps, int videoFps);
    void initliveRoom(const VRLAccount& account, HttpCompletion completion, std::string roomId, int width,
                      int height, int liveFormat);
    void postPushException(const VRLAccount& account, HttpCompletion completion, int64_t reportTime,
                           std::string roomId, std::string url, std::string eventType, int errCode,
                           std::string errMsg);

    // ---- live-service rooms -------------------------------------------------
    void CreateLiveRoom(const VRLAccount& account, HttpCompletion completion);
    void apiGetLiveRoomPushUrl(const VRLAccount& account, const std::string& roomId, HttpCompletion completion);
    void apiGetLiveRoomPullUrl(const VRLAccount& account, const std::string& roomId, HttpCompletion completion);
    void CloseLiveRoom(const VRLAccount& account, const std::string& roomId, HttpCompletion completion);

    // Sends nothing: answers like fakeOk.
    void apiUpload3rdPartyPushToken(const VRLAccount& account, std::string token, std::string topic,
                                    std::string kind, bool sandbox, HttpCompletion completion);

    const std::string& appID() const { return appID_; }
    const std::string& env() const { return env_; }

private:
    // The builder, or null (after answering VRL_RESULT_NOT_REGISTERED) when
    // init() has not run.
    std::shared_ptr<VRLCorApi> builderOr(HttpCompletion& completion) const;
    VRLOption option() const;

    std::string appID_;
    std::string appSecret_;
    std::string env_;
    std::shared_ptr<VRLCorApi> builder_;
};
