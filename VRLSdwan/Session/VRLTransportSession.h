#pragma once
// The media path of one call. The session owns the call's relay socket and
// metrics, the four send queues (audio, main video, thumbnail, data), one
// receive queue per remote member and medium, a housekeeping timer and the
// UI layout report. Engines hand it frames on their own threads; the relay
// socket hands it messages on its threads; the queues' work, the timer and the
// timed re-sends run on the facade's io_context.
//
// While started, the socket, the UI layout report and every receive queue
// hold the session; close() breaks these cycles, so whoever creates a session
// closes it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Metrix/UILayoutSessionPort.h"
#include "VRLSdwan/Metrix/VRLMetrixDelegate.h"
#include "VRLSdwan/Queue/VRLAudioQueueInDelegate.h"
#include "VRLSdwan/Queue/VRLDataQueueInDelegate.h"
#include "VRLSdwan/Queue/VRLReceiveBudget.h"
#include "VRLSdwan/Queue/VRLVideoQueueInDelegate.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpSocketDelegate.h"
#include "VRLSdwan/Session/VRLRequestBudget.h"
#include "VRLSdwan/Session/VRLSessionSocket.h"
#include "VRLSdwan/Session/VRLTransportSessionDelegates.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLRateWindow.h"

namespace Corbalith {
class RelayAuthHandler;
}
class UdpRelayInfo;
class UILayoutReportTask;
class VRLAudioQueueIn;
class VRLAudioQueueOut;
class VRLDataQueueIn;
class VRLDataQueueOut;
class VRLMetrix;
struct VRLNetworkInfo;
class VRLNetworkState;
class VRLVideoQueueIn;
class VRLVideoQueueOut;

enum VRLTransportSessionType : int32_t { VRLTransportSessionTypeDefault = 0 };

// VRLTransportSession is defined in VRLTransportSession.cpp, VRLTransportSessionQueries.cpp,
// VRLTransportSessionReceive.cpp and VRLTransportSessionSend.cpp.
class VRLTransportSession : public VRLUdpSocketDelegate,
                            public VRLVideoQueueInDelegate,
                            public VRLAudioQueueInDelegate,
                            public VRLDataQueueInDelegate,
                            public VRLMetrixDelegate,
                            public UILayoutSessionPort,
                            public std::enable_shared_from_this<VRLTransportSession> {
public:
    using RelayList = std::vector<std::pair<std::string, std::string>>;
    using ParticipantMap = std::unordered_map<long long, int>;

    // ---- timings ---------------------------------------------------------
    static constexpr size_t kMaxReceiveQueues = 200;
    // Before the participant list, a receive queue that has handed nothing
    // over for this long (since it was made, or since its last frame) is let go.
    static constexpr int64_t kUndeliveredQueueMs = 5000;
    static constexpr uint32_t kRetransmitBytesPerSecond = 256 * 1024;
    // What all requesters together may draw: a few members repairing heavy
    // loss at once.
    static constexpr uint32_t kRetransmitSessionBytesPerSecond = 2 * kRetransmitBytesPerSecond;
    static constexpr int64_t kRetransmitWindowMs = 1000;
    // A requester keeps its part of the retransmitted bytes this long after
    // it last asked (as long as a delivery earns its sender's standing).
    static constexpr int64_t kRetransmitPartKeptMs = VRLReceiveBudget::kEarningWindowMs;
    static constexpr int64_t kIFrameAnswerIntervalMs = 500;
    static constexpr int64_t kFirstTickMs = 500;
    static constexpr int64_t kTickMs = 250;
    static constexpr int64_t kTickLowEndMs = 500;
    static constexpr int64_t kIdleKeepAliveMs = 3000;
    static constexpr int64_t kOpenMicKeepAliveMs = 300;
    static constexpr int kOpenMicMembers = 1;
    static constexpr uint32_t kBackoffCheckMask = 3;  // one tick in four
    static constexpr int64_t kDataWindowFromMs = 2001;
    static constexpr int64_t kDataWindowToMs = 6999;
    static constexpr int64_t kDataBackoffEndMs = 9999;
    static constexpr int64_t kUnicastBackoffEndMs = 4999;
    static constexpr int64_t kBackoffUnitMs = 1000;
    // ---- early copies under uplink loss ------------------------------------
    static constexpr int kCopyLossFrom = 10;
    static constexpr int kCopyLossTo = 69;
    static constexpr double kCopyExceededBelow = 1.1;
    static constexpr int kUnicastCopyMaxPackets = 5;
    static constexpr int kAudioCopyFirstMs = 100;
    static constexpr int kAudioCopySecondMs = 150;
    static constexpr int kDataCopyFirstMs = 150;
    static constexpr int kDataCopySecondMs = 200;
    // ---- requests ----------------------------------------------------------
    static constexpr int kSecondCopyRepairRate = 50;
    static constexpr int kThirdCopyRepairRate = 75;
    static constexpr int kWireOverhead = 28;
    static constexpr uint32_t kMismatchLogOdds = 30;

    // The facade's constructor: makes the relay set, the metrics and the
    // relay socket (which starts registering at once).
    VRLTransportSession(VRLTransportSessionType type, long long sessionId, long long vuid, RelayList relays,
                        std::unique_ptr<Corbalith::RelayAuthHandler>& authHandler, int p2pEnabledRatio,
                        std::shared_ptr<boost::asio::io_context> ioContext,
                        std::shared_ptr<VRLNetworkState> networkState, std::shared_ptr<VRLUIApplication> uiApp,
                        bool encrypt);
    // A session over a given socket and metrics (tests, other transports).
    VRLTransportSession(VRLTransportSessionType type, long long sessionId, long long vuid,
                        std::shared_ptr<VRLMetrix> metrix, std::shared_ptr<VRLSessionSocket> socket,
                        std::shared_ptr<boost::asio::io_context> ioContext, std::shared_ptr<VRLUIApplication> uiApp);
    ~VRLTransportSession() override;

    // ---- lifecycle ---------------------------------------------------------
    void init();
    void close();
    bool isStarted() const { return started_.load(); }

    // ---- delegates and status (written by the engines and call control) ------
    void setAudioDelegate(std::shared_ptr<VRLTransportSessionAudioDelegate> d);
    void setVideoDelegate(std::shared_ptr<VRLTransportSessionVideoDelegate> d);
    void setDataDelegate(std::shared_ptr<VRLTransportSessionDataDelegate> d);
    void setDelegate(std::shared_ptr<VRLTransportSessionDelegate> d);
    std::shared_ptr<VRLTransportSessionAudioDelegate> audioDelegate() const;
    std::shared_ptr<VRLTransportSessionVideoDelegate> videoDelegate() const;
    std::shared_ptr<VRLTransportSessionDataDelegate> dataDelegate() const;
    std::shared_ptr<VRLTransportSessionDelegate> delegate() const;
    void setDecoderCapacity(std::shared_ptr<OXVideoDecoderCapacity> c);

    void setCameraOn(bool on) { cameraOn_ = on; }
    void setInForeground(bool on) { inForeground_ = on; }
    void setInterrupted(bool on) { interrupted_ = on; }
    void setMuted(bool on) { muted_ = on; }
    void setGpuHigh(bool on) { gpuHigh_ = on; }

    // ---- sending (engine threads) -------------------------------------------
    int sendAudioData(shared_const_buffer payload, shared_const_buffer context, short seq);
    void sendVideoData(shared_const_buffer payload, shared_const_buffer context, short seq, bool isKeyFrame,
                       bool isThumb);
    void sendData(shared_const_buffer payload, shared_const_buffer context, short seq);
    void sendData(shared_const_buffer payload, shared_const_buffer context, short seq, long long dest);
    void resend_in_apple(const std::vector<std::shared_ptr<VRLUdpMessage>>& messages, int delayMs,
                         std::shared_ptr<VRLTransportSession> self);
    void checkLastSendData();

    // ---- receiving ---------------------------------------------------------
    void receivedUmsg(const VRLUdpMessage& msg) override;
    void reachabilityChanged() override;
    void didReceiveAudioData(shared_const_buffer payload, shared_const_buffer context, short seq,
                             long long uid) override;
    bool didReceiveVideoData(shared_const_buffer payload, shared_const_buffer context, short seq,
                             long long uid) override;
    void didReceiveData(shared_const_buffer payload, shared_const_buffer context, short seq, long long uid) override;
    void onEvent(VRLDeviceStatusEvent event, long long uid) override;
    void askForIFrameFrom(long long uid, bool isThumb) override;
    void askForNack(const VRLNackPacket& nack, long long uid, bool isThumb) override;
    void askForDataNack(const VRLNackPacket& nack, long long uid, bool unicast) override;
    // The video engine: a key frame of whichever stream the member's queue takes.
    void askForIFrameFrom(long long uid);

    void setActiveParticipants(std::shared_ptr<const ParticipantMap> participants);

    // ---- queries -----------------------------------------------------------
    unsigned int bandwidthUpperLimit() const;
    void setBandwidthUpperLimit(unsigned int limit);
    int suggestedBitrate();
    int suggestedThumbBitrate();
    int suggestedAudioBitrate();
    bool networkReachable() const { return true; }
    float maxPermitBitrateExceeded();
    int maxPermitBitrate();
    int averageLossRateDown();
    int repairRateJump();
    int meRTT();
    int avgRTT();
    int avgRTTDown();
    int bandwidthDown();
    int bandwidthUp();
    long long trafficIn() const;
    long long trafficOut() const;
    int jitterCount();
    int lossRateDown();
    int lossRateUp();
    int repairRate();
    void statisticsTrafficOutBytes(long long& avg, long long& max, long long& total) const;
    void statisticsTrafficInBytes(long long& avg, long long& max, long long& total) const;
    long long totalTrafficP2pInBytes() const;
    long long totalTrafficP2pForwardOutBytes() const;
    void setInitNet(int netClass);
    int uiAsBigViewCount();
    void setSoftBitrateLimit(int limit);
    bool p2pRelayEnabled();
    bool canp2p(long long uid) const;
    std::shared_ptr<UdpRelayInfo> getRelayInfo() const;
    std::vector<int> relayPriority() const;
    int relayPriorityConfidenceLevel() const;
    void changeRelay(const VRLSessionSocket::RelayChange& change);
    void notifyRelayPubChange(const std::string& address, const std::string& pub);
    int localLoss() const;
    int localRtt() const;
    std::shared_ptr<VRLNetworkInfo> networkInfo(long long uid);
    void reportNetworkInfo(int score, int jitterBufferLoss);
    bool isCPUHigh() const;
    bool noReceivedOver3s();
    bool noReceivedWarning() const;
    long long lastReceiveTimestamp() const;
    std::shared_ptr<OXMemberUIOfMeInfo> getMemberUIInfoOf(long long uid);
    void getUILayoutAndReport();
    void reportUIChange();
    void enableTransportEncryption(bool on);

    // ---- the UI layout report's view of the session ------------------------
    long long ownUid() const override { return vuid_; }
    long long sessionId() const override { return sessionId_; }
    bool cameraOn() const override { return cameraOn_.load(); }
    bool appForeground() const override { return inForeground_.load(); }
    bool callInterrupted() const override { return interrupted_.load(); }
    bool micMuted() const override { return muted_.load(); }
    bool gpuOverloaded() const override { return gpuHigh_.load(); }
    std::shared_ptr<OXVideoDecoderCapacity> decoderCapacity() const override;
    std::shared_ptr<const ParticipantMap> activeParticipants() const override;
    std::shared_ptr<VRLUIApplication> uiApplication() const override { return uiApp_; }
    std::shared_ptr<VRLMetrix> metrix() const override { return metrix_; }
    void notifyNotSeenInUI(const long long* uids, size_t count) override;
    void notifySelfDisplayed(bool displayed) override;
    std::vector<long long> receiveQueueUids() const override;
    std::optional<int> receiveQueueMode(long long uid) override;
    void setReceiveQueueMode(long long uid, int mode) override;
    bool streamMismatch() const override { return needVideoStreamRequest_.load(); }
    void clearStreamMismatch() override { needVideoStreamRequest_ = false; }
    void sendStreamRequest(const shared_const_buffer& payload) override;

    // ---- views for tests and the benchmark ---------------------------------
    const std::shared_ptr<VRLSessionSocket>& socket() const { return socket_; }
    size_t receiveQueueCountForTesting() const;

private:
    void armTick(int64_t delayMs);
    void armNextTick(int64_t periodMs);
    void waitForTick() VRL_REQUIRES(timerMutex_);
    void tick();
    void sendKeepAliveIfIdle();
    VRLUdpMessage makeMessage(VRLUdpMessageType type, long long dest, const shared_const_buffer& payload) const;
    void send(VRLUdpMessage& msg);
    void sendRequest(VRLUdpMessage& msg);
    void scheduleCopies(const std::vector<std::shared_ptr<VRLUdpMessage>>& sent, int count, int firstMs,
                        int secondMs);
    bool copyConditionForData();
    void answerVideoNack(const VRLUdpMessage& msg, bool isThumb);
    void answerDataNack(const VRLUdpMessage& msg, bool unicast);
    void handleIFrameRequest(const VRLUdpMessage& msg, bool isThumb);
    void routeMedia(const VRLUdpMessage& msg);
    bool admitted(long long uid) const VRL_REQUIRES(mutex_);
    // Under mutex_: whether uid may get a new queue in a map of `open` queues.
    // Before the participant list arrives anybody is admitted, so unlisted
    // senders share a cap, as the audio engine caps its receive sessions.
    bool mayOpenQueue(long long uid, size_t open) const VRL_REQUIRES(mutex_);
    void logRefusedAudio(long long uid) const;
    // Before the participant list: lets go the receive queues that have
    // handed nothing over for kUndeliveredQueueMs.
    void dropUndeliveredQueues();
    void startPinger();
    void closePinger();

    const VRLTransportSessionType sessionType_;
    const long long sessionId_;
    const long long vuid_;
    // Set by the constructors, then never changed.
    std::shared_ptr<VRLMetrix> metrix_;
    std::shared_ptr<VRLSessionSocket> socket_;
    const std::shared_ptr<boost::asio::io_context> ioContext_;
    const std::shared_ptr<VRLUIApplication> uiApp_;
    std::shared_ptr<vrl::SteadyTimer> timer_ VRL_GUARDED_BY(timerMutex_);
    vrl::Mutex timerMutex_;  // the tick re-arms on a worker thread while close cancels

    std::atomic<bool> started_{false};
    std::atomic<bool> cameraOn_{false};
    std::atomic<bool> inForeground_{true};
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> muted_{false};
    std::atomic<bool> gpuHigh_{false};
    std::atomic<bool> needVideoStreamRequest_{false};

    // Delegates, decoder capacity and the UI layout report.
    mutable vrl::Mutex delegateMutex_;
    std::shared_ptr<VRLTransportSessionAudioDelegate> audioDelegate_ VRL_GUARDED_BY(delegateMutex_);
    std::shared_ptr<VRLTransportSessionVideoDelegate> videoDelegate_ VRL_GUARDED_BY(delegateMutex_);
    std::shared_ptr<VRLTransportSessionDataDelegate> dataDelegate_ VRL_GUARDED_BY(delegateMutex_);
    std::shared_ptr<VRLTransportSessionDelegate> delegate_ VRL_GUARDED_BY(delegateMutex_);
    std::shared_ptr<OXVideoDecoderCapacity> decoderCapacity_ VRL_GUARDED_BY(delegateMutex_);
    std::shared_ptr<UILayoutReportTask> uiLayoutReportTask_ VRL_GUARDED_BY(delegateMutex_);

    // Send queues: made by init, kept until destruction.
    std::shared_ptr<VRLAudioQueueOut> audioQOut_;
    std::shared_ptr<VRLVideoQueueOut> videoQOut_;
    std::shared_ptr<VRLVideoQueueOut> thumbQOut_;
    std::shared_ptr<VRLDataQueueOut> dataQOut_;

    // Receive queues and the active members, under mutex_.
    mutable vrl::RecursiveMutex mutex_;
    std::unordered_map<long long, std::shared_ptr<VRLAudioQueueIn>> audioQIns_ VRL_GUARDED_BY(mutex_);
    std::unordered_map<long long, std::shared_ptr<VRLVideoQueueIn>> videoQIns_ VRL_GUARDED_BY(mutex_);
    std::unordered_map<long long, std::shared_ptr<VRLDataQueueIn>> dataQIns_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<const ParticipantMap> activeParticipants_ VRL_GUARDED_BY(mutex_);
    // What the receive queues together may hold for reassembly and ask of
    // their senders per second (the requests' extra copies included): sender
    // ids cost a relay nothing to invent.
    const std::shared_ptr<VRLReceiveBudget> receiveBudget_ = std::make_shared<VRLReceiveBudget>();

    // Where a requester stands for the retransmission split: once the
    // participant list is set, each listed member has a part of its own and
    // every other id shares one; before it, a requester's part follows the
    // bytes its own queues delivered lately, and those whose queues
    // delivered nothing share one.
    VRLRequestBudget::Standing standingOf(long long requester) const;
    // Whether requester may draw n more retransmitted bytes now.
    bool retransmitAllowed(long long requester, const VRLRequestBudget::Standing& standing, size_t n);
    // Whether a key-frame request of requester for the stream goes through now.
    bool iframeRequestAllowed(long long requester, bool isThumb);
    // Whether requests from this id are answered at all: once the participant
    // list is set, only its members' are.
    bool requesterAdmitted(long long requester) const;
    // What members may draw from this member by request: retransmitted bytes
    // per requester and for all of them together, and key frames of each
    // stream as often as this member asks others.
    VRLRequestBudget requestBudget_{{kRetransmitBytesPerSecond, kRetransmitSessionBytesPerSecond,
                                     kRetransmitWindowMs, kIFrameAnswerIntervalMs, kMaxReceiveQueues,
                                     kRetransmitPartKeptMs}};

    // The data back-off, under lastDataMutex_.
    mutable vrl::Mutex lastDataMutex_;
    std::shared_ptr<VRLUdpMessage> lastDataUmsg_ VRL_GUARDED_BY(lastDataMutex_);
    int64_t lastDataSendTime_ VRL_GUARDED_BY(lastDataMutex_) = 0;
    int lastDataResendTimes_ VRL_GUARDED_BY(lastDataMutex_) = 0;
    std::shared_ptr<VRLUdpMessage> lastUnicastDataUmsg_ VRL_GUARDED_BY(lastDataMutex_);
    int64_t lastUnicastDataSendTime_ VRL_GUARDED_BY(lastDataMutex_) = 0;
    int lastUnicastDataResendTimes_ VRL_GUARDED_BY(lastDataMutex_) = 0;
};
