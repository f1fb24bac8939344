#pragma once
// The per-call quality collector.
//
// The call manager creates one (always through a shared pointer), keeps it
// for its whole life and reuses it for every call: it hands it to the audio
// and video engines, which feed it from their own threads, fills it from its
// queue while a call runs, has it post the call-data report at the start and
// at the end of the call, and has it clear itself after the end report.
// Between calls the collector keeps its queue, its data directory, its
// unsent reports, its frame-data list and its real-time report.
//
// Report building, uploads, CPU sampling, deferred window starts and
// clearing run on the collector's own strand of VRLDispatch::sharedInst().
// Feeders may be called from any thread. Every feeder that names a uid
// ignores a uid without a record and changes nothing in an invalid record.
// Times are wall-clock ms (KitClock::wallMs) unless stated otherwise.

#include <atomic>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "VRLKit/CallQuality/CorP2PInfo.h"
#include "VRLKit/CallQuality/VRLCallDescription.h"
#include "VRLKit/CallQuality/VRLCallQualityRecords.h"
#include "VRLKit/CallQuality/VRLPublicIndicator.h"
#include "VRLKit/CallQuality/VRLQXLACaton.h"
#include "VRLKit/CallQuality/VRLQXLARTT.h"
#include "VRLKit/CallQuality/VRLRealTimeReport.h"
#include "VRLSdwan/Utils/VRLAccount.h"
#include "VRLSdwan/Utils/OXMetrixItemHistoryAccumulator.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VideoCodecCategory.h"

class VRLDeviceInfo;
class VRLHttpApi;

// VRLCallQuality is defined in VRLCallQuality.cpp, VRLCallQualityFrameData.cpp, VRLCallQualityMembers.cpp,
// VRLCallQualityReport.cpp and VRLCallQualityUpload.cpp.
class VRLCallQuality : public std::enable_shared_from_this<VRLCallQuality> {
public:
    // Bounds of what is kept for unsent reports.
    struct PendingLimits {
        // End reports kept in memory; the oldest goes first.
        size_t maxPendingReports = 16;
        // Largest call-data file written; a larger report is only posted.
        size_t maxFileBytes = 4 * 1024 * 1024;
        // Frame-data documents kept; the oldest goes first.
        size_t maxFrameDocuments = 64;
    };

    VRLCallQuality();
    ~VRLCallQuality();
    VRLCallQuality(const VRLCallQuality&) = delete;
    VRLCallQuality& operator=(const VRLCallQuality&) = delete;

    // ---- description (call manager) -----------------------------------------
    void setToCallDescript(const std::string& appId, const std::string& countryCode, int64_t uid,
                           int64_t triggerUid, int32_t reachabilityStatus, int32_t mediaType, int32_t subType);
    void setToCallDescript(VideoCodecCategory category, const std::vector<std::string>& relays);
    void setSidToCallDescript(int64_t sid);
    void setUuid(const std::string& uuid);
    void setDenoiseLevel(int32_t level);
    void setEndTimeToCallDescript();

    // ---- call-level figures (call manager) ----------------------------------
    void setBeginTimeToJoinSessionIndicators(int64_t timeMs);
    void setCostTimeToJoinSessionIndicators(int64_t timeMs);
    void setTrafficIndicator(int64_t inAverage, int64_t inMax, int64_t inTotal, int64_t outAverage, int64_t outMax,
                             int64_t outTotal);
    void setP2pTrafficToCoreIndicators(int64_t inTotal, int64_t forwardOutTotal);
    void setLocalNetIndicator(int32_t outBandwidth, int32_t inBandwidth, int32_t outRtt, int32_t inRtt,
                              int32_t outLoss, int32_t inLoss);
    void reportNetQuality(int32_t quality);
    void startCpuAndNetworkQuality();
    void stopCpuAndNetworkQuality();
    void clearCpuAndNetworkData();

    // ---- local output figures (engines) -------------------------------------
    void setLocalAudioOutput(const VRLPublicIndicator& bitrate);
    void setLocalVideoOutput(const VRLPublicIndicator& frameRate, const VRLPublicIndicator& bitrate, bool thumbnail);
    void setEncodeCostDuration(const VRLPublicIndicator& cost, bool thumbnail);
    void setLocalVideoResolution(int32_t width, int32_t height, bool thumbnail);

    // ---- participants and windows (call manager) ----------------------------
    void reportActiveParticipants(std::shared_ptr<const std::unordered_map<int64_t, int32_t>> members,
                                  int64_t localUid);
    void startTime(int64_t nowMs, int64_t uid);
    void setAudioCatonParamValid(const std::vector<int64_t>& uids);
    void setVideoCatonParamValid(const std::vector<int64_t>& uids);
    void setImportantInsParamValid(const std::vector<int64_t>& uids);
    void setDetailInsParamValid(const std::vector<int64_t>& uids, int64_t serverNowMs);
    void setAudioCatonParamInvalid(const std::vector<int64_t>& uids);
    void setVideoCatonParamInvalid(const std::vector<int64_t>& uids);
    void setImportantInsParamInvalid(const std::vector<int64_t>& uids);
    void setDetailInsParamInvalid(const std::vector<int64_t>& uids);

    // ---- per-member feeders (audio engine) ----------------------------------
    void reportAudioCatonDuration(int64_t uid, int64_t ms, VRLAudioCatonFrameType type);
    void reportAudioValidFrame(int64_t uid);
    void reportAudioVolume(int64_t uid, int32_t level);
    void reportAudioSessionDuration(int64_t uid, int64_t ms);
    void reportAudioSessionEndTime();
    void setJitterLength(int32_t length, int64_t uid);
    void setJitterButterRate(int32_t rate, int64_t uid);
    void setAudioOutput(int64_t uid, const VRLPublicIndicator& bitrate);

    // ---- per-member feeders (video engine) ----------------------------------
    void reportVideoCatonDuration(int64_t uid, int64_t ms);
    void reportVideoSessionEndTime(int64_t endMs, int64_t uid);
    void reportIFrame(int64_t uid);
    void setDecodeCostDuration(const VRLPublicIndicator& cost, int64_t uid);
    void setVideoOutput(int64_t uid, const VRLPublicIndicator& frameRate, const VRLPublicIndicator& bitrate);
    void setVideoResolution(int64_t uid, int32_t width, int32_t height);
    void setSkipFrameData(int32_t skipped, int32_t total, int64_t uid);

    // ---- call-data report -----------------------------------------------------
    void calCallData();
    void reportCalDesData(nlohmann::json& doc, bool isStart);
    void reportCalCoreData(nlohmann::json& doc);
    void reportCalImpData(nlohmann::json& doc);
    void reportCalDetailData(nlohmann::json& doc);
    static void reportMinMaxAvgMedData(nlohmann::json& object, const VRLPublicIndicator& indicator);
    static void reportMinMaxAvgData(nlohmann::json& array, const VRLSubNetworkIndicator& indicator);
    void reportCpuGreater80(nlohmann::json& object, int64_t secondsOver80);
    // The cross-member history (under the figures lock, which they take).
    void addHistoryData(double min, double max, double median, double average) VRL_EXCLUDES(figuresLock_);
    void clearHistoryData() VRL_EXCLUDES(figuresLock_);
    void calHistoryData(VRLMinMaxAvgMedIndicator& group) VRL_EXCLUDES(figuresLock_);

    // ---- upload -----------------------------------------------------------------
    void reportCallDataToServer(std::shared_ptr<VRLHttpApi> api, const VRLAccount& account, bool isStart);
    void reportHistoryCallDataToServer(std::shared_ptr<VRLHttpApi> api, const VRLAccount& account);
    void clearCallData();

    // ---- frame data -------------------------------------------------------------
    void reportAudioSeqs(int64_t uid, const std::string& log);
    void reportVideoSeqs(int64_t uid, const std::string& log);
    void reportFrameDataToServer(std::shared_ptr<VRLHttpApi> api, const VRLAccount& account);
    void clearFrameData();

    // ---- settings and state ---------------------------------------------------
    // The transport facade's data directory, used as given ("dir/" + name).
    void setDataDirectory(const std::string& dir);
    std::string dataDirectory() const;
    void setPendingLimitsForTesting(const PendingLimits& limits);
    // Where device texts and CPU readings come from (VRLDeviceInfo::sharedInst()
    // unless a test installs its own, which must outlive the collector).
    void setDeviceInfoForTesting(VRLDeviceInfo& info);
    // Path of the call-data file of local user `uid`.
    std::string callDataPath(int64_t uid) const;

    // Copies for the real-time report, the call manager and tests.
    VRLCallDescription description() const;
    int64_t sessionId() const;
    std::string uuid() const;
    std::string uidText() const;
    bool joinSuccess() const;
    int32_t joinCost() const;
    int64_t reportTime() const;
    std::map<std::string, nlohmann::json> pendingReports() const;
    std::vector<nlohmann::json> frameDataDocumentsForTesting() const;
    std::vector<int64_t> activeMembersForTesting() const;
    std::map<int64_t, int64_t> windowStartsForTesting() const;
    bool audioCatonParam(int64_t uid, VRLCatonParam& out) const;
    bool videoCatonParam(int64_t uid, VRLCatonParam& out) const;
    bool importantParam(int64_t uid, VRLOtherImportantIndicators& out) const;
    bool detailParamForTesting(int64_t uid, VRLNetworkDetailParam& out) const;
    VRLNetworkImportantIndicators importantBlock() const;
    std::vector<VRLSubNetworkIndicator> networkQualitySeriesForTesting() const;
    VRLPublicIndicator networkQuality() const;
    std::shared_ptr<CorP2PInfo> p2pInfo() const;

    // Resolves once every task posted to the queue before it has run.
    std::future<void> whenQueueIdle();
    // True while a task the collector posted (a report to sign and hand on,
    // figures to add) has not run yet. Its own timers do not count.
    bool holdsQueuedTasks() const;

    // The minute models and the real-time report: their owners call them
    // directly.
    VRLQXLARTT rttModel;
    VRLQXLACaton audioCatonModel;
    VRLQXLACaton videoCatonModel;
    std::shared_ptr<VRLRealTimeReport> realTimeReport;

private:
    // A frame-data document and the serial that tells it apart from later
    // documents of the same session.
    struct FrameDocument {
        uint64_t serial = 0;
        nlohmann::json doc;
    };
    // What one post carried of each document: its serial and how many audio
    // and video entries it had then.
    struct SentFrameCount {
        uint64_t serial = 0;
        size_t audio = 0;
        size_t video = 0;
    };
    using SentFrameData = std::vector<SentFrameCount>;

    void post(std::function<void(VRLCallQuality&)> task);
    VRLTimerPtr schedule(std::function<void(VRLCallQuality&)> task, uint64_t ms);
    void cpuUsageDataTimer(uint64_t generation);
    void startFirstWindows(int32_t window, int64_t uid);
    void runReportTask(const std::shared_ptr<VRLHttpApi>& api, const VRLAccount& account, bool isStart);
    void runHistoryTask(const std::shared_ptr<VRLHttpApi>& api, const VRLAccount& account);
    void repostPending(const std::shared_ptr<VRLHttpApi>& api, const VRLAccount& account);
    void keepPending(const std::string& uuid, const nlohmann::json& body);
    void dropPending(const std::string& uuid);
    void runClearTask();
    void addFrameEntry(bool audio, int64_t uid, const std::string& log);
    void postFrameData(const std::shared_ptr<VRLHttpApi>& api, const VRLAccount& account);
    void clearSentFrameData(const std::shared_ptr<SentFrameData>& sent);
    void fillCatonRates(bool audio);
    void resetFigures();

    // Stall records (audio, video), the important block and the detail
    // records each have their own lock; only the clear task holds more than
    // one (participants, important, detail, audio, video, figures in that
    // order).
    mutable vrl::Mutex audioLock_;
    mutable vrl::Mutex videoLock_;
    std::map<int64_t, VRLCatonParam> audioRecords_ VRL_GUARDED_BY(audioLock_);
    std::map<int64_t, VRLCatonParam> videoRecords_ VRL_GUARDED_BY(videoLock_);

    // Guards the description and the call-level figures below it.
    mutable vrl::Mutex figuresLock_;
    VRLCallDescription description_ VRL_GUARDED_BY(figuresLock_);
    int64_t joinBegin_ VRL_GUARDED_BY(figuresLock_) = 0;
    int32_t joinCost_ VRL_GUARDED_BY(figuresLock_) = 0;
    bool joinSuccess_ VRL_GUARDED_BY(figuresLock_) = false;
    std::map<int64_t, VRLFirstVideoEntry> firstVideo_ VRL_GUARDED_BY(figuresLock_);
    int32_t firstVideoCost_ VRL_GUARDED_BY(figuresLock_) = 0;
    int32_t firstVideoRequests_ VRL_GUARDED_BY(figuresLock_) = 0;
    int32_t firstVideoSuccesses_ VRL_GUARDED_BY(figuresLock_) = 0;
    VRLPublicIndicator audioStallRate_ VRL_GUARDED_BY(figuresLock_);
    VRLPublicIndicator videoStallRate_ VRL_GUARDED_BY(figuresLock_);
    int64_t inAverage_ VRL_GUARDED_BY(figuresLock_) = -1;
    int64_t inTotal_ VRL_GUARDED_BY(figuresLock_) = -1;
    int64_t inMax_ VRL_GUARDED_BY(figuresLock_) = -1;
    bool inUnset_ VRL_GUARDED_BY(figuresLock_) = true;
    int64_t outAverage_ VRL_GUARDED_BY(figuresLock_) = -1;
    int64_t outTotal_ VRL_GUARDED_BY(figuresLock_) = -1;
    int64_t outMax_ VRL_GUARDED_BY(figuresLock_) = -1;
    bool outUnset_ VRL_GUARDED_BY(figuresLock_) = true;
    int64_t p2pInTotal_ VRL_GUARDED_BY(figuresLock_) = 0;
    int64_t p2pForwardOutTotal_ VRL_GUARDED_BY(figuresLock_) = 0;
    std::vector<VRLSubNetworkIndicator> netQualitySeries_ VRL_GUARDED_BY(figuresLock_);
    VRLPublicIndicator netQuality_ VRL_GUARDED_BY(figuresLock_);
    int64_t frameSessionId_ VRL_GUARDED_BY(figuresLock_) = 0;
    int64_t reportTime_ VRL_GUARDED_BY(figuresLock_) = 0;
    int64_t secondsOver80_ VRL_GUARDED_BY(figuresLock_) = 0;
    std::atomic<bool> cpuStopped_{false};
    // Each start begins a new chain of CPU samples; older chains end.
    std::atomic<uint64_t> cpuGeneration_{0};
    // The chain's next sample, cancelled by the stop so that no timer of a
    // finished call is left waiting.
    VRLTimerPtr cpuTimer_ VRL_GUARDED_BY(figuresLock_);
    OXMetrixItemHistoryAccumulator audioStallRates_ VRL_GUARDED_BY(figuresLock_) {false, false};
    OXMetrixItemHistoryAccumulator videoStallRates_ VRL_GUARDED_BY(figuresLock_) {false, false};
    OXMetrixItemHistoryAccumulator historyMin_ VRL_GUARDED_BY(figuresLock_) {false, false};
    OXMetrixItemHistoryAccumulator historyMax_ VRL_GUARDED_BY(figuresLock_) {false, false};
    OXMetrixItemHistoryAccumulator historyAvg_ VRL_GUARDED_BY(figuresLock_) {false, false};
    OXMetrixItemHistoryAccumulator historyMedian_ VRL_GUARDED_BY(figuresLock_) {false, false};
    OXMetrixItemHistoryAccumulator netQualityWindowAcc_ VRL_GUARDED_BY(figuresLock_) {false, false};
    OXMetrixItemHistoryAccumulator netQualityAcc_ VRL_GUARDED_BY(figuresLock_) {false, false};

    // Guards the important block, its per-member map and the local network
    // and CPU accumulators.
    mutable vrl::Mutex importantLock_;
    VRLNetworkImportantIndicators important_ VRL_GUARDED_BY(importantLock_);
    OXMetrixItemHistoryAccumulator outBandwidthAcc_ VRL_GUARDED_BY(importantLock_) {false, false};
    OXMetrixItemHistoryAccumulator inBandwidthAcc_ VRL_GUARDED_BY(importantLock_) {false, false};
    OXMetrixItemHistoryAccumulator outRttAcc_ VRL_GUARDED_BY(importantLock_) {false, false};
    OXMetrixItemHistoryAccumulator inRttAcc_ VRL_GUARDED_BY(importantLock_) {false, false};
    OXMetrixItemHistoryAccumulator outLossAcc_ VRL_GUARDED_BY(importantLock_) {false, false};
    OXMetrixItemHistoryAccumulator inLossAcc_ VRL_GUARDED_BY(importantLock_) {false, false};
    OXMetrixItemHistoryAccumulator totalCpuAcc_ VRL_GUARDED_BY(importantLock_) {false, false};
    OXMetrixItemHistoryAccumulator selfCpuAcc_ VRL_GUARDED_BY(importantLock_) {false, false};

    mutable vrl::Mutex detailLock_;
    std::map<int64_t, VRLNetworkDetailParam> details_ VRL_GUARDED_BY(detailLock_);

    mutable vrl::RecursiveMutex participantLock_;
    std::vector<int64_t> activeMembers_ VRL_GUARDED_BY(participantLock_);
    std::map<int64_t, int64_t> windowStarts_ VRL_GUARDED_BY(participantLock_);

    // Written only on the queue; the lock lets other threads read a copy.
    mutable vrl::Mutex frameLock_;
    std::list<FrameDocument> frameDocs_ VRL_GUARDED_BY(frameLock_);
    uint64_t nextFrameDocSerial_ VRL_GUARDED_BY(frameLock_) = 0;

    mutable vrl::Mutex pendingLock_;
    std::map<std::string, nlohmann::json> pending_ VRL_GUARDED_BY(pendingLock_);
    std::vector<std::string> pendingOrder_ VRL_GUARDED_BY(pendingLock_);
    PendingLimits limits_ VRL_GUARDED_BY(pendingLock_);
    std::string dataDir_ VRL_GUARDED_BY(pendingLock_);
    std::atomic<VRLDeviceInfo*> deviceInfo_;

    VRLStrand queue_;
    // Tasks posted and not yet run.
    std::atomic<int> queued_{0};
};
