#pragma once
// What an application drives a live push through: it gets one from the kit
// (OXKit::getLivePushMgr, or getCorLiveMgr), chooses a video and an audio
// source, connects to a live room (which yields the push address), starts
// and stops the push and hears the outcome through its LiveCallback. The
// manager behind it is also a live stream writer, which CreateMuxer hands
// out alone, without a kit.
//
// Threads, results and ownership: see LiveMuexer.h, the manager that
// implements this interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/LiveBroadcast/LiveCallback.h"
#include "OXKit/LiveBroadcast/LivePushTypes.h"
#include "OXKit/LiveBroadcast/Muxer.h"
#include "VRLKit/Call/VRLCallTypes.h"

class CorLiveRoomMgr {
public:
    // Every room operation answers through one of these, exactly once: the
    // service's status (200 success) or the HTTP layer's error code, with
    // the results of a success.
    using LiveRoomDone = std::function<void(std::vector<std::string> results, int code)>;

    virtual ~CorLiveRoomMgr() = default;

    virtual void RegCallback(std::shared_ptr<LiveCallback> callback) = 0;
    virtual void ConnectLiveRoom(std::string room, VRLCallVideoPreset preset, int kbps) = 0;
    virtual void SwitchPushVideoType(PushVideoType type) = 0;
    // Kept for applications of other platforms: a window is chosen with
    // SelectWindow. Both log that and return 0.
    virtual int SetDesignatedWindowTitle(std::string title) = 0;
    virtual int SetDesignatedHwnd(long window) = 0;
    virtual void StartPushStream(bool unused) = 0;
    virtual void SwitchPushAudioType(PushAudioType type) = 0;
    virtual void SetThirdAudioType(ThirdAuidoType type) = 0;
    virtual bool WriteThirdAudioStream(const char* pcm, int bytes) = 0;
    virtual void StopPushStream() = 0;
    virtual void DisconnectLiveRoom(std::string room, std::function<void(std::vector<std::string>, int)> done) = 0;
    virtual bool IsStartedPush() = 0;
    virtual bool SelectWindow(long window_id) = 0;
    virtual bool SelectScreen(long screen_id) = 0;
    virtual bool SelectView(void* view) = 0;
    virtual bool SelectPicture(std::string path) = 0;
    // Appends the ids and titles of the windows that can be pushed (X11
    // window ids), front to back; false, with the vectors unchanged, when
    // none can be listed.
    virtual bool GetWindows(std::vector<long>& ids, std::vector<std::string>& titles) = 0;
    // Appends the screens' ids and names; false, with the vectors unchanged,
    // when there is none.
    virtual bool GetScreens(std::vector<long>& ids, std::vector<std::string>& names) = 0;
    virtual bool setPushUrl(std::string url) = 0;
    virtual std::string getPushUrl() = 0;
    virtual void setLiveTimeout(int connect_s, int rw_s) = 0;
    virtual void setWHBeforePush(int width, int height) = 0;

    virtual void createLiveRoom(LiveRoomDone completion, const std::string& title, const std::string& details,
                                const int64_t& startTime, const int64_t& endTime, const int& enablePlayback,
                                bool enableChat, bool allowWatcherChat, bool allowAnonymousChat, bool messageNeedCheck,
                                int resolutionType, std::vector<std::string> allowWatchAccounts, std::string password,
                                bool foreign, bool replayTranscode, std::vector<std::string> assistants,
                                const std::string& enterpriseId) = 0;
    virtual void getLiveRoomPushUrl(const std::string& roomId, LiveRoomDone completion) = 0;
    virtual void getLiveRoomPullUrl(const std::string& roomId, LiveRoomDone completion, std::string password) = 0;
    virtual void endLiveRoom(const std::string& roomId, LiveRoomDone completion) = 0;
    virtual void getNotEndLiveRoomList(LiveRoomDone completion) = 0;
};

// A manager without a kit, handed out as a plain stream writer: every
// operation that needs the kit logs "no kit register" and does nothing.
std::shared_ptr<Muxer> CreateMuxer();
