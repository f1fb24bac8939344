#pragma once
// The live push manager: the stream writer itself, with the room client,
// the video and audio paths and the push thread around it. The application
// chooses a source, connects to a room (which yields the push address, or a
// local FLV file in local-file mode), starts and stops the push and hears
// the outcome through its LiveCallback.
//
// Results: OnStartResult(0) only once the push is set up; 625 instead
// when the kit is not registered, or when its capture could not be made or
// started (which OnConnectResult(625) reports first); 623 while a push runs
// or a stop is pending. Every stop answers OnStopResult once: 0, or 621
// without a push.
//
// Threads: the application's calls on its own threads, one call at a time
// (the source and type operations share unguarded state); results on the
// HTTP workers, the push thread, the stop thread "liveStopWorkThread" and
// the manager's strand (frame repetition and send delay, once a second).
// Nothing throws. The push URL holds the stream key: the manager logs it
// only with the key hidden, and so should the application.
//
// Ownership: the application shares the manager (from OXKit::getLivePushMgr
// or getCorLiveMgr, as its CorLiveRoomMgr); the manager holds its
// LiveCallback weakly. Stop the push before the last copy goes.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "OXKit/LiveBroadcast/CorLiveRoomMgr.h"
#include "OXKit/LiveBroadcast/LiveAudioPath.h"
#include "OXKit/LiveBroadcast/LiveCallAudio.h"
#include "OXKit/LiveBroadcast/LiveCameraPort.h"
#include "OXKit/LiveBroadcast/LiveCallback.h"
#include "OXKit/LiveBroadcast/LivePushThread.h"
#include "OXKit/LiveBroadcast/LiveRoomClient.h"
#include "OXKit/LiveBroadcast/LiveVideoPath.h"
#include "OXKit/LiveBroadcast/MuxerImpl.h"
#include "OXKit/ScreenRecorder/recorder/RecorderPorts.h"
#include "OXKit/ScreenRecorder/recorder/ScreenAudioCapture.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLThread.h"

// What the manager needs of the kit; the kit fills it in, tests fake it.
struct LivePushPorts {
    std::shared_ptr<LiveRoomPort> room;
    // A screen or window capture; null when none can be made.
    std::function<std::shared_ptr<RecorderCapturePort>()> makeCapture;
    // The call's audio engine (push audio types 3 and 4); null without a call manager.
    std::shared_ptr<RecorderAudioPort> audio;
    // The call's camera (push video type 1); null without a call manager.
    std::shared_ptr<LiveCameraPort> camera;
    // A system-audio source (types 0, 1, 2 and 4); null when none can be made.
    std::function<std::shared_ptr<ScreenAudioCapture>()> makeSystemAudio;
    // The size of a screen or a window by id; false when it is unknown.
    std::function<bool(long id, int& width, int& height)> screenSize;
    std::function<bool(long id, int& width, int& height)> windowSize;
    // Hardware H.264 encoding is available; the machine is a low-end one.
    std::function<bool()> hardwareH264;
    std::function<bool()> lowEndDevice;
    // Local-file mode: the push goes to this FLV file, the kit's own name in
    // its data directory; no room is involved. It is made by the push and
    // never opened over a file that is already there.
    std::string localFile;
    // Told, once a second while pushing, how far the push lags: the packets
    // waiting in the writer's queue / kPacketsPerDelayUnit (the call's
    // status weighs its network quality by it). Empty without a call manager.
    std::function<void(int delay)> liveDelay;
};

class LiveMuexer : public MuxerImpl,
                   public CorLiveRoomMgr,
                   public VRLVideoCaptureDelegate,
                   public std::enable_shared_from_this<LiveMuexer> {
public:
    static constexpr int kStartPending = 623;
    static constexpr int kNoPush = 621;
    static constexpr int kSourceFailed = 625;
    // Push audio types.
    static constexpr int kDefaultMic = 0;
    static constexpr int kSystemOutput = 1;
    static constexpr int kSystemWithMic = 2;
    static constexpr int kCallAudio = 3;
    static constexpr int kSystemWithCall = 4;
    static constexpr int kThirdAudio = 5;
    static constexpr int kPictureType = 4;
    static constexpr int kSendDelayAlarm = 6001;
    static constexpr int kSendDelayRecover = 549;
    static constexpr int kPacketsPerDelayUnit = 50;
    static constexpr int kTickMs = 1000;

    // Push video types.
    static constexpr int kScreenType = 0;
    static constexpr int kCameraType = 1;
    static constexpr int kWindowType = 3;
    static constexpr int kViewType = 5;
    static constexpr int kDefaultPreset = 5;

    static std::shared_ptr<LiveMuexer> create(LivePushPorts ports);
    ~LiveMuexer() override;

    // The receiver of every result below; held weakly (the caller keeps it).
    void RegCallback(std::shared_ptr<LiveCallback> callback) override;
    // Sizes the push by `preset` (SetVideoPreset) and asks the service for
    // the push address; kbps 0 keeps the preset's bitrate. The answer is
    // OnConnectResult, exactly once: 0 at once in local-file mode, -1003 at
    // once without a registered kit, else on an HTTP worker with 0 or the
    // failing status (LiveCallback).
    void ConnectLiveRoom(std::string room, VRLCallVideoPreset preset, int kbps) override;
    // Stops the push and ends the room; `done` is called once with the
    // service's status (-1003 without a registered kit).
    void DisconnectLiveRoom(std::string room, std::function<void(std::vector<std::string>, int)> done) override;
    // Push size and bitrate from the source's size and the preset (4 to 7:
    // 480, 720, 1080, 2160 lines) on a machine that encodes in hardware;
    // elsewhere 720 lines on a low-end machine, 480 otherwise.
    void SetVideoPreset(int preset);
    void SetVideoBitrate(int kbps) { videoBitrate_.store(kbps * 1000); }
    int videoBitrate() const { return videoBitrate_.load(); }
    int pushWidthForTesting() const { return room_->width.load(); }
    int pushHeightForTesting() const { return room_->height.load(); }
    int videoType() const { return room_->videoType.load(); }
    std::string getRoomID() { return room_->roomId(); }
    // A window (type 3) or screen (type 0) as the source; during a push an
    // idle capture starts at once. False for a camera push, when no capture
    // can be made (no X display) or when the capture cannot select it.
    bool SelectWindow(long windowId) override;
    bool SelectScreen(long screenId) override;
    // An application view (type 5): on X11 a window of the application,
    // its id passed as the pointer. A view push snapshots it at the push's
    // frame rate from the start on, until a snapshot fails (the window is
    // gone or unmapped); the last image is repeated from then on.
    bool SelectView(void* view) override;
    // Windows are chosen with SelectWindow; these only log that, and answer 0.
    int SetDesignatedWindowTitle(std::string title) override;
    int SetDesignatedHwnd(long window) override;
    bool GetWindows(std::vector<long>& ids, std::vector<std::string>& titles) override;
    bool GetScreens(std::vector<long>& ids, std::vector<std::string>& names) override;
    // The video type (0 screen, 1 camera, 3 window, 4 picture, 5 view) for
    // the next start; outside a push a change drops the kept capture.
    void SwitchPushVideoType(PushVideoType type) override;
    // The audio type (0-5, see above); takes effect at once, a running push
    // included. Without a registered kit nothing changes ("no kit register").
    void SwitchPushAudioType(PushAudioType type) override;
    void SetThirdAudioType(ThirdAuidoType type) override;
    // Application PCM in the format SetThirdAudioType named (audio type 5
    // during a push only; false otherwise, before that type is set up, or
    // for less than one sample frame); copied, any thread.
    bool WriteThirdAudioStream(const char* pcm, int bytes) override;
    // A still image file scaled to the push size becomes the video (type
    // 4); false when it cannot be read or decoded.
    bool SelectPicture(std::string path) override;
    // Starts the push with the chosen sources. OnStartResult exactly once on
    // the caller's thread: 0 once the sources run, 623 while a push runs or a
    // stop is pending, 625 when the capture cannot start (after
    // OnConnectResult(625), on the same thread) or the kit is not
    // registered. Waits for a finished stop's thread first. Connection
    // states then come as OnPushState from the push thread.
    void StartPushStream(bool unused) override;
    // Stops on the thread "liveStopWorkThread" (returns at once); it answers
    // OnStopResult there, exactly once per call: 0, or 621 without a push.
    // A call while an earlier stop is still running (its OnStopResult
    // included) answers 621 at once on the caller's thread.
    void StopPushStream() override;
    bool IsStartedPush() override { return pushing_.load(); }
    // False only for an empty URL; the room client sets it from the
    // service's answer (rtmp or rtmps only). Only rtmp, rtmps and file URLs
    // are opened (another fails at start); a file the application names here
    // is replaced, unless its own name is a link. getPushUrl returns it in
    // clear: do not log it.
    bool setPushUrl(std::string url) override { return SetUrl(url.c_str()); }
    std::string getPushUrl() override { return GetUrl(); }
    // Connect and read/write bounds of the push, in seconds (10 and 10).
    void setLiveTimeout(int connect_s, int rw_s) override;
    // The push size, rounded up to the size step, for the next start.
    void setWHBeforePush(int width, int height) override;

    // The room operations of the room client (LiveRoomClient.h).
    void createLiveRoom(LiveRoomDone completion, const std::string& title, const std::string& details,
                        const int64_t& startTime, const int64_t& endTime, const int& enablePlayback, bool enableChat,
                        bool allowWatcherChat, bool allowAnonymousChat, bool messageNeedCheck, int resolutionType,
                        std::vector<std::string> allowWatchAccounts, std::string password, bool foreign,
                        bool replayTranscode, std::vector<std::string> assistants,
                        const std::string& enterpriseId) override;
    void getLiveRoomPushUrl(const std::string& roomId, LiveRoomDone completion) override;
    void getLiveRoomPullUrl(const std::string& roomId, LiveRoomDone completion, std::string password) override;
    void endLiveRoom(const std::string& roomId, LiveRoomDone completion) override;
    void getNotEndLiveRoomList(LiveRoomDone completion) override;
    LiveRoomClient& room() { return *room_; }
    // What the kit gave this manager.
    const LivePushPorts& ports() const { return ports_; }
    // The call's audio is being taken for this push (audio types 3 and 4).
    bool callAudioRunningForTesting() const { return call_->running(); }

    // The call's microphone (the engine's record flow).
    void onMicAudioData(const shared_const_buffer& pcm, int64_t ts);
    // System-audio PCM (48 kHz mono signed 16-bit) stamped with wall-clock ms.
    void onCapturedCallback(const char* pcm, int bytes, int64_t ms);

    void onNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                               std::shared_ptr<VRLVideoFrameContext> context) override;

private:
    explicit LiveMuexer(LivePushPorts ports);
    bool PushStream();
    void StopStream();
    void stopThread();
    void onEncoded(shared_const_buffer frame, int64_t pts, bool key);
    void tick();
    // Schedules the next tick one tick period from now on the manager's strand.
    void armTick();
    void callback(const std::function<void(LiveCallback&)>& fn);
    // Audio sources by type: system audio (0, 1, 2, 4 and above 5), the call
    // (3, and mixed in for 4), application PCM (5). Set-ups act only while
    // pushing; releases at any time.
    void initPluginAudioOutput();
    void initKitNativeAudioOutput();
    void releasePluginAudioOutput();
    void releasekitNativeAudioOutput();
    void initAudioOfType(int type);
    void releaseAudioOfType(int type);
    class SystemAudioIn;
    class CaptureIn;
    bool selectSource(int type, long id, bool window);
    bool startCapture();
    // The camera push's capture: none while the call's camera runs (its
    // images are watched instead), else a camera capture of its own.
    std::shared_ptr<RecorderCapturePort> cameraCapture();
    // One snapshot of the view push numbered `run`, then the next one a
    // frame interval later; a run ends with its push or its first failure.
    void viewFrame(uint64_t run);
    void scheduleViewFrame(uint64_t run, int64_t delayMs);

    LivePushPorts ports_;
    std::shared_ptr<LiveRoomClient> room_;
    std::unique_ptr<LivePushThread> push_;
    std::shared_ptr<LiveVideoPath> video_;
    std::unique_ptr<LiveAudioPath> audio_;
    std::shared_ptr<RecorderCapturePort> capture_;
    std::shared_ptr<LiveCallAudio> call_;
    std::shared_ptr<ScreenAudioCapture> systemAudio_;
    std::shared_ptr<SystemAudioIn> systemAudioIn_;
    std::shared_ptr<CaptureIn> captureIn_;
    VRLThread stopThread_;
    VRLStrand strand_;
    std::atomic<bool> pushing_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> sendDelayAlarm_{false};
    std::atomic<int> audioType_{3};
    std::atomic<int> frameRate_{24};
    std::atomic<int> videoBitrate_{1500000};
    std::atomic<int> audioBitrate_{128000};
    std::atomic<int> preset_{kDefaultPreset};
    std::atomic<long> windowId_{-1};
    std::atomic<long> screenId_{-1};
    std::atomic<void*> view_{nullptr};
    // Each view push's snapshots carry its number: a snapshot left scheduled
    // by an earlier push ends when it sees a newer one.
    std::atomic<uint64_t> viewRun_{0};
    // The kept capture delivers to this manager (it runs for this push).
    std::atomic<bool> captureAttached_{false};
    // This push receives the call's camera images.
    std::atomic<bool> watchingCallCamera_{false};
};
