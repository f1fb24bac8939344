/*
 * Sends the live-room requests of the application and the reports of the push thread, and turns
 * each JSON reply into a completion, a callback or new push settings. A room operation gets its
 * HTTP interface from apiOrFail, sends the request, and its handler checks the status before it
 * reads the body. Connecting for a push takes two requests in order, room initialisation and then
 * the push address, which goes to the writer while the size goes to the shared atomics. The room
 * id and the callback are shared under the mutex. ReqPushURL and the reports use the stored room
 * id, so a room must have been created, chosen or set before them.
 */
#include "OXKit/LiveBroadcast/LiveRoomClient.h"

#include <nlohmann/json.hpp>

#include "OXKit/LiveBroadcast/LiveRoomReply.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/LivePushUrl.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

using nlohmann::json;

// The one room status that getNotEndLiveRoomList accepts.
constexpr const char* kSuspend = "SUSPEND";
constexpr int kSizeStep = LiveRoomReply::kSizeStep;
// Push servers that record and want a longer group of pictures.
constexpr const char* kLongGopServers[] = {"ALIYUN_RECORD", "SRS_RECORD"};
constexpr const char* kNetworkType = "wifi";

// The machine as the push statistics describe it: platform and device name
// apart, then the system's version, its name and the processor run together.
std::string deviceDescription() {
    auto& device = VRLDeviceInfo::sharedInst();
    return device.platform() + " " + device.deviceName() + " " + device.get_os_version() + device.get_os_name() +
           device.get_cpu_info();
}

// Gives null when the result holds something other than JSON or holds an empty pointer. The
// pointer is borrowed from the result, so it must not be used after the handler's result is gone.
const json* body(const HttpResult& result) {
    const auto* p = boost::get<std::shared_ptr<json>>(&result);
    return p != nullptr && *p ? p->get() : nullptr;
}

// Returns false for a null document, a non-object, a missing key or a value of another type, and
// then leaves the output as it was. Callers can therefore chain reads without checking the body
// first. An empty string counts as present.
bool readString(const json* j, const char* key, std::string& out) {
    if (j == nullptr || !j->is_object()) return false;
    const auto it = j->find(key);
    if (it == j->end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Follows the same rules as readString. A number written as 12.0 or as the text "12" is refused,
// since just JSON integers count.
bool readInt(const json* j, const char* key, int64_t& out) {
    if (j == nullptr || !j->is_object()) return false;
    const auto it = j->find(key);
    if (it == j->end() || !it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
}

// An empty completion is allowed and skipped; initRoom passes one through apiOrFail.
void complete(const LiveRoomCompletion& completion, std::vector<std::string> results, int code) {
    if (completion) completion(std::move(results), code);
}

}  // namespace

// The writer is kept by reference and must outlive the client. The client itself must be owned by
// a shared_ptr, because the requests call shared_from_this.
LiveRoomClient::LiveRoomClient(std::shared_ptr<LiveRoomPort> port, MuxerImpl& writer)
    : port_(std::move(port)), writer_(writer) {}

// A null callback is ignored, so passing null does not remove the current one. The client keeps a
// weak reference: the application must hold the callback for as long as it wants to be told.
void LiveRoomClient::RegCallback(std::shared_ptr<LiveCallback> callback) {
    if (!callback) return;
    vrl::LockGuard lock(mutex_);
    callback_ = callback;
}

// Returns a strong reference, or null once the application has let go of the callback. The lock is
// released on return, so the callback runs without the mutex and may call roomId or setRoomId
// without a deadlock.
std::shared_ptr<LiveCallback> LiveRoomClient::callback() {
    vrl::LockGuard lock(mutex_);
    return callback_.lock();
}

std::string LiveRoomClient::roomId() {
    vrl::LockGuard lock(mutex_);
    return roomId_;
}

void LiveRoomClient::setRoomId(const std::string& roomId) {
    vrl::LockGuard lock(mutex_);
    roomId_ = roomId;
}

// A non-null result also proves that port_ is set, which is why the room operations use port_
// afterwards without a check.
std::shared_ptr<VRLHttpApi> LiveRoomClient::apiOrFail(const LiveRoomCompletion& completion) {
    std::shared_ptr<VRLHttpApi> api;
    if (!port_ || !port_->kitRegistered()) {
        VRL_LOGE("no kit register");
    } else {
        api = port_->httpApi();
    }
    // The caller would otherwise wait for an answer that never comes.
    if (!api) complete(completion, {}, kNotRegistered);
    // On null the completion has already been called, so the caller must just return; completing
    // again would break the exactly-once rule.
    return api;
}

void LiveRoomClient::createLiveRoom(LiveRoomCompletion completion, const std::string& title,
                                    const std::string& details, const int64_t& startTime, const int64_t& endTime,
                                    const int& enablePlayback, bool enableChat, bool allowWatcherChat,
                                    bool allowAnonymousChat, bool messageNeedCheck, int resolutionType,
                                    std::vector<std::string> allowWatchAccounts, std::string password, bool foreign,
                                    bool replayTranscode, std::vector<std::string> assistants,
                                    const std::string& enterpriseId) {
    auto api = apiOrFail(completion);
    if (!api) return;
    // The weak reference lets the client be destroyed while the request is under way. The handler
    // still hands over the new room then, and merely skips storing its id.
    std::weak_ptr<LiveRoomClient> weak = shared_from_this();
    api->createLiveRoom(
        port_->activeAccount(),
        [weak, completion](std::shared_ptr<json>, int status, HttpResult result, int) {
            auto self = weak.lock();
            if (status != kOk) {
                VRL_LOGE("resq error code:%d\n", status);
                return complete(completion, {}, status);
            }
            std::string room;
            std::string watch;
            // Both fields are required. A reply with a room id but no watch address ends as
            // kMalformed, and the stored room id stays unchanged.
            if (!readString(body(result), "roomId", room) || !readString(body(result), "watchUrl", watch)) {
                return complete(completion, {}, kMalformed);
            }
            if (self) self->setRoomId(room);
            complete(completion, {room, watch}, kOk);
        },
        title, details, startTime, endTime, enablePlayback, enableChat, allowWatcherChat, allowAnonymousChat,
        messageNeedCheck, resolutionType, std::move(allowWatchAccounts), std::move(password), foreign,
        replayTranscode, std::move(assistants), enterpriseId);
}

void LiveRoomClient::getLiveRoomPushUrl(const std::string& roomId, LiveRoomCompletion completion) {
    auto api = apiOrFail(completion);
    if (!api) return;
    // Stored before the request is sent, so the id stays in use for later reports and connections
    // even if this request fails.
    setRoomId(roomId);
    // The camera's fixed size has to be stored before the request below, which reads width and
    // height as its arguments.
    if (videoType.load() == kCameraType) {
        width.store(kCameraWidth);
        height.store(kCameraHeight);
    }
    std::weak_ptr<LiveRoomClient> weak = shared_from_this();
    api->initliveRoom(
        port_->activeAccount(),
        [weak, completion, roomId](std::shared_ptr<json>, int status, HttpResult, int error) {
            auto self = weak.lock();
            // Unlike createLiveRoom, this chain cannot go on without the client, as the second
            // request needs its port and the result goes to its writer. The completion is still
            // called, with the cancelled code.
            if (!self) return complete(completion, {}, VRL_RESULT_CANCELLED);
            if (status != kOk) {
                if (auto cb = self->callback()) cb->OnConnectResult(status);
                VRL_LOGE("initroom failed status %d,error %d", status, error);
                return complete(completion, {}, status);
            }
            // Fetched again because the interface may have gone away while the first request was
            // running.
            auto api = self->port_->httpApi();
            if (!api) return complete(completion, {}, kNotRegistered);
            api->getLiveRoomPushUrl(
                self->port_->activeAccount(), roomId,
                [weak, completion](std::shared_ptr<json>, int status, HttpResult result, int) {
                    auto self = weak.lock();
                    if (!self) return complete(completion, {}, VRL_RESULT_CANCELLED);
                    std::string url;
                    // OnConnectResult(0) means success, so a failed request with status 0 is
                    // reported as 867 instead. A status of 200 without an acceptable push address
                    // becomes kMalformed on the next line.
                    int code = status == 0 ? kTokenExpired : status;
                    if (status == kOk && !LiveRoomReply::pushUrl(body(result), url)) code = kMalformed;
                    if (code != kOk) {
                        if (auto cb = self->callback()) cb->OnConnectResult(code);
                        VRL_LOGE("get push url failed .. ");
                        return complete(completion, {}, code);
                    }
                    // The present size goes in and is stored again just when pushSize accepts the
                    // reply's size. A later ReqPushURL still rounds the stored size up in
                    // initRoom.
                    int w = self->width.load();
                    int h = self->height.load();
                    if (LiveRoomReply::pushSize(body(result), LiveRoomReply::Rounding::Later, w, h)) {
                        self->width.store(w);
                        self->height.store(h);
                    }
                    VRL_LOGI("push stream url - %s", LivePushUrl::redact(url).c_str());
                    // The writer gets the address before the callback hears of success, so a push
                    // started from OnConnectResult(0) finds it in place.
                    self->writer_.SetUrl(url.c_str());
                    if (auto cb = self->callback()) cb->OnConnectResult(0);
                    complete(completion, {url}, kOk);
                });
        },
        roomId, width.load(), height.load(), kLiveFormat);
}

void LiveRoomClient::getLiveRoomPullUrl(const std::string& roomId, LiveRoomCompletion completion,
                                        std::string password) {
    auto api = apiOrFail(completion);
    if (!api) return;
    api->getLiveRoomPullUrl(
        port_->activeAccount(), roomId,
        [completion](std::shared_ptr<json>, int status, HttpResult result, int) {
            if (status != kOk) {
                VRL_LOGE("resq error code:%d\n", status);
                return complete(completion, {}, status);
            }
            const json* j = body(result);
            // The default iterator is a placeholder for a reply that is no object. The test below
            // checks for that case first and so never compares it with end().
            const auto it = j != nullptr && j->is_object() ? j->find("pullUrls") : json::const_iterator();
            if (j == nullptr || !j->is_object() || it == j->end() || !it->is_array()) {
                return complete(completion, {}, kMalformed);
            }
            // Entries that are not strings are left out, so a status-200 reply can complete with
            // fewer addresses than it listed, or with none.
            std::vector<std::string> urls;
            for (const auto& u : *it)
                if (u.is_string()) urls.push_back(u.get<std::string>());
            complete(completion, std::move(urls), kOk);
        },
        std::move(password));
}

void LiveRoomClient::endLiveRoom(const std::string& roomId, LiveRoomCompletion completion) {
    auto api = apiOrFail(completion);
    if (!api) return;
    // The push is stopped before the request goes out and whatever its result. Without an HTTP
    // interface the method has returned above, and the push keeps running.
    if (stopPush_) stopPush_();
    api->endLiveRoom(port_->activeAccount(), roomId, [completion](std::shared_ptr<json>, int status, HttpResult, int) {
        if (status != kOk) VRL_LOGE("resq error code:%d\n", status);
        complete(completion, {}, status);
    });
}

void LiveRoomClient::getNotEndLiveRoomList(LiveRoomCompletion completion) {
    auto api = apiOrFail(completion);
    if (!api) return;
    // Taken when the request is sent, so a change of account before the reply does not alter whose
    // rooms are matched.
    const int64_t uid = port_->activeAccount().uid;
    api->getNotEndLiveRoomList(
        port_->activeAccount(), [completion, uid](std::shared_ptr<json>, int status, HttpResult result, int) {
            if (status != kOk) {
                VRL_LOGE("resq error code:%d\n", status);
                return complete(completion, {}, status);
            }
            const json* rooms = body(result);
            if (rooms == nullptr || !rooms->is_array()) return complete(completion, {}, kMalformed);
            const int64_t now = vrl::KitClock::serverMs();
            for (const auto& room : *rooms) {
                int64_t creator = 0;
                int64_t end = 0;
                std::string state;
                std::string id;
                std::string watch;
                // The first room that passes every test is returned: created by this user,
                // suspended, and with its end still ahead; an end equal to now counts as over. A
                // missing or mistyped field rules out that room alone, not the whole list.
                if (readInt(&room, "creator", creator) && creator == uid && readString(&room, "status", state) &&
                    state == kSuspend && readInt(&room, "endTime", end) && now < end &&
                    readString(&room, "roomId", id) && readString(&room, "watchUrl", watch)) {
                    return complete(completion, {id, watch}, kOk);
                }
            }
            // Finding no room is a success with empty results, so the caller must check for
            // emptiness before reading an id.
            complete(completion, {}, kOk);
        });
}

// The step receives the client as an argument instead of capturing it. A pending retry thus does
// not keep the client alive, and is dropped if the client is gone when the delay ends.
void LiveRoomClient::retryLater(std::function<void(LiveRoomClient&)> step) {
    std::weak_ptr<LiveRoomClient> weak = shared_from_this();
    auto& dispatch = VRLDispatch::sharedInst();
    dispatch.scheduleOnQueue(
        dispatch.SharedQ,
        [weak, step] {
            if (auto self = weak.lock()) step(*self);
        },
        kTokenRetryDelayMs);
}

void LiveRoomClient::ReqPushURL() { initRoom(0); }

// `retry` counts the repeats already made. With kTokenRetries at 2, calls run with 0, 1 and 2, so
// a third 867 in a row is reported to the callback. fetchPushUrl starts its own count at 0.
void LiveRoomClient::initRoom(int retry) {
    auto api = apiOrFail({});
    if (!api) return;
    // Rounds up to the next multiple of the step and leaves exact multiples alone. Were the step
    // 16, 1081 would become 1096 / 16 = 68, times 16 = 1088. Repeating this on a retry changes
    // nothing.
    const int w = (width.load() + kSizeStep - 1) / kSizeStep * kSizeStep;
    const int h = (height.load() + kSizeStep - 1) / kSizeStep * kSizeStep;
    width.store(w);
    height.store(h);
    VRL_LOGI("m_videoWidth : %d,m_videoHeight : %d", w, h);
    std::weak_ptr<LiveRoomClient> weak = shared_from_this();
    api->initliveRoom(
        port_->activeAccount(),
        [weak, retry](std::shared_ptr<json>, int status, HttpResult, int error) {
            auto self = weak.lock();
            if (!self) return;
            if (status == kOk) return self->fetchPushUrl(0);
            if (status == kTokenExpired && retry < kTokenRetries) {
                VRL_LOGE("refresh token by getliveroom url fail. status:%d", status);
                // The refresh is asked for before the delay, and the retried step reads
                // activeAccount() anew instead of reusing the refused one.
                self->port_->refreshToken();
                return self->retryLater([retry](LiveRoomClient& c) { c.initRoom(retry + 1); });
            }
            if (auto cb = self->callback()) cb->OnConnectResult(status);
            VRL_LOGE("initroom failed status %d,error %d", status, error);
        },
        roomId(), w, h, kLiveFormat);
}

void LiveRoomClient::fetchPushUrl(int retry) {
    auto api = port_->httpApi();
    if (!api) {
        if (auto cb = callback()) cb->OnConnectResult(kNotRegistered);
        return;
    }
    std::weak_ptr<LiveRoomClient> weak = shared_from_this();
    api->getLiveRoomPushUrl(
        port_->activeAccount(), roomId(),
        [weak, retry](std::shared_ptr<json>, int status, HttpResult result, int) {
            auto self = weak.lock();
            if (!self) return;
            auto cb = self->callback();
            // Tested on the raw status, so a status of 0 is not retried; it is merely reported as
            // 867 further down.
            if (status == kTokenExpired && retry < kTokenRetries) {
                VRL_LOGE("refresh token by getliveroom url fail. status:%d", status);
                self->port_->refreshToken();
                return self->retryLater([retry](LiveRoomClient& c) { c.fetchPushUrl(retry + 1); });
            }
            std::string url;
            // Turning an unusable reply into a failed status here lets one branch below handle
            // both kinds of failure.
            if (status == kOk && !LiveRoomReply::pushUrl(body(result), url)) status = kMalformed;
            if (status != kOk) {
                if (cb) cb->OnConnectResult(status == 0 ? kTokenExpired : status);
                VRL_LOGE("get push url failed .. ");
                return;
            }
            const json* j = body(result);
            std::string serverType;
            if (readString(j, "pushServerType", serverType)) {
                // The flag is just cleared here: a server type that is missing or not listed
                // leaves it as it was. This happens before OnConnectResult(0), so a push started
                // from there sees the right value.
                for (const char* name : kLongGopServers)
                    if (serverType == name) self->gopFlag.store(false);
            }
            self->writer_.SetUrl(url.c_str());
            int w = self->width.load();
            int h = self->height.load();
            // A refused size does not fail the connection; the push goes on with the size that
            // initRoom stored.
            if (LiveRoomReply::pushSize(j, LiveRoomReply::Rounding::Down, w, h)) {
                self->width.store(w);
                self->height.store(h);
                VRL_LOGI("push stream url - %s,width : %d,height : %d", LivePushUrl::redact(url).c_str(), w, h);
            }
            if (cb) cb->OnConnectResult(0);
        });
}

// ---- reports ---------------------------------------------------------------

void LiveRoomClient::OnPushState(int code) {
    if (auto cb = callback()) cb->OnPushState(code);
}

// Like the other reports, this is dropped silently when there is no HTTP interface, and a failed
// report is logged but not repeated.
void LiveRoomClient::ReportPushException(const std::string& event, int code, const std::string& message) {
    auto api = port_ ? port_->httpApi() : nullptr;
    if (!api) return;
    // The full address goes to the service that issued it, never to a log.
    api->postPushException(
        port_->activeAccount(),
        [](std::shared_ptr<json>, int status, HttpResult, int error) {
            if (status == kOk) {
                VRL_LOGI("postPushException success");
            } else {
                VRL_LOGE("postPushException failed!status :%d,error:%d", status, error);
            }
        },
        vrl::KitClock::serverMs(), roomId(), writer_.GetUrl(), event, code, message);
}

void LiveRoomClient::UpdateLiveStatus(const std::string& status) {
    auto api = port_ ? port_->httpApi() : nullptr;
    if (!api) return;
    api->updateLiveStatus(
        port_->activeAccount(),
        [](std::shared_ptr<json>, int code, HttpResult, int error) {
            if (code == kOk) {
                VRL_LOGI("updateLiveStatus success");
            } else {
                VRL_LOGE("updateLiveStatus failed!status :%d,error:%d", code, error);
            }
        },
        roomId(), status);
}

// Fetches a fresh address for the writer without touching the size or gopFlag, and without calling
// OnConnectResult. It makes a single attempt: after a token failure it asks for a refresh, and a
// new address takes another call.
void LiveRoomClient::RequestPushUrl() {
    auto api = port_ ? port_->httpApi() : nullptr;
    if (!api) return;
    std::weak_ptr<LiveRoomClient> weak = shared_from_this();
    api->getLiveRoomPushUrl(port_->activeAccount(), roomId(),
                            [weak](std::shared_ptr<json>, int status, HttpResult result, int) {
                                auto self = weak.lock();
                                if (!self) return;
                                // Mapped before the checks below, so that a status of 0 also leads
                                // to a token refresh.
                                if (status == 0) status = kTokenExpired;
                                std::string url;
                                if (status == kOk) {
                                    if (LiveRoomReply::pushUrl(body(result), url)) {
                                        VRL_LOGI("push stream url - %s", LivePushUrl::redact(url).c_str());
                                        self->writer_.SetUrl(url.c_str());
                                        return;
                                    }
                                    status = kMalformed;
                                }
                                if (status == kNoToken || status == kTokenExpired) {
                                    VRL_LOGE("refresh token by getliveroom url fail. status:%d", status);
                                    self->port_->refreshToken();
                                }
                                VRL_LOGW("reTry request url failed!status %d", status);
                            });
}

void LiveRoomClient::ReportPushData(const LivePushWindow& w) {
    auto api = port_ ? port_->httpApi() : nullptr;
    if (!api) return;
    // Copied once so that both reports name the same room, even if setRoomId runs between them.
    // The second report is sent without waiting for the first.
    const std::string room = roomId();
    api->postPushData(
        port_->activeAccount(),
        [](std::shared_ptr<json>, int status, HttpResult, int error) {
            if (status == kOk) {
                VRL_LOGI("postPushData success");
            } else {
                VRL_LOGE("postPushData failed!status :%d,error:%d", status, error);
            }
        },
        room, w.startServerMs, w.endServerMs, w.audioKbps, w.audioDelayMs, w.videoKbps, w.videoDelayMs,
        deviceDescription(), kNetworkType, 0, static_cast<int>(w.trafficMiB), w.audioFps, w.videoFps);
    // Read once, so the size that is logged on success is the size that was sent.
    const int vw = width.load();
    const int vh = height.load();
    api->reportPostData(
        port_->activeAccount(),
        [w, vw, vh](std::shared_ptr<json>, int status, HttpResult, int error) {
            if (status == kOk) {
                VRL_LOGI("report data success,videoFPS:%d,audioFPS:%d,bitrate:%d,width:%d,height:%d\n", w.videoFps,
                         w.audioFps, w.videoKbps, vw, vh);
            } else {
                VRL_LOGE("report data failed,status :%d,errorcode :%d\n", status, error);
            }
        },
        room, w.videoFps, w.audioFps, w.videoKbps, vw, vh);
}
