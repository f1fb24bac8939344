#pragma once
// The request builder behind VRLHttpApi: every endpoint of the service's REST
// API.
//
// An endpoint operation builds the URL, the compact JSON body (keys in
// ascending byte order) and the signed header set on the caller's thread,
// queues one task on the builder's HTTP worker pool and returns at once. The
// task sends the request through the process-wide HTTPS client and calls the
// completion exactly once (see HttpCompletion.h). Nothing is retried here.
//
// The signature is VRLCommonUtil::signature(signed text, application secret)
// in the header "Signature"; requests made for an account add "atoken".
// Query values that come from outside are percent-encoded where they could
// change the request, and the signed text is the text that is sent.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Http/corbalith/HttpCompletion.h"
#include "VRLSdwan/Utils/VRLAccount.h"
#include "VRLSdwan/VRLOption.h"

class VRLHttpThreadPool;
class HttpException;
namespace vrl {
struct RestRequest;
}

// VRLCorApi is defined in VRLCorApi.cpp, VRLCorApiAccount.cpp, VRLCorApiLiveServer.cpp, VRLCorApiLiveService.cpp,
// VRLCorApiRelay.cpp and VRLCorApiReport.cpp.
class VRLCorApi {
public:
    // A builder with a new worker pool.
    static std::shared_ptr<VRLCorApi> init();

    // A builder without a pool: every request answers VRL_RESULT_CANCELLED.
    VRLCorApi();
    ~VRLCorApi();
    VRLCorApi(const VRLCorApi&) = delete;
    VRLCorApi& operator=(const VRLCorApi&) = delete;

    // Replaces the pool; the old one is released.
    void setPool(std::shared_ptr<VRLHttpThreadPool> pool);

    // The fixed word of the token-refresh key proof, shared with the service.
    // A setting: six lower-case letters, a placeholder until the deployment
    // sets its own.
    static void setVerifyWord(const std::string& word);
    static std::string verifyWord();

    // ---- account (POST /AccountMgr/...) -------------------------------------
    void loginDirect(std::string rid, uint64_t ctimestamp, std::string accountId, HttpCompletion completion,
                     VRLOption option);
    void loginWithUid(int64_t uid, std::string rid, std::string secret, uint64_t ctimestamp,
                      HttpCompletion completion, VRLOption option);
    void robotLogin(std::string accountId, std::string rid, uint64_t ctimestamp, HttpCompletion completion,
                    VRLOption option);
    void refreshTokenForUid(const VRLAccount& account, HttpCompletion completion, VRLOption option);
    void logoutForUid(const VRLAccount& account, HttpCompletion completion, VRLOption option);
    void bindAccount(std::string accountId, std::string rid, int16_t countryCode, std::string accountType,
                     int64_t ctimestamp, std::string signKey, HttpCompletion completion, VRLOption option);

    // ---- relay lists (GET) ----------------------------------------------------
    void getSessionRelay(const VRLAccount& account, HttpCompletion completion, VRLOption option);
    void getUdpRelay(const VRLAccount& account, HttpCompletion completion, VRLOption option);
    void getSessionRelayWithAuth(const VRLAccount& account, HttpCompletion completion, const VRLOption& option);
    void getUDPRelayWithAuth(const VRLAccount& account, HttpCompletion completion, const VRLOption& option);
    void getSessionRelayPub(const VRLAccount& account, const std::vector<std::string>& addresses,
                            HttpCompletion completion, const VRLOption& option);
    void getUDPRelayPub(const VRLAccount& account, const std::vector<std::string>& addresses,
                        HttpCompletion completion, const VRLOption& option);

    // ---- log upload and reports -----------------------------------------------
    void uploadLog(const VRLAccount& account, const std::string& filePath, const std::vector<std::string>& tags,
                   HttpCompletion completion, int connectTimeoutMs, int ioTimeoutMs, const VRLOption& option);
    void postCallData(const VRLAccount& account, const std::string& body, HttpCompletion completion,
                      VRLOption option);
    void postFrameData(const VRLAccount& account, const std::string& body, HttpCompletion completion,
                       VRLOption option);
    void getRealtimeReportAddress(const VRLAccount& account, HttpCompletion completion, VRLOption option);

    // ---- live-server rooms ------------------------------------------------------
    void createLiveRoom(const VRLAccount& account, HttpCompletion completion, VRLOption option,
                        const std::string& title, const std::string& details, int64_t startTime, int64_t endTime,
                        int playback, bool chat, bool watcherChat, bool anonymousChat, bool messageCheck,
                        int resolution, const std::vector<std::string>& allowWatchAccounts,
                        const std::string& password, bool foreign, bool replayTranscode,
                        const std::vector<std::string>& assistants, const std::string& enterpriseId);
    void endLiveRoom(const VRLAccount& account, const std::string& roomId, HttpCompletion completion,
                     const VRLOption& option);
    void GetPushUrl2(const VRLAccount& account, const std::string& roomId, HttpCompletion completion,
                     const VRLOption& option);
    void GetPullUrl2(const VRLAccount& account, const std::string& roomId, HttpCompletion completion,
                     const VRLOption& option, const std::string& password);
    void getNotEndLiveRoomList(const VRLAccount& account, HttpCompletion completion, const VRLOption& option);
    void reportPostData(const VRLAccount& account, HttpCompletion completion, VRLOption option,
                        const std::string& roomId, int videoFps, int audioFps, int64_t bitrate, int width,
                        int height);
    void updateLiveStatus(const VRLAccount& account, HttpCompletion completion, const VRLOption& option,
                          const std::string& roomId, const std::string& liveStatus);
    void postPushData(const VRLAccount& account, HttpCompletion completion, const VRLOption& option,
                      const std::string& roomId, int64_t startTime, int64_t endTime, int audioBitrate,
                      int audioDelay, int videoBitrate, int videoDelay, const std::string& deviceInfo,
                      const std::string& networkType, int bandwidth, int networkTraffic, int audioFps,
                      int videoFps);
    void initliveRoom(const VRLAccount& account, HttpCompletion completion, const VRLOption& option,
                      const std::string& roomId, int width, int height, int liveFormat);
    void postPushException(const VRLAccount& account, HttpCompletion completion, const VRLOption& option,
                           int64_t reportTime, const std::string& roomId, const std::string& url,
                           const std::string& eventType, int errCode, const std::string& errMsg);

    // ---- live-service rooms (POST /liveservice/live/api/...) --------------------
    void CreateLiveRoom(const VRLAccount& account, HttpCompletion completion, VRLOption option);
    void GetPushUrl(const VRLAccount& account, const std::string& roomId, HttpCompletion completion,
                    const VRLOption& option);
    void GetPullUrl(const VRLAccount& account, const std::string& roomId, HttpCompletion completion,
                    const VRLOption& option);
    void CloseLiveRoom(const VRLAccount& account, const std::string& roomId, HttpCompletion completion,
                       const VRLOption& option);

private:
    // Queues a request task (form of every endpoint but the with-auth relay
    // lists and the key lookups).
    void queue(vrl::RestRequest&& req, HttpCompletion completion);
    // Queues a task that runs execute() with the default steps.
    void queueExecute(std::string path, std::string query, httplib::Headers headers, const VRLOption& option,
                      HttpCompletion completion);
    // Queues a task on the pool. `onDropped` runs instead when the pool goes
    // before the task started, or when there is no pool.
    void submit(std::function<void()> task, std::function<void()> onDropped);

    mutable vrl::Mutex mutex_;
    std::shared_ptr<VRLHttpThreadPool> pool_ VRL_GUARDED_BY(mutex_);
};

// ---- shared steps of every request ------------------------------------------

// Fills `headers` with exactly "Signature" (over query followed by body, keyed
// with the application secret) and "atoken" (the account's access token).
void make_header_with_sign(httplib::Headers& headers, const std::string& query, const std::string& body,
                           const VRLAccount& account, const VRLOption& option);

// Sends one request: GET when the body is empty, else POST; URL = path, or
// path "?" query. Returns the body of a 200 reply; throws HttpException.
std::string def_request_func(const std::string& path, const std::string& query, const std::string& body,
                             const httplib::Headers& headers, const VRLOption& option);

// Turns a reply body into the completion's arguments and calls it once.
void def_result_handle_func(const std::string& reply, const HttpCompletion& completion, const char* funcName);

// Calls the completion once with the failure code of `e`.
void def_exception_handler(const HttpException& e, const HttpCompletion& completion, const char* funcName);

using RequestStep = std::function<std::string(const std::string&, const std::string&, const std::string&,
                                              const httplib::Headers&, const VRLOption&)>;
using ResultStep = std::function<void(const std::string&, const HttpCompletion&, const char*)>;
using FailureStep = std::function<void(const HttpException&, const HttpCompletion&, const char*)>;

// The generic request: request step, then result step; an HttpException goes
// to the failure step. Any other failure still ends in exactly one
// completion call.
void execute(const std::string& path, const std::string& query, const std::string& body,
             const httplib::Headers& headers, const VRLOption& option, const HttpCompletion& completion,
             const char* funcName, const RequestStep& request, const ResultStep& result,
             const FailureStep& failure);
