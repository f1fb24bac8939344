/*
 * Passes the kit's REST operations on to one shared request builder and keeps no state about a
 * request itself. An operation asks builderOr() for the builder, then moves its completion and a
 * freshly built option() into the builder method that does the work. Without a builder,
 * builderOr() has already answered the completion and the operation simply ends. init() must
 * therefore run before the first operation. fakeOk() stands apart: it needs no builder and answers
 * from a process-wide header object behind a mutex.
 */
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"

#include "VRLSdwan/Http/corbalith/VRLCorApi.h"
#include "VRLSdwan/Http/corbalith/VRLRestRequest.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

// Used twice: as the "status" entry of the shared header and as the fallback when that entry is
// read back.
constexpr int kOkStatus = 200;

// The fixed answer header of fakeOk, shared by every facade of the process
// and replaced by each init().
struct OkSlot {
    // Guards only the pointer below; the JSON object it points to is handed out and read outside
    // the lock.
    vrl::Mutex mutex;
    std::shared_ptr<nlohmann::json> header VRL_GUARDED_BY(mutex);
};

// The function-local static is built on the first call, and C++ makes that construction
// thread-safe, so fakeOk() works however early it is called.
OkSlot& okSlot() {
    static OkSlot slot;
    return slot;
}

// Returns a new object on each call, so replacing the slot's header leaves the object that earlier
// completions received untouched.
std::shared_ptr<nlohmann::json> makeOkHeader() {
    auto ok = std::make_shared<nlohmann::json>(nlohmann::json::object());
    (*ok)["status"] = kOkStatus;
    return ok;
}

}  // namespace

// Copies the three texts, so the facade does not depend on the caller's option object after
// construction. They are not changed again, which lets option() read them from several threads
// without a lock.
VRLHttpApi::VRLHttpApi(VRLOption& option)
    : appID_(option.appID), appSecret_(option.appSecret), env_(option.env) {}

// Drops the facade's reference to the builder. An operation still running holds its own copy from
// builderOr(), so the builder object itself can outlive this line.
VRLHttpApi::~VRLHttpApi() {
    destroySelf();
    builder_.reset();
}

void VRLHttpApi::init() {
    {
        // The inner block ends the lock before the builder is created, so fakeOk() on another
        // thread waits only for the pointer swap.
        OkSlot& slot = okSlot();
        vrl::LockGuard lk(slot.mutex);
        slot.header = makeOkHeader();
    }
    // builder_ is assigned without a lock while builderOr() reads it on the callers' threads; this
    // is why init() has to be finished before other threads get the facade. A second init()
    // replaces the builder held here.
    builder_ = VRLCorApi::init();
}

void VRLHttpApi::destroySelf() {}

void VRLHttpApi::fakeOk(HttpCompletion completion) {
    // With nobody to answer, return before the slot is locked or a header is made.
    if (!completion) return;
    std::shared_ptr<nlohmann::json> ok;
    {
        OkSlot& slot = okSlot();
        vrl::LockGuard lk(slot.mutex);
        // Covers a call before any init(): the function is static and may run when no facade
        // exists yet.
        if (!slot.header) slot.header = makeOkHeader();
        // Only the pointer is copied under the lock. The completion runs after the block has
        // ended, so one that calls fakeOk() or init() again finds the mutex free.
        ok = slot.header;
    }
    // Reads the status from the header so that the two values given to the completion agree; a
    // missing key gives 200.
    const int status = ok->value("status", kOkStatus);
    vrl::CompletionOnce done(std::move(completion), __func__);
    done.finish(ok, status, std::make_shared<nlohmann::json>(nlohmann::json::object()), 0);
}

// Takes the completion by reference and moves from it only on failure. When a builder is returned
// the caller's completion is still intact and can be moved on.
std::shared_ptr<VRLCorApi> VRLHttpApi::builderOr(HttpCompletion& completion) const {
    // The returned copy shares ownership, so the builder stays alive for the length of the
    // caller's call.
    if (builder_) return builder_;
    VRL_LOGW("REST request before the REST API was initialised; the kit is not registered");
    // Answers before returning null, so callers must do nothing more with the completion in that
    // case.
    vrl::CompletionOnce(std::move(completion), "VRLHttpApi").fail(VRL_RESULT_NOT_REGISTERED);
    return nullptr;
}

// Builds a new option for each request from the stored texts. Fields of VRLOption other than these
// three keep whatever its constructor gives them.
VRLOption VRLHttpApi::option() const {
    VRLOption o(appID_, appSecret_);
    o.env = env_;
    return o;
}

// ---- account ------------------------------------------------------------------------

void VRLHttpApi::apiloginDirect(std::string rid, uint64_t ctimestamp, std::string accountId,
                                HttpCompletion completion) {
    // The pattern of the operations below: builderOr() looks at the completion first, and only
    // inside the if is it moved away. Moving it earlier would leave builderOr() nothing to answer
    // with.
    if (auto b = builderOr(completion))
        b->loginDirect(std::move(rid), ctimestamp, std::move(accountId), std::move(completion), option());
}

void VRLHttpApi::apiLoginWithUid(int64_t uid, std::string rid, std::string secret, uint64_t ctimestamp,
                                 HttpCompletion completion) {
    if (auto b = builderOr(completion))
        b->loginWithUid(uid, std::move(rid), std::move(secret), ctimestamp, std::move(completion), option());
}

void VRLHttpApi::apiRobotLogin(std::string accountId, std::string rid, uint64_t ctimestamp,
                               HttpCompletion completion) {
    if (auto b = builderOr(completion))
        b->robotLogin(std::move(accountId), std::move(rid), ctimestamp, std::move(completion), option());
}

void VRLHttpApi::apiRefreshTokenForUid(const VRLAccount& account, HttpCompletion completion) {
    // The account goes through by reference and is not checked here.
    if (auto b = builderOr(completion)) b->refreshTokenForUid(account, std::move(completion), option());
}

void VRLHttpApi::apiLogoutForUid(const VRLAccount& account, HttpCompletion completion) {
    if (auto b = builderOr(completion)) b->logoutForUid(account, std::move(completion), option());
}

// ---- relay lists ----------------------------------------------------------------------

void VRLHttpApi::apiGetSessionRelay(const VRLAccount& account, HttpCompletion completion) {
    // The relay calls differ only in the builder method they reach; the facade neither caches a
    // list nor falls back from one variant to another.
    if (auto b = builderOr(completion)) b->getSessionRelay(account, std::move(completion), option());
}

void VRLHttpApi::apiGetUDPRelay(const VRLAccount& account, HttpCompletion completion) {
    if (auto b = builderOr(completion)) b->getUdpRelay(account, std::move(completion), option());
}

void VRLHttpApi::apiGetSessionRelayWithAuth(const VRLAccount& account, HttpCompletion completion) {
    if (auto b = builderOr(completion)) b->getSessionRelayWithAuth(account, std::move(completion), option());
}

void VRLHttpApi::apiGetUDPRelayWithAuth(const VRLAccount& account, HttpCompletion completion) {
    if (auto b = builderOr(completion)) b->getUDPRelayWithAuth(account, std::move(completion), option());
}

void VRLHttpApi::apiGetSessionRelayPub(const VRLAccount& account, const std::vector<std::string>& addresses,
                                       HttpCompletion completion) {
    // The address list is passed as it is, empty or with duplicates; no filtering happens at this
    // level.
    if (auto b = builderOr(completion)) b->getSessionRelayPub(account, addresses, std::move(completion), option());
}

void VRLHttpApi::apiGetUDPRelayPub(const VRLAccount& account, const std::vector<std::string>& addresses,
                                   HttpCompletion completion) {
    if (auto b = builderOr(completion)) b->getUDPRelayPub(account, addresses, std::move(completion), option());
}

// ---- log upload and reports -----------------------------------------------------------

void VRLHttpApi::apiUploadFile(const VRLAccount& account, const std::string& filePath,
                               const std::vector<std::string>& tags, HttpCompletion completion, int connectTimeoutMs,
                               int ioTimeoutMs) {
    // The only operation that takes its two time-outs from the caller. Both are in milliseconds
    // and are forwarded in the order connect, then transfer.
    if (auto b = builderOr(completion))
        b->uploadLog(account, filePath, tags, std::move(completion), connectTimeoutMs, ioTimeoutMs, option());
}

void VRLHttpApi::postCallData(const VRLAccount& account, const std::string& body, HttpCompletion completion) {
    if (auto b = builderOr(completion)) b->postCallData(account, body, std::move(completion), option());
}

void VRLHttpApi::postFrameData(const VRLAccount& account, const std::string& body, HttpCompletion completion) {
    if (auto b = builderOr(completion)) b->postFrameData(account, body, std::move(completion), option());
}

void VRLHttpApi::apiGetRealtimeReportAddress(const VRLAccount& account, HttpCompletion completion) {
    if (auto b = builderOr(completion)) b->getRealtimeReportAddress(account, std::move(completion), option());
}

// ---- live-server rooms ------------------------------------------------------------------

void VRLHttpApi::createLiveRoom(const VRLAccount& account, HttpCompletion completion, const std::string& title,
                                const std::string& details, const int64_t& startTime, const int64_t& endTime,
                                const int& playback, bool chat, bool watcherChat, bool anonymousChat,
                                bool messageCheck, int resolution, std::vector<std::string> allowWatchAccounts,
                                std::string password, bool foreign, bool replayTranscode,
                                std::vector<std::string> assistants, const std::string& enterpriseId) {
    // Times, resolution and account lists are forwarded unchecked. Many neighbours share a type,
    // such as the run of bools, so the compiler will not notice two swapped arguments; keep the
    // order equal to the builder's. CreateLiveRoom further down differs only in its first letter
    // and reaches another builder method.
    if (auto b = builderOr(completion))
        b->createLiveRoom(account, std::move(completion), option(), title, details, startTime, endTime, playback,
                          chat, watcherChat, anonymousChat, messageCheck, resolution, allowWatchAccounts, password,
                          foreign, replayTranscode, assistants, enterpriseId);
}

void VRLHttpApi::endLiveRoom(const VRLAccount& account, const std::string& roomId, HttpCompletion completion) {
    if (auto b = builderOr(completion)) b->endLiveRoom(account, roomId, std::move(completion), option());
}

void VRLHttpApi::getLiveRoomPushUrl(const VRLAccount& account, const std::string& roomId,
                                    HttpCompletion completion) {
    // Uses GetPushUrl2, whereas apiGetLiveRoomPushUrl uses GetPushUrl; the two room families must
    // not be mixed.
    if (auto b = builderOr(completion)) b->GetPushUrl2(account, roomId, std::move(completion), option());
}

void VRLHttpApi::getLiveRoomPullUrl(const VRLAccount& account, const std::string& roomId, HttpCompletion completion,
                                    std::string password) {
    // The password comes after the option here, and an empty one is forwarded like any other.
    if (auto b = builderOr(completion)) b->GetPullUrl2(account, roomId, std::move(completion), option(), password);
}

void VRLHttpApi::getNotEndLiveRoomList(const VRLAccount& account, HttpCompletion completion) {
    if (auto b = builderOr(completion)) b->getNotEndLiveRoomList(account, std::move(completion), option());
}

void VRLHttpApi::reportPostData(const VRLAccount& account, HttpCompletion completion, std::string roomId,
                                int videoFps, int audioFps, int64_t bitrate, int width, int height) {
    if (auto b = builderOr(completion))
        b->reportPostData(account, std::move(completion), option(), roomId, videoFps, audioFps, bitrate, width,
                          height);
}

void VRLHttpApi::updateLiveStatus(const VRLAccount& account, HttpCompletion completion, std::string roomId,
                                  std::string liveStatus) {
    if (auto b = builderOr(completion))
        b->updateLiveStatus(account, std::move(completion), option(), roomId, liveStatus);
}

void VRLHttpApi::postPushData(const VRLAccount& account, HttpCompletion completion, std::string roomId,
                              int64_t startTime, int64_t endTime, int audioBitrate, int audioDelay, int videoBitrate,
                              int videoDelay, std::string deviceInfo, std::string networkType, int bandwidth,
                              int networkTraffic, int audioFps, int videoFps) {
    // Nine of these arguments are plain ints, so a wrong order would still compile. Compare with
    // the builder's declaration before changing the list.
    if (auto b = builderOr(completion))
        b->postPushData(account, std::move(completion), option(), roomId, startTime, endTime, audioBitrate, audioDelay,
                        videoBitrate, videoDelay, deviceInfo, networkType, bandwidth, networkTraffic, audioFps,
                        videoFps);
}

void VRLHttpApi::initliveRoom(const VRLAccount& account, HttpCompletion completion, std::string roomId, int width,
                              int height, int liveFormat) {
    if (auto b = builderOr(completion))
        b->initliveRoom(account, std::move(completion), option(), roomId, width, height, liveFormat);
}

void VRLHttpApi::postPushException(const VRLAccount& account, HttpCompletion completion, int64_t reportTime,
                                   std::string roomId, std::string url, std::string eventType, int errCode,
                                   std::string errMsg) {
    // Reports an error to the service; errCode and errMsg are only payload and have no effect on
    // what the completion receives.
    if (auto b = builderOr(completion))
        b->postPushException(account, std::move(completion), option(), reportTime, roomId, url, eventType, errCode,
                             errMsg);
}

// ---- live-service rooms -----------------------------------------------------------------

void VRLHttpApi::CreateLiveRoom(const VRLAccount& account, HttpCompletion completion) {
    // Sends no title, times or other room settings, unlike createLiveRoom above.
    if (auto b = builderOr(completion)) b->CreateLiveRoom(account, std::move(completion), option());
}

void VRLHttpApi::apiGetLiveRoomPushUrl(const VRLAccount& account, const std::string& roomId,
                                       HttpCompletion completion) {
    if (auto b = builderOr(completion)) b->GetPushUrl(account, roomId, std::move(completion), option());
}

void VRLHttpApi::apiGetLiveRoomPullUrl(const VRLAccount& account, const std::string& roomId,
                                       HttpCompletion completion) {
    if (auto b = builderOr(completion)) b->GetPullUrl(account, roomId, std::move(completion), option());
}

void VRLHttpApi::CloseLiveRoom(const VRLAccount& account, const std::string& roomId, HttpCompletion completion) {
    if (auto b = builderOr(completion)) b->CloseLiveRoom(account, roomId, std::move(completion), option());
}

void VRLHttpApi::apiUpload3rdPartyPushToken(const VRLAccount&, std::string, std::string, std::string, bool,
                                            HttpCompletion completion) {
    // Bypasses builderOr(), so this succeeds even before init(); the other arguments are left
    // unnamed because nothing reads them.
    fakeOk(std::move(completion));
}
