#pragma once
// The call controller: made with the transport facade and the engines,
// registered with the signal manager, it drives every call through one
// named state machine and tells the application through its delegates.
//
// Threads. Public operations may be called from any thread; their work runs
// as tasks on the manager's own serial queue (a strand of the shared
// dispatcher), together with the named timers and the delegate callbacks.
// Received signals fire events on the signal manager's receiving thread.
// The state machine's recursive lock keeps the two firing threads apart, and
// the call record is written only inside firings. The timer table and the
// media session are shared with the queue's tasks and the keep-alive
// watchdog under `callMutex_` (taken after the machine's lock, never before
// it). Engines, facade and machine are released by destory() while other
// threads may still read them: they are read through atomic loads.
//
// Ownership. Always owned by a shared pointer (createWithSdwan). Every
// posted task holds a strong reference until it has run, and every armed
// timer one until it fires or is cancelled, so the manager outlives its
// queued work; the machine's callbacks hold weak ones.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "VRLKit/Audio/VRLAudioEngineDelegate.h"
#include "VRLKit/Call/Ports/VRLCallVideoPort.h"
#include "VRLKit/Call/VRLCallManagerProtocol.h"
#include "VRLKit/Data/VRLDataEngineDelegate.h"
#include "VRLKit/Data/VRLWhiteboardHost.h"
#include "VRLSdwan/Session/VRLTransportSessionDelegates.h"
#include "VRLSdwan/Signal/VRLSignalCategory.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLRateWindow.h"
#include "VRLSdwan/Utils/VRLThread.h"

class VRLAudioEngine;
class VRLCallAudioPort;
class VRLCallInfo;
class VRLCallQuality;
class VRLCallSignal;
class VRLCallStatus;
class VRLCheckCustomSignalLost;
class VRLDataEngine;
class VRLSdwan;
class VRLSignalPacket;
class VRLState;
class VRLStateMachine;
class VRLTransition;
class VRLTransportSession;
class VRLVideoEngine;

// VRLCallManager is defined in VRLCallManager.cpp, VRLCallManagerActions.cpp, VRLCallManagerIncoming.cpp,
// VRLCallManagerIntake.cpp, VRLCallManagerKitCommands.cpp, VRLCallManagerMedia.cpp, VRLCallManagerMediaEvents.cpp,
// VRLCallManagerMultiparty.cpp, VRLCallManagerOutgoing.cpp, VRLCallManagerStates.cpp, VRLCallManagerSupervision.cpp,
// VRLCallManagerSync.cpp and VRLCallManagerTimers.cpp.
class VRLCallManager : public VRLCallManagerProtocol,
                       public VRLSignalHandlerProtocol,
                       public VRLTransportSessionDelegate,
                       public std::enable_shared_from_this<VRLCallManager>,
                       public VRLAudioEngineDelegate,
                       public VRLCallVideoEvents,
                       public VRLDataEngineDelegate,
                       public VRLWhiteboardHost {
public:
    // Thrown (as const char*) by every operation that posts work before
    // registerSignalHandler.
    static const char* const kNotRegisteredGuard;

    // ---- timing ------------------------------------------------------------------
    static constexpr unsigned long long kCallingTimeoutMs = 30000;
    static constexpr unsigned long long kCallingTimeoutMultipartyMs = 10000;
    static constexpr unsigned long long kCalledTimeoutMs = 29000;
    static constexpr unsigned long long kCallStatusPeriodMs = 1000;
    static constexpr unsigned long long kKeepAlivePeriodMs = 1000;
    static constexpr unsigned long long kInCallTimeoutMs = 10000;
    static constexpr unsigned long long kPeerCheckPeriodMs = 1000;
    // When the keep-alive watchdog looks whether the first keep-alive ran.
    static constexpr unsigned long long kKeepAliveWatchdogMs = 3000;
    static constexpr unsigned long long kKeepAliveRepeatMs = 5000;
    static constexpr unsigned long long kResendFirstMs = 3000;
    static constexpr unsigned long long kResendSecondMs = 7000;
    // Supervision limits.
    static constexpr int64_t kSilenceHangupMs = 60000;
    static constexpr int64_t kNoDatagramResetMs = 15000;
    static constexpr int64_t kNoUplinkEstimateMs = 12000;
    static constexpr int64_t kNoAudioHangupMs = 30000;
    static constexpr int64_t kSignalGapResyncMs = 7500;
    // An accept this far off the server clock refreshes the token.
    static constexpr int64_t kClockSkewMs = 1000;
    // How much older than the last membership change a multiparty end may be.
    static constexpr int64_t kEndTimestampSlackMs = 60;
    static constexpr int64_t kCustomSignalLagMs = 500;
    // Anyone the relays let through can send transform commands at its own
    // rate: their refusal is logged once per this interval, with a count.
    static constexpr int64_t kTransformDropLogMs = 1000;
    // A membership that arrives before the call is answered waits this long.
    static constexpr unsigned long long kEarlyMemberStateDelayMs = 200;
    static constexpr unsigned long long kWatchdogProbeDelayMs = 10;
    // How long close() waits for the hang-up it posted to run.
    static constexpr std::chrono::milliseconds kCloseHangupWait{500};
    // How long destory(), called off the queue, waits for one queue turn,
    // and for how many turns, before it leaves the rest of the teardown to
    // the queue.
    static constexpr std::chrono::milliseconds kTeardownTurnWait{2000};
    static constexpr int kTeardownTurns = 50;

    // The only way to make a manager. The audio and video engines must be
    // present; the data engine may be absent.
    static std::shared_ptr<VRLCallManager> createWithSdwan(std::shared_ptr<VRLSdwan> sdwan,
                                                           std::shared_ptr<VRLCallAudioPort> audio,
                                                           std::shared_ptr<VRLCallVideoPort> video,
                                                           std::shared_ptr<VRLDataEngine> data);
    VRLCallManager(std::shared_ptr<VRLCallAudioPort> audio, std::shared_ptr<VRLCallVideoPort> video,
                   std::shared_ptr<VRLDataEngine> data, std::shared_ptr<VRLSdwan> sdwan);
    ~VRLCallManager() override;
    VRLCallManager(const VRLCallManager&) = delete;
    VRLCallManager& operator=(const VRLCallManager&) = delete;

    // Makes the queue (once), then registers for call signals, application
    // and kit custom signals. Called again, it registers again and keeps
    // the queue.
    void registerSignalHandler();
    // Repeats itself on the queue until the call is over and cleaned up,
    // then releases the facade, the engines and the machine and waits for
    // the device threads to end.
    void destory();
    // Waits up to `limit` for destory() to have finished, also when it went
    // on on the queue because a call was still being cleaned up; true once it
    // has. On the queue itself it returns false at once: waiting there would
    // hold up the teardown it waits for.
    bool waitUntilDestroyed(std::chrono::milliseconds limit);

    // Call signals remembered against repeats.
    static constexpr size_t kRecentSignalIds = 200;
    // The service's answer to a member operation; not acted on.
    static constexpr int32_t kMemberOperationResult = 19;
    // Reason codes of an ended call: the user hung up, a watchdog did, and
    // what a one-to-one end signal carries.
    static constexpr int kEndByUser = 1100;
    static constexpr int kEndOneToOne = 1101;
    static constexpr int kEndByTimeout = 1105;

    // ---- VRLCallManagerProtocol ------------------------------------------------------
    void callOneOne(long long uid, VRLCallMediaType media, std::shared_ptr<VRLCallOption> option,
                    std::function<void(int)> completion) override;
    void callMultiparty(std::vector<long long> callees, VRLCallMediaType media, std::shared_ptr<VRLCallOption> option,
                        std::function<void(int)> completion) override;
    void joinMultiparty(long long sessionId, VRLCallMediaType media, std::shared_ptr<VRLCallOption> option,
                        std::function<void(int)> completion) override;
    void inviteMultiparty(std::vector<long long> uids, long long sessionId,
                          std::function<void(int)> completion) override;
    void kickMultiparty(std::vector<long long> uids, long long sessionId, std::function<void(int)> completion) override;
    void accept() override;
    void reject() override;
    void cancel() override;
    void hangupAndCloseSession() override;
    void prepareDevices(bool& microphone, bool& speaker, bool& camera, bool startAudio) override;
    void stopDevicesWhenNotInCall() override;
    void hangup() override;
    void sendCustomSignal(VRLCustomSignal signal, long long uid) override;
    std::shared_ptr<VRLCallInfo> getCurrentCallInfo() override;
    // Sets the media type of the call being set up under the call record's
    // lock, which the state actions that read it hold (a delegate answering
    // an invitation marks it as a video call before it accepts).
    void setCurrentCallMediaType(int32_t mediaType);
    std::string currentCallState() override;
    void addDelegate(std::shared_ptr<VRLCallManagerDelegate> delegate) override;
    void removeDelegate(std::shared_ptr<VRLCallManagerDelegate> delegate) override;
    void close() override;

    // ---- media, device and data operations (VRLCallManagerMedia.cpp) -------------------
    void sendAppCommand(const std::vector<char>& bytes) override;
    void sendAppData(const std::vector<char>& bytes) override;
    void sendAppCommand(const std::vector<char>& bytes, long long uid) override;
    void sendAppData(const std::vector<char>& bytes, long long uid) override;
    void requestRecord(VRLRecordType type) override;
    VRLVideoCameraPosition getCameraPosition() override;
    void setCameraPosition(VRLVideoCameraPosition position) override;
    unsigned int getVideoAverageBitrate() override;
    void setVideoAverageBitrate(unsigned int bitrate) override;
    unsigned int getBandwidthUpperLimit() override;
    void setBandwidthUpperLimit(unsigned int limit) override;
    int getVideoFramerate() override;
    void setVideoFramerate(int fps) override;
    VRLCallVideoPreset getVideoPreset() override;
    void setVideoPreset(VRLCallVideoPreset preset) override;
    OXVideoSize getMaxVideoSize() override;
    void SetMaxVideoSize(const OXVideoSize& size) override;
    VideoCodecCategory getVideoCodecCategory() override;
    void setVideoCodecCategory(VideoCodecCategory category) override;
    VideoCodecMode getVideoEnCodecMode() override;
    void setVideoEnCodecMode(VideoCodecMode mode) override;
    VideoCodecMode getVideoDeCodecMode() override;
    void setVideoDeCodecMode(VideoCodecMode mode) override;
    unsigned int getVideoMaxAvergeBitrate() override;
    void setVideoMaxAvergeBitrate(unsigned int bitrate) override;
    int getAudioQuality() override;
    void setAudioQuality(int quality) override;
    int getAudioSampleRate() override;
    void setAudioSampleRate(int rate) override;
    bool isSpeakerOn() override;
    void setSpeaker(bool on) override;
    void setMute(bool muted) override;
    void setSpeakerMute(bool muted) override;
    bool isMuted() override;
    bool isSpeakerMuted() override;
    void setCameraOn(bool on) override;
    bool isCameraOn() override;
    void setDenoiseLevel(int level) override;
    int getDenoiseLevel() override;
    int getMaxAudioMixingNumber() override;
    void setMaxAudioMixingNumber(int count) override;
    std::shared_ptr<OXExternalAudioStream> addExternalAudioStream(int sampleRate, int channels) override;
    void removeExternalAudioStream(int index) override;
    void setAudioPreferredMode(VRLCallAudioPreferredMode mode) override;
    void setVideoPreferredMode(VRLCallVideoPreferredMode mode) override;
    void registerWhiteboard(std::shared_ptr<VRLAbstractWhiteboard> whiteboard, int id) override;
    void unRegisterWhiteboard(std::shared_ptr<VRLAbstractWhiteboard> whiteboard, int id) override;
    void setP2pEnabledRatio(int ratio) override;
    int p2pEnabledRatio() const override;
    OXDefAudioFilterConfig getDefaultAudioFilterConfig() const override;
    void setDefaultAudioFilterConfig(const OXDefAudioFilterConfig& config) override;
    void setAudioAcceptList(const long long* uids, unsigned long count) override;
    void SetVirtualBackgroundAlgorithm(VirtualBackgroundAlgorithm algorithm) override;
    VirtualBackgroundAlgorithm GetVirtualBackgroundAlgorithm() override;
    void SetVirtualBackgroundBackground(const std::string& path) override;
    std::string GetVirtualBackgroundBackground() override;
    std::shared_ptr<VRLNetworkInfo> networkInfo(long long uid) const override;
    VRLVideoOrientation getCameraOrientation() const override;
    void forceSetCameraOrientation(VRLVideoOrientation orientation) override;

    // ---- receivers of the other bases -------------------------------------------------
    void onAudioVolume(int level, long long uid) override;
    void onAudioVolumeOfSelf(int level) override;
    void onRemoteVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                                 std::shared_ptr<VRLVideoFrameContext> context, long long uid) override;
    void onLocalVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                                std::shared_ptr<VRLVideoFrameContext> context) override;
    void onStopAcceptVideo(bool stopped) override;
    void sessionOnEvent(std::shared_ptr<VRLTransportSession> session, VRLDeviceStatusEvent event,
                        long long uid) override;
    void onReceivedSignalPacket(const VRLSignalPacket& packet) override;
    void onDataReceived(shared_const_buffer data, std::shared_ptr<VRLDataFrameContext> context,
                        long long from) override;

    // The engines an application drives beyond the call's own operations
    // (the video engine's views and background notices, the audio engine's
    // filters and flow observers). Empty when the manager's port is not over
    // an engine of the kit (a test's scripted port), and after destory().
    std::shared_ptr<VRLAudioEngine> getAudioEngine() const;
    std::shared_ptr<VRLVideoEngine> getVideoEngine() const;
    // The ports the manager was made with, whatever stands behind them
    // (empty after destory()).
    std::shared_ptr<VRLCallAudioPort> getAudioPort() const;
    std::shared_ptr<VRLCallVideoPort> getVideoPort() const;
    std::shared_ptr<VRLDataEngine> getDataEngine() const;
    std::shared_ptr<VRLDataEngine> getDataEngine() override {
        return static_cast<const VRLCallManager&>(*this).getDataEngine();
    }
    // The transport facade the manager was made with (empty after destory()).
    std::shared_ptr<VRLSdwan> getSdwan() const { return facade(); }
    // Builds the call state machine and the call record; called once by
    // createWithSdwan.
    virtual void setupStateMachine();

    // ---- signal intake: called on the signal manager's receiving thread ------------
    virtual void receiveCallAccept(std::shared_ptr<VRLCallSignal> signal);
    virtual void receiveCallInvite(std::shared_ptr<VRLCallSignal> signal);
    virtual void receiveCallSidCreated(std::shared_ptr<VRLCallSignal> signal);
    virtual void receiveCallRing(std::shared_ptr<VRLCallSignal> signal);
    virtual void receiveCallServerRing(std::shared_ptr<VRLCallSignal> signal);
    virtual void receiveCallReject(std::shared_ptr<VRLCallSignal> signal);
    virtual void receiveCallCancel(std::shared_ptr<VRLCallSignal> signal);
    virtual void receiveCallEnd(std::shared_ptr<VRLCallSignal> signal);
    virtual void receiveCallBusy(std::shared_ptr<VRLCallSignal> signal);
    virtual void receiveCallMemberState(std::shared_ptr<VRLCallSignal> signal);
    virtual void receiveCallStateInfo(std::shared_ptr<VRLCallSignal> signal);
    virtual void receiveCallNewRelays(std::shared_ptr<VRLCallSignal> signal);
    virtual void handleSDKCustomSignal(std::shared_ptr<VRLCustomSignal> signal);

    // The watchdogs' own hang-ups (reason 1105).
    void hangupTimeout();
    void hangupAndCloseSessionTimeout();
    // Fed by the live-push component from its own thread.
    void setLiveDelayTime(int delay) { liveDelayTime.store(delay); }
    int64_t lastTimeReceiveCustomSignal() const;
    // Hands a call signal to the signal manager when it is up; false otherwise.
    bool sendCallSignal(const VRLCallSignal& signal);
    std::vector<int32_t> lostCustomSeqIds();
    // The ids the next state sync would ask for, without counting this look
    // as one of the checks after which an id is given up.
    std::vector<int32_t> getLostCustomSeqIds() const;
    // The call-data uploads of the quality collector, through the facade's
    // REST API for the logged-in account; nothing without them.
    void reportCallDataToServer(bool isStart);
    void reportHistoryCallDataToServer();
    void reportFrameDataToServer();
    // Applies the kit commands the debug configuration keeps; the kit object
    // calls it once it has registered the manager's signal handlers.
    void initSDKCustomSignalConfig();
    std::shared_ptr<VRLCallStatus> lastStatus() const { return std::atomic_load(&lastCallStatus); }

    // ---- observation (tests and diagnostics) ----------------------------------------
    std::shared_ptr<VRLStateMachine> stateMachineForTesting() const;
    // Names of the armed named timers.
    std::vector<std::string> timerNamesForTesting() const;
    // Whether every armed named timer due by `t` has started its task: a
    // test that steps the settable clock waits for this before the next
    // step, since a step taken earlier would move the timer's re-arming.
    bool timersDueByStartedForTesting(vrl::KitClock::time_point t) const;
    bool hasTransportSessionForTesting() const;
    bool isCleanupPendingForTesting() const { return cleanupPending.load(); }
    // The call's peers: the members whose transform commands are taken and
    // whose custom sequence ids are kept.
    std::shared_ptr<const std::unordered_set<long long>> transformCommandPeers() const {
        return std::atomic_load(&transformPeers);
    }
    // Entries held by the duplicate filter (its queue and its set).
    size_t duplicateFilterSizeForTesting();

protected:
    // The in-call supervision steps the named timers run; each one runs on
    // the queue. The call flows give them their checks and signals.
    virtual void callingTimeout();
    virtual void calledTimeout();
    virtual void keepAlivedState();
    virtual void incallTimeout();
    virtual void checkPeerTimeout();
    virtual void callStatusChange();

    // Posts one task per callback to the queue for every live delegate,
    // erasing the dead ones; throws the guard without a queue.
    void notifyDelegates(const std::function<void(VRLCallManagerDelegate&)>& callback);

private:
    friend class VRLCallManagerTestPeer;
    struct NamedTimer;
    using TimerTable = std::unordered_map<std::string, std::shared_ptr<NamedTimer>>;
    using DelegateSet = std::set<std::weak_ptr<VRLCallManagerDelegate>, std::owner_less<>>;

    // The queue, or the guard thrown.
    VRLStrand requireQueue() const;
    void post(std::function<void()> task);
    // Arms (or re-arms) the named timer `name` on the queue.
    void armTimer(const std::string& name, unsigned long long ms, void (VRLCallManager::*step)());
    void withRecord(const std::function<void()>& work);
    // Own uid and session id of the record, read under the firing lock.
    std::pair<long long, long long> recordIds();
    void armTask(const std::string& name, unsigned long long ms, std::function<void()> task);
    // Cancels one timer and drops its task; the count asio cancelled.
    static size_t dropTimer(NamedTimer& entry);
    void cancelAllTimers();
    void startKeepAliveWatchdog(const std::shared_ptr<NamedTimer>& keepAlive);
    void startPrepareDevicesThread(const char* name);
    // Joins the device threads (one running this call is handed to the reaper).
    void joinThreads();
    void waitForTeardown();
    // One turn of destory(): true once the teardown is over, false when it
    // goes on on the queue.
    bool teardownStep();
    void cleanupAfterCall();
    // Tells the process's registry of logins which call session this
    // stack's user is in (the record's; 0 once the call is over).
    void publishCallSession();
    void hangupOnQueue();
    // The end event with the reason `code`; `closeSession` adds the flag.
    void fireEnd(int code, bool closeSession, bool testIdle, const char* what);
    void fireEndLocked(int code, bool closeSession, bool testIdle, const char* what);
    // Posts `fire` of the event built by `make` (the placing operations).
    void placeCall(const char* what, std::function<std::shared_ptr<nlohmann::json>()> make,
                   std::function<void(int)> completion);
    void fireSimple(const std::string& event, const char* what);
    // Whether a signal that only the call's peer (or the service) may send
    // comes from one of them; drops it with a log line otherwise.
    bool fromCallMember(const VRLCallSignal& signal, const char* name);
    // The same for the signals that answer or end a call (accept, reject,
    // cancel, busy, end): in a multiparty call only the service sends them.
    bool fromWhoEndsTheCall(const VRLCallSignal& signal, const char* name);
    // True (and logged) when the signal's session is not the current one.
    bool otherSession(const VRLCallSignal& signal, const char* what);
    bool seenBefore(const std::string& uuid);
    void rememberCustomSignal(const std::string& uuid);
    // Whether a call signal or an application custom signal with this id
    // arrived lately.
    bool receivedLately(const std::string& uuid);
    void onCallSignal(const VRLSignalPacket& packet);
    void dispatchCallSignal(const std::shared_ptr<VRLCallSignal>& signal);
    void onCustomSignal(const VRLSignalPacket& packet);
    void onKitCustomSignal(const VRLSignalPacket& packet);
    // Whether a signal stamped `timestamp` (server ms) with `lifetime`
    // seconds is past its life; lifetime 0 never expires.
    static bool expired(int64_t timestamp, uint32_t lifetime);
    // Whether `timestamp` lies more than `limit` ms from `now` either way.
    static bool skewAbove(int64_t timestamp, int64_t now, int64_t limit);
    // Whether `later` lies more than `limit` (>= 0) ms after `earlier`.
    static bool laterBy(int64_t later, int64_t earlier, int64_t limit);
    int reachability() const;
    int64_t ownUidFromLogin() const;
    std::shared_ptr<VRLTransportSession> session() const;
    std::string stateName() const;
    std::shared_ptr<VRLSdwan> facade() const;

    // ---- state callbacks ----------------------------------------------------------------
    void willEnterIdle();
    void didEnterIdle();
    void didEnterCalling();
    void willExitCalling(const std::shared_ptr<VRLTransition>& t);
    void didEnterCalled();
    void willExitCalled(const std::shared_ptr<VRLTransition>& t);
    void willEnterInCall();
    void willExitInCall();
    void willFireEnd(const std::shared_ptr<VRLTransition>& t);
    // ---- event hooks of the call flows ------------------------------------------------
    void willFireInvite(const std::shared_ptr<VRLTransition>& t);
    void didFireInvite();
    void willFireAccept();
    void willFireReject();
    void willFireCancel();
    void willFireRecvInvite(const std::shared_ptr<VRLTransition>& t);
    void didFireRecvInvite();
    void willFireRecvSidCreated(const std::shared_ptr<VRLTransition>& t);
    void willFireRecvRing(const std::shared_ptr<VRLTransition>& t);
    void willFireRecvAccept(const std::shared_ptr<VRLTransition>& t);
    void didFireRecvAccept();
    void willFireRecvReject(const std::shared_ptr<VRLTransition>& t);
    void willFireRecvCancel();
    void willFireRecvBusy();
    void willFireRecvEnd(const std::shared_ptr<VRLTransition>& t);
    void willFireTimeout(int32_t signalType, bool calling);
    void willFireMemberOperation(const std::shared_ptr<VRLTransition>& t, const char* op);
    void willFireRecvMemberState(const std::shared_ptr<VRLTransition>& t);
    void memberOperation(const char* op, const std::string& event, std::vector<long long> uids, long long sessionId,
                         std::function<void(int)> completion);
    void sendInvitationAfterSid();
    // Sends the one-to-one invitation once the facade holds UDP relays (the
    // call then still calling without relays); one wait armed at a time.
    void inviteWhenRelaysArrive();
    void armResend(const char* name, unsigned long long ms, const char* text,
                   std::shared_ptr<VRLCallSignal> signal, std::shared_ptr<VRLSignalPacket> packet);
    void fillCallDescription();
    // The per-call quality work that runs while the call is in InCall: the
    // CPU and network sampling, the peer-to-peer record and the real-time
    // report begin on entering it; on leaving it they end and the session's
    // traffic figures are handed to the collector.
    void startInCallQuality();
    void stopInCallQuality();
    // The transform commands' sender rule and the custom sequence ids kept
    // follow the call's members.
    void updateTransformPeers();
    void setCallPeers(std::shared_ptr<const std::unordered_set<long long>> peers);
    bool acceptTransformCommandFrom(long long uid) const;
    void installTransformCommandHandler();
    void sendAppFrame(int32_t type, const std::vector<char>& bytes, const long long* uid);
    // Calls fn for every live delegate with the lock held, erasing the dead
    // ones; fn posts the callbacks, it never calls the application itself.
    void forEachLiveDelegate(const std::function<void(const std::shared_ptr<VRLCallManagerDelegate>&)>& fn);
    // Calls the application's delegates directly, on this thread and without
    // the lock, each live one still registered when its turn comes.
    void callLiveDelegates(const std::function<void(VRLCallManagerDelegate&)>& fn);
    // Copies the live delegates (pruning the dead ones afterwards).
    std::vector<std::shared_ptr<VRLCallManagerDelegate>> liveDelegates();

    vrl::RecursiveMutex mutex;
    DelegateSet delegates VRL_GUARDED_BY(mutex);
    std::shared_ptr<VRLSdwan> sdwan;
    std::shared_ptr<VRLCallQuality> callQuality;
    std::shared_ptr<VRLCallInfo> callInfo;
    std::shared_ptr<VRLCallAudioPort> audioEngine;
    std::shared_ptr<VRLCallVideoPort> videoEngine;
    std::shared_ptr<VRLDataEngine> dataEngine;
    std::shared_ptr<VRLCheckCustomSignalLost> customSignalTracker;
    std::atomic<int64_t> lastSignalTime{0};
    std::atomic<bool> recordingAnnounced{false};
    std::shared_ptr<VRLStateMachine> stateMachine;
    std::shared_ptr<VRLStrand> queue;
    std::atomic<bool> cleanupPending{false};
    std::atomic<bool> relayWaitArmed{false};
    std::atomic<int32_t> liveDelayTime{0};
    std::shared_ptr<VRLCallStatus> lastCallStatus;
    std::shared_ptr<const std::unordered_set<long long>> transformPeers;
    mutable VRLRateWindow transformDropLog_{1, kTransformDropLogMs};
    // The duplicate filter: ids of the last kRecentSignalIds call signals.
    std::deque<std::string> recentSignalIds VRL_GUARDED_BY(mutex);
    std::unordered_set<std::string> recentSignalIdSet VRL_GUARDED_BY(mutex);
    // Ids of the last kRecentSignalIds application custom signals received,
    // which the service may list as missed although they arrived.
    std::deque<std::string> recentCustomIds VRL_GUARDED_BY(mutex);
    std::unordered_set<std::string> recentCustomIdSet VRL_GUARDED_BY(mutex);

    mutable vrl::Mutex callMutex_;
    TimerTable timers VRL_GUARDED_BY(callMutex_);
    std::shared_ptr<VRLTransportSession> transportSession VRL_GUARDED_BY(callMutex_);
    VRLTimerPtr watchdogTimer_ VRL_GUARDED_BY(callMutex_);
    // Device preparation threads; joined once finished or at destruction.
    std::vector<VRLThread> threads_ VRL_GUARDED_BY(callMutex_);
    // Opened once destory() is over and no queue turn of it holds the
    // manager any more.
    struct TeardownLatch;
    const std::shared_ptr<TeardownLatch> teardownDone_;
};
