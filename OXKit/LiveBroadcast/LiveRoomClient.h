#pragma once
// The live-room client: the room operations the application calls (create,
// push address, watch addresses, end, find an unfinished room), the room
// connection before a push, and the push's status reports to the service.
//
// Every room operation calls its completion exactly once, on an HTTP worker
// thread, or at once on the caller's thread when it cannot be sent:
// kNotRegistered without a registered kit or a login manager, kMalformed
// for a status-200 reply that lacks what it must carry, a push address
// included: only an rtmp:// or rtmps:// one is taken from the service, never
// a local file. A push size from the service is taken only when the encoder
// can take it (LiveRoomReply); otherwise the size stays. Token refreshes on
// 867 are bounded (kTokenRetries) and then end with OnConnectResult(867);
// a retry waits kTokenRetryDelayMs on the shared dispatcher, never on an
// HTTP worker. Push addresses are logged with the stream key hidden.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "OXKit/LiveBroadcast/LiveCallback.h"
#include "OXKit/LiveBroadcast/LivePushThread.h"
#include "OXKit/LiveBroadcast/LiveRoomPort.h"
#include "OXKit/LiveBroadcast/MuxerImpl.h"
#include "VRLSdwan/Utils/VRLKitResultCodes.h"
#include "VRLSdwan/Utils/VRLMutex.h"

using LiveRoomCompletion = std::function<void(std::vector<std::string> results, int code)>;

class LiveRoomClient : public LivePushEvents, public std::enable_shared_from_this<LiveRoomClient> {
public:
    static constexpr int kOk = 200;
    static constexpr int kTokenExpired = 867;
    static constexpr int kNoToken = 607;
    static constexpr int kMalformed = VRL_RESULT_MALFORMED_REPLY;
    static constexpr int kNotRegistered = VRL_RESULT_NOT_REGISTERED;
    static constexpr int kTokenRetries = 2;
    static constexpr int kTokenRetryDelayMs = 1000;
    static constexpr int kCameraType = 1;
    static constexpr int kCameraWidth = 1280;
    static constexpr int kCameraHeight = 720;
    static constexpr int kLiveFormat = 1;

    LiveRoomClient(std::shared_ptr<LiveRoomPort> port, MuxerImpl& writer);

    void RegCallback(std::shared_ptr<LiveCallback> callback);
    std::shared_ptr<LiveCallback> callback();
    // Called by endLiveRoom before the room is ended.
    void setStopPush(std::function<void()> stop) { stopPush_ = std::move(stop); }

    // ---- room operations ------------------------------------------------
    void createLiveRoom(LiveRoomCompletion completion, const std::string& title, const std::string& details,
                        const int64_t& startTime, const int64_t& endTime, const int& enablePlayback, bool enableChat,
                        bool allowWatcherChat, bool allowAnonymousChat, bool messageNeedCheck, int resolutionType,
                        std::vector<std::string> allowWatchAccounts, std::string password, bool foreign,
                        bool replayTranscode, std::vector<std::string> assistants, const std::string& enterpriseId);
    void getLiveRoomPushUrl(const std::string& roomId, LiveRoomCompletion completion);
    void getLiveRoomPullUrl(const std::string& roomId, LiveRoomCompletion completion, std::string password);
    void endLiveRoom(const std::string& roomId, LiveRoomCompletion completion);
    void getNotEndLiveRoomList(LiveRoomCompletion completion);

    // The room connection before a push: initialise the room at the push
    // size, then fetch the push address into the writer; the outcome goes
    // to OnConnectResult.
    void ReqPushURL();

    // ---- state the manager shares -----------------------------------------
    std::string roomId();
    void setRoomId(const std::string& roomId);
    std::atomic<int> width{1280};
    std::atomic<int> height{720};
    std::atomic<int> videoType{0};
    // Cleared for push servers that want a longer group of pictures.
    std::atomic<bool> gopFlag{true};

    // ---- reports of the push thread (LivePushEvents) ----------------------
    void OnPushState(int code) override;
    void ReportPushException(const std::string& event, int code, const std::string& message) override;
    void UpdateLiveStatus(const std::string& status) override;
    void RequestPushUrl() override;
    void ReportPushData(const LivePushWindow& window) override;

private:
    // Null (and the completion called with kNotRegistered) when the kit
    // cannot send.
    std::shared_ptr<VRLHttpApi> apiOrFail(const LiveRoomCompletion& completion);
    void initRoom(int retry);
    void fetchPushUrl(int retry);
    void retryLater(std::function<void(LiveRoomClient&)> step);

    std::shared_ptr<LiveRoomPort> port_;
    MuxerImpl& writer_;
    std::function<void()> stopPush_;
    vrl::Mutex mutex_;
    std::string roomId_ VRL_GUARDED_BY(mutex_);
    std::weak_ptr<LiveCallback> callback_ VRL_GUARDED_BY(mutex_);
};
