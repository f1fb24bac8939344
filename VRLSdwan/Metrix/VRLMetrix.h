#pragma once
// The network measurements and decisions of one call: the relay socket shows
// it every stream message, the audio queues carry its items to the other
// members, and the session asks it for bitrates, repair rate, relay
// priorities and bandwidth figures.

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

#include "VRLSdwan/Metrix/MetrixBitrateStages.h"
#include "VRLSdwan/Fec/VRLNackPacket.h"
#include "VRLSdwan/Metrix/MetrixDeviceFacts.h"
#include "VRLSdwan/Metrix/MetrixRelaySet.h"
#include "VRLSdwan/Metrix/MetrixUdpMessageFacts.h"
#include "VRLSdwan/Metrix/VRLMetrixDelegate.h"
#include "VRLSdwan/Metrix/VRLMetrixMember.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/ThreadAnnotations.h"

// Downlink or uplink loss of one 200-kbit/s band of traffic.
struct VRLBandStatStruct_t {
    int32_t lossRate = 0;  // percent, running mean
    int32_t count = 0;     // samples, 0..10
    int64_t time = 0;      // server-aligned ms of the last change
};

// One received stream message.
struct VRLReceivedUmsgRecord {
    bool matched = false;
    uint8_t tid = 0;
    uint16_t tseq = 0;
    uint16_t size = 0;
    int64_t arrival = 0;
    int64_t from = 0;
    uint16_t sentTime = 0;
};

namespace vrl {
namespace metrix {
struct ReceivedScan;
struct LossFigures;
}  // namespace metrix
}  // namespace vrl

// VRLMetrix is defined in VRLMetrix.cpp, VRLMetrixDecisions.cpp, VRLMetrixDeviceLoad.cpp, VRLMetrixHitchhike.cpp,
// VRLMetrixReceived.cpp, VRLMetrixRelayPriority.cpp and VRLMetrixStreamChoice.cpp.
class VRLMetrix : public std::enable_shared_from_this<VRLMetrix> {
public:
    static constexpr int kPaths = 16;
    static constexpr int kBands = 100;
    static constexpr int kRecords = 1000;
    static constexpr int kSendSlots = 10;
    using ParticipantMap = std::unordered_map<long long, int>;
    using Weights = std::array<int, kPaths>;

    static std::shared_ptr<VRLMetrix> initWithRelayList(std::shared_ptr<const MetrixRelaySet> relays, long long myUid,
                                                        long long sessionId);
    virtual ~VRLMetrix();

    // ---- reports into the metrics ---------------------------------------
    void setDelegate(std::weak_ptr<VRLMetrixDelegate> d);
    void processSendUmsg(const MetrixUdpMessageFacts& message);
    void processReceivedUmsg(const MetrixUdpMessageFacts& message);
    void reportDataUILayout(std::shared_ptr<VRLMetrixDataUILayout> layout);
    void reportAskForNack(const VRLNackPacket& packet, long long uid);
    void reportReceivedNack(const VRLNackPacket& packet, long long uid, int bytes);
    void reportNetworkInfo(int score, int jitterBufferLoss);
    void setActiveParticipants(std::shared_ptr<const ParticipantMap> map);
    void reachabilityChanged();
    void setInitNet(int netClass);
    // Queues an item for the in-band exchange by the queue rules (the
    // producers above use it; tests use it to fill the queue).
    void enqueueItemForTesting(std::shared_ptr<VRLMetrixData> item);
    shared_const_buffer getHitchhikeDataOfLength(int length);
    void putHitchhikeData(const shared_const_buffer& data, long long uid);

    // ---- questions -----------------------------------------------------
    int suggestedBitrate();
    int suggestedThumbBitrate() const { return thumbBitrate_.load(); }
    int suggestedAudioBitrate() const { return audioBitrate_.load(); }
    int maxPermitBitrate() const { return maxPermitBitrate_.load(); }
    float maxPermitBitrateExceeded();
    int suggestedRepairRate();
    int repairRateJump() const { return repairRateJump_.load(); }
    int getAverageLossRateDown() const { return averageLossDown_.load(); }
    int meRTT();
    int avgRTT();
    int bandwidthDown();
    int bandwidthUp();
    int jitterCount();
    int lossRateDown();
    int lossRateUp();
    int trafficIn();
    int trafficOut();
    int bytesSendLastSecond();
    bool highCPULoad() const { return highCPULoad_.load(); }
    bool noReceivedWarning() const { return noReceivedWarning_.load(); }
    bool noReceivedOver3s();
    long long lastReceiveTimestamp() const { return lastReceiveTimestamp_.load(); }
    // Moves lastReceiveTimestamp forward (never back), as the relay socket
    // does after a restart; safe against the receive strand writing it too.
    void moveLastReceiveTimestampForward(long long ts);
    std::shared_ptr<VRLNetworkInfo> networkInfo(long long uid);
    std::shared_ptr<VRLMetrixMember> getMemberMetrixOf(long long uid);
    int uiAsBigViewCount();
    // Weights per path; empty without an own record.
    std::optional<Weights> suggestedRelayPriority();
    std::vector<int> relayPriority() const;
    int relayPriorityConfidenceLevel() const { return relayPriorityConfidence_.load(); }
    float leastSquareMethodOf(const VRLBandStatStruct_t* stat, int from, int to) const;
    int findPolicyBandwidthLimit(VRLBandStatStruct_t* stat);

    // ---- stream choice ---------------------------------------------------
    int selectStreamByBandwidthAndVideoSize(const VRLMetrixDataUILayout& layout, long long viewerUid, int& bandwidth,
                                            std::shared_ptr<OXMemberUIOfMeInfo>& info, long long targetUid,
                                            int participants);
    void refreshUiAsBigViewFactor();
    int minBandwidthOfNormalParticipant();

    // ---- device load and log -------------------------------------------
    void checkDeviceLoad();
    void printLog(bool withMembers);

    // ---- the periodic computation (runs on the SerialQ strand) -----------
    void computeMetrix(long long now);
    // Records one received message and runs the computation when due, as the
    // SerialQ task does, but on the calling thread.
    void recordReceivedForTesting(const MetrixUdpMessageFacts& message, long long now);
    // Reads the uplink reports relays appended to a received message; runs
    // on the caller's thread as part of processReceivedUmsg.
    void readUplinkReports(const MetrixUdpMessageFacts& message);

    // ---- fields the session reads or writes directly -------------------
    std::atomic<int> bandwidthUpperLimit{kDefaultUpperLimit};
    std::atomic<int> softBitrateLimit{0};
    std::atomic<bool> lowDownlinkFlag{false};
    std::atomic<int> recentLossUp{0};
    std::atomic<int> avgRTTDown{-1};
    std::atomic<int> micOpenCount{0};

    // Read-only views for tests and logs.
    int bandwidthReduction() const { return bandwidthReduction_.load(); }
    int totalBitrate() const { return totalBitrate_.load(); }
    int reportedBandwidthDown() const { return reportedBandwidthDown_.load(); }
    int policyLimitDown() const { return policyLimitDown_.load(); }
    std::vector<std::shared_ptr<VRLMetrixData>> pendingItemsSnapshotForTesting();
    // Puts the decisions into a given state, as after earlier decisions; for
    // tests of single decision steps.
    void setDecisionStateForTesting(int maxPermit, int repairRate, int totalBitrate);
    std::string relayPriorityText();
    long long myUid() const { return myUid_; }

    static constexpr int kDefaultUpperLimit = 10000;

private:
    VRLMetrix(std::shared_ptr<const MetrixRelaySet> relays, long long myUid, long long sessionId);

    using EventList = std::vector<std::pair<long long, VRLDeviceStatusEvent>>;
    void raise(const EventList& events);
    std::shared_ptr<VRLMetrixDelegate> delegateLocked() const;
    std::weak_ptr<VRLMetrixDelegate> delegateWeak() const;
    int serverRelayCount() const { return relays_ ? relays_->serverRelayCount() : 0; }
    size_t participantCount() const VRL_REQUIRES(mutex_);

    // Item queue.
    void queueItem(std::shared_ptr<VRLMetrixData> item) VRL_REQUIRES(mutex_);
    void removeOthersOfType(int type) VRL_REQUIRES(mutex_);

    // The SerialQ task of processReceivedUmsg (asserts it runs there).
    void recordReceivedOnSerialQ(const MetrixUdpMessageFacts& message, long long now);
    void recordAndCompute(const MetrixUdpMessageFacts& message, long long now);

    // Received statistics: the steps that read or write this object's state;
    // the others are in MetrixReceivedStages.h.
    void updateBand(VRLBandStatStruct_t& band, int loss) VRL_REQUIRES(mutex_);
    std::shared_ptr<VRLMetrixDataDown> downlinkReport(const vrl::metrix::ReceivedScan& scan, int64_t span,
                                                      VRLMetrixMember& own);
    // The smoothed downlink under the policy and upper limits.
    int64_t limitedDownlink(int64_t smoothed, VRLMetrixMember& own);
    void logAbnormalLoss(const vrl::metrix::ReceivedScan& scan, const VRLMetrixDataDown& down,
                         const vrl::metrix::LossFigures& loss, int n);
    void reportRelayPerformance(const vrl::metrix::ReceivedScan& scan, int n, VRLMetrixMember& own);
    void updateUpBand(VRLMetrixMember& own);
    void reportRtt(int maxTid, VRLMetrixMember& own);
    void carryRecentRecords(int n);

    // Bitrate decision: the stages that read or write this object's state;
    // the others are in MetrixBitrateStages.h.
    struct Survey {
        vrl::metrix::ParticipantSurvey found;
        // 0 when this decision writes its detail log lines.
        int logSlot = 0;
    };
    struct TotalStep {
        int target = 0;  // after the rise cap
        int total = 0;
    };
    int runBitrateDecision(int64_t now, EventList& events) VRL_REQUIRES(mutex_);
    // Smoothed uplink budget (kbit/s) under the upper limit.
    int uplinkBudget(VRLMetrixMember& own) VRL_REQUIRES(mutex_);
    Survey surveyParticipants(EventList& events) VRL_REQUIRES(mutex_);
    // The steps of surveyParticipants; the tally holds what only its log
    // line reports.
    struct SurveyTally {
        long long firstMicOpenUser = 0, minMainUid = 0, minThumbUid = 0;
        int interruptedCnt = 0, nobdownCnt = 0, notForegroundCnt = 0;
    };
    static int unmeasuredShare(int bd, int n, int realUsers);
    static void countUnmeasured(long long u, int share, int n, Survey& out, SurveyTally& tally);
    void surveyMemberWithLayout(long long u, VRLMetrixMember& m, const VRLMetrixDataUILayout& L, int n,
                                EventList& events, Survey& out, SurveyTally& tally) VRL_REQUIRES(mutex_);
    void surveyMemberWithoutLayout(long long u, VRLMetrixMember* m, int n, Survey& out, SurveyTally& tally)
        VRL_REQUIRES(mutex_);
    // The target after a silence of the received traffic.
    int targetAfterSilence(int target, int micOpen, int micShares,
                           const std::shared_ptr<VRLMetrixDataUILayout>& ownLayout);
    // Stores and returns the next total budget.
    TotalStep nextTotalBitrate(int target, bool limitedByUp, int64_t now, int bupLimited) VRL_REQUIRES(mutex_);
    void logMetricsByRate(int totalBefore, int n, int logSlot);

    std::shared_ptr<const MetrixRelaySet> relays_;
    const long long myUid_;
    const long long sessionId_;
    std::shared_ptr<MetrixDeviceFacts> device_;
    // Set at construction, never replaced; the record has its own lock.
    std::shared_ptr<VRLMetrixMember> myMember_;

    mutable vrl::RecursiveMutex mutex_;
    std::weak_ptr<VRLMetrixDelegate> delegate_ VRL_GUARDED_BY(mutex_);

    // Sent bytes per 100-ms slot (under mutex_).
    std::array<int32_t, kSendSlots> sendSlots_ VRL_GUARDED_BY(mutex_){};
    int sendSlotIndex_ VRL_GUARDED_BY(mutex_) = 0;
    int sendSlotBytes_ VRL_GUARDED_BY(mutex_) = 0;

    // Received ring (SerialQ only).
    std::array<VRLReceivedUmsgRecord, kRecords> records_{};
    int recordCount_ = 0;
    int64_t lastComputeTime_ = 0;
    std::atomic<long long> lastReceiveTimestamp_{0};
    std::atomic<int> lastReceiveTime16_{0};

    // Under mutex_.
    std::vector<std::shared_ptr<VRLMetrixData>> pendingItems_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLMetrixDataDown> lastSentDown_ VRL_GUARDED_BY(mutex_);
    std::map<long long, std::shared_ptr<VRLMetrixMember>> members_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<const ParticipantMap> activeParticipants_ VRL_GUARDED_BY(mutex_);
    int64_t lastChangeTime_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t lastRepairRateTime_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t lastBitrateTime_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t lastRelayPriorityTime_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t lastAvgRTTTime_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t lastNetworkInfoTime_ VRL_GUARDED_BY(mutex_) = 0;
    int lastNetworkScore_ VRL_GUARDED_BY(mutex_) = -1;
    std::array<VRLBandStatStruct_t, kBands> downBandStat_ VRL_GUARDED_BY(mutex_){};
    std::array<VRLBandStatStruct_t, kBands> upBandStat_ VRL_GUARDED_BY(mutex_){};
    Weights relayPriorityWeights_ VRL_GUARDED_BY(mutex_){};
    std::string relayPriorityText_ VRL_GUARDED_BY(mutex_);
    int printLogCounter_ VRL_GUARDED_BY(mutex_) = 0;
    int meAvgRTT_ VRL_GUARDED_BY(mutex_) = 0;
    int cachedAvgRTT_ VRL_GUARDED_BY(mutex_) = 0;

    std::atomic<int> repairRate_{20};
    std::atomic<int> repairRateJump_{0};
    std::atomic<int> totalBitrate_{800};
    std::atomic<int> mainBitrate_{700};
    std::atomic<int> thumbBitrate_{40};
    std::atomic<int> audioBitrate_{40};
    std::atomic<int> maxPermitBitrate_{1000};
    std::atomic<int> relayPriorityConfidence_{0};
    std::atomic<int> reportedBandwidthDown_{800};
    std::atomic<int> smoothedBandwidthUp_{800};
    std::atomic<int> initialBandwidth_{800};
    std::atomic<int> averageLossDown_{0};
    std::atomic<int> policyLimitUp_{0};
    std::atomic<int> policyLimitDown_{0};
    std::atomic<bool> noReceivedWarning_{false};

    // Device-load state (SharedQ; bandwidthReduction_ written under mutex_).
    int cpuUsage_ = 0;
    std::atomic<int> memoryMB_{0};
    int cpuCheckCount_ = 0;
    int overloadCount_ = 0;
    int lowloadCount_ = 0;
    std::atomic<int> bandwidthReduction_{0};
    std::atomic<bool> highCPULoad_{false};
};
