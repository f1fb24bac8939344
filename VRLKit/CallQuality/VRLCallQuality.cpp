// The collector's life, its queue, the call description and the call-level
// figures.

#include "VRLKit/CallQuality/VRLCallQuality.h"

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// One sample a second is what lets cpuUsageDataTimer count busy samples as seconds.
constexpr uint64_t kCpuSampleIntervalMs = 1000;
// Readings at or below this are not samples (no measurement yet).
constexpr double kMinCpuReading = 1e-16;
// A second with a reading above this counts as a busy second.
constexpr double kBusyCpuPercent = 80.0;
// Network-quality samples per entry of the series.
constexpr uint32_t kQualitySamplesPerEntry = 10;

// Gives null for a status outside the list, and setToCallDescript then leaves the network text as
// it was.
const char* networkText(int32_t status) {
    switch (status) {
        case 0: return "not reachable";
        case 2: return "2g";
        case 3: return "3g";
        case 4: return "4g";
        case 5: return "5g";
        case 100: return "wifi";
        case -1: return "unknown";
        default: return nullptr;
    }
}

// Switches on the number, so a category without a name still yields text: 9 becomes
// "unknown_codec_9".
std::string videoCodingText(VideoCodecCategory category) {
    switch (static_cast<int32_t>(category)) {
        case -1: return "none";
        case 0: return "auto";
        case 1: return "h264";
        case 2: return "h265";
        case 3: return "vp8";
        case 4: return "vp9";
        case 5: return "av1";
        default: return "unknown_codec_" + std::to_string(static_cast<int32_t>(category));
    }
}

// A value of -1 means no reading and changes nothing. Otherwise the value only goes into the
// accumulator and the indicator is marked as set; its figures are not computed here.
void addIfSet(int32_t value, VRLPublicIndicator& indicator, OXMetrixItemHistoryAccumulator& acc) {
    if (value == -1) return;
    indicator.unset = false;
    acc.add_double(value);
}

}  // namespace

VRLCallQuality::VRLCallQuality()
    : realTimeReport(std::make_shared<VRLRealTimeReport>()),
      deviceInfo_(&VRLDeviceInfo::sharedInst()),
      queue_(VRLDispatch::sharedInst().createQueue()) {
    audioCatonModel.setMediaKind(true);
    videoCatonModel.setMediaKind(false);
    // The report gets a raw pointer, because no shared pointer to this object exists yet during
    // construction. The destructor takes it back.
    realTimeReport->setQualityObject(this);
}

// The report may outlive the collector in its last owner's hands: it must
// not read a collector that is gone.
VRLCallQuality::~VRLCallQuality() { realTimeReport->setQualityObject(nullptr); }

// Runs the task on the collector's queue while holding the collector only weakly, so waiting work
// does not prolong its life and is skipped once it is gone. Without a shared owner, as in the
// constructor, the task is dropped.
void VRLCallQuality::post(std::function<void(VRLCallQuality&)> task) {
    std::weak_ptr<VRLCallQuality> weak = weak_from_this();
    if (weak.expired()) {
        VRL_LOGE("quality collector not held by a shared pointer: task dropped");
        return;
    }
    // Counted before the task is queued; otherwise the task could run and decrement first, or wait
    // in the queue while holdsQueuedTasks says false.
    queued_.fetch_add(1);
    VRLDispatch::sharedInst().runOnQueue(queue_, [weak, task = std::move(task)] {
        const auto self = weak.lock();
        if (!self) return;
        // Lowers the count when the task returns or throws. It is declared after self, so it is
        // destroyed first, while the collector that owns the counter is still alive.
        struct Done {
            std::atomic<int>& queued;
            ~Done() { queued.fetch_sub(1); }
        } done{self->queued_};
        task(*self);
    });
}

bool VRLCallQuality::holdsQueuedTasks() const { return queued_.load() > 0; }

// Works like post but with a delay and without touching queued_. The result is null when there is
// no shared owner, so callers must check it before cancelling.
VRLTimerPtr VRLCallQuality::schedule(std::function<void(VRLCallQuality&)> task, uint64_t ms) {
    std::weak_ptr<VRLCallQuality> weak = weak_from_this();
    if (weak.expired()) {
        VRL_LOGE("quality collector not held by a shared pointer: timer dropped");
        return nullptr;
    }
    return VRLDispatch::sharedInst().scheduleOnQueue(
        queue_,
        [weak, task = std::move(task)] {
            if (auto self = weak.lock()) task(*self);
        },
        ms);
}

std::future<void> VRLCallQuality::whenQueueIdle() {
    // A promise cannot be copied; the shared pointer makes the lambda copyable. Waiting for the
    // future from a task on this same queue would block the task that fulfils it.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    VRLDispatch::sharedInst().runOnQueue(queue_, [done] { done->set_value(); });
    return future;
}

// ---- description --------------------------------------------------------------

void VRLCallQuality::setToCallDescript(const std::string& appId, const std::string& countryCode, int64_t uid,
                                       int64_t triggerUid, int32_t reachabilityStatus, int32_t mediaType,
                                       int32_t subType) {
    // All device facts are read into locals first, so figuresLock_ is not held during these calls.
    auto& facts = *deviceInfo_.load();
    std::vector<std::string> gpus;
    facts.get_gpu_info(gpus);
    std::string phoneName = facts.get_cpu_info() + ";";
    // The first GPU is taken before the list is cut. With CPU "A" and GPUs g1 to g4 the name is
    // "A;g1" and the list keeps g1, g2 and g3; with no GPU the name is "A;".
    if (!gpus.empty()) phoneName += gpus.front();
    if (gpus.size() > VRLCallDescription::kMaxGpus) gpus.resize(VRLCallDescription::kMaxGpus);
    const std::string sdk = facts.get_sdk_version();
    const std::string app = facts.get_app_version();
    const std::string os = facts.get_os_version();
    const std::string platform = facts.platform();
    const std::string screen = facts.get_screen_resolution();
    const float rate = facts.get_screen_scale_rate();
    const int32_t bits = facts.get_os_bit();
    const int64_t now = vrl::KitClock::wallMs();

    vrl::LockGuard lk(figuresLock_);
    auto& d = description_;
    d.appId = appId;
    d.countryCode = countryCode;
    d.mediaType = mediaType;
    d.subType = subType;
    d.uid = std::to_string(uid);
    d.triggerUid = std::to_string(triggerUid);
    d.sessionStartTime = now;
    d.audioCoding = "opus";
    d.sdkVersion = sdk;
    d.appVersion = app;
    d.phoneVersion = os;
    d.platform = platform;
    d.screenSize = screen;
    d.screenRate = rate;
    d.os = bits;
    d.phoneName = phoneName;
    d.gpuList = gpus;
    if (const char* text = networkText(reachabilityStatus)) d.network = text;
}

void VRLCallQuality::setToCallDescript(VideoCodecCategory category, const std::vector<std::string>& relays) {
    vrl::LockGuard lk(figuresLock_);
    description_.videoCoding = videoCodingText(category);
    // Relays are appended, so repeated calls add up until resetFigures replaces the description.
    description_.relayList.insert(description_.relayList.end(), relays.begin(), relays.end());
}

void VRLCallQuality::setSidToCallDescript(int64_t sid) {
    vrl::LockGuard lk(figuresLock_);
    description_.sessionId = sid;
    // This second copy of the id is not touched by resetFigures, so it outlasts the clearing of
    // the call.
    frameSessionId_ = sid;
}

void VRLCallQuality::setUuid(const std::string& uuid) {
    vrl::LockGuard lk(figuresLock_);
    description_.uuid = uuid;
}

void VRLCallQuality::setDenoiseLevel(int32_t level) {
    vrl::LockGuard lk(figuresLock_);
    description_.denoiseLevel = level;
}

void VRLCallQuality::setEndTimeToCallDescript() {
    // Both stall sessions are ended before figuresLock_ is taken, which keeps to the rule that
    // only the clear task holds several of these locks.
    reportAudioSessionEndTime();
    const int64_t now = vrl::KitClock::wallMs();
    reportVideoSessionEndTime(now, -1);
    vrl::LockGuard lk(figuresLock_);
    description_.sessionEndTime = now;
}

// ---- call-level figures ---------------------------------------------------------

void VRLCallQuality::setBeginTimeToJoinSessionIndicators(int64_t timeMs) {
    vrl::LockGuard lk(figuresLock_);
    joinBegin_ = timeMs;
}

void VRLCallQuality::setCostTimeToJoinSessionIndicators(int64_t timeMs) {
    vrl::LockGuard lk(figuresLock_);
    // Once a nonzero cost is stored, later calls leave it alone.
    if (joinCost_ != 0) return;
    // The cost is a difference of the low 32 bits, as the service reads it.
    const auto now32 = static_cast<uint32_t>(timeMs);
    const auto begin32 = static_cast<uint32_t>(joinBegin_);
    // Unsigned subtraction stays right when the low 32 bits wrap between the two times: a begin of
    // 4294967290 and a now of 4294967306, whose low bits are 10, give 16.
    joinCost_ = static_cast<int32_t>(now32 - begin32);
    joinSuccess_ = true;
}

void VRLCallQuality::setTrafficIndicator(int64_t inAverage, int64_t inMax, int64_t inTotal, int64_t outAverage,
                                         int64_t outMax, int64_t outTotal) {
    vrl::LockGuard lk(figuresLock_);
    // A total of -1 marks a direction without data: its earlier figures stay, and the other
    // direction is still handled.
    if (inTotal != -1) {
        inAverage_ = inAverage;
        inMax_ = inMax;
        inTotal_ = inTotal;
        inUnset_ = false;
    }
    if (outTotal != -1) {
        outAverage_ = outAverage;
        outMax_ = outMax;
        outTotal_ = outTotal;
        outUnset_ = false;
    }
}

void VRLCallQuality::setP2pTrafficToCoreIndicators(int64_t inTotal, int64_t forwardOutTotal) {
    vrl::LockGuard lk(figuresLock_);
    p2pInTotal_ = inTotal;
    p2pForwardOutTotal_ = forwardOutTotal;
}

void VRLCallQuality::setLocalNetIndicator(int32_t outBandwidth, int32_t inBandwidth, int32_t outRtt, int32_t inRtt,
                                          int32_t outLoss, int32_t inLoss) {
    vrl::LockGuard lk(importantLock_);
    auto& imp = important_;
    addIfSet(outBandwidth, imp.outBandwidth, outBandwidthAcc_);
    addIfSet(inBandwidth, imp.inBandwidth, inBandwidthAcc_);
    addIfSet(outRtt, imp.outRtt, outRttAcc_);
    addIfSet(inRtt, imp.inRtt, inRttAcc_);
    addIfSet(outLoss, imp.outLostRate, outLossAcc_);
    addIfSet(inLoss, imp.inLostRate, inLossAcc_);
}

void VRLCallQuality::reportNetQuality(int32_t quality) {
    vrl::LockGuard lk(figuresLock_);
    netQualityWindowAcc_.add_double(quality);
    netQualityAcc_.add_double(quality);
    // Ten samples make one series entry and empty the window, so samples 1 to 10 give minimum 1,
    // average 5.5 and maximum 10. An unfinished window adds no entry. The second accumulator is
    // not emptied here and feeds the overall figure.
    if (netQualityWindowAcc_.count() >= kQualitySamplesPerEntry) {
        netQualitySeries_.push_back(
            {netQualityWindowAcc_.min_double(), netQualityWindowAcc_.avg(), netQualityWindowAcc_.max_double()});
        netQualityWindowAcc_.clean();
    }
    calVRLPublicIndicator(netQuality_, netQualityAcc_);
}

void VRLCallQuality::startCpuAndNetworkQuality() {
    cpuStopped_ = false;
    {
        vrl::LockGuard lk(importantLock_);
        totalCpuAcc_.clean();
    }
    vrl::LockGuard lk(figuresLock_);
    netQualityWindowAcc_.clean();
    netQualityAcc_.clean();
    // A stop and a start within one interval must not leave two chains.
    const uint64_t generation = ++cpuGeneration_;
    // A cancel can come too late for a sample that is already running; that sample then sees the
    // new generation and ends its chain.
    if (cpuTimer_) cpuTimer_->cancel();
    cpuTimer_ =
        schedule([generation](VRLCallQuality& self) { self.cpuUsageDataTimer(generation); }, kCpuSampleIntervalMs);
}

void VRLCallQuality::stopCpuAndNetworkQuality() {
    // Set before the lock is taken. A sample waiting for figuresLock_ then sees the flag and
    // schedules nothing, while one that got the lock first has its new timer cancelled below.
    cpuStopped_ = true;
    vrl::LockGuard lk(figuresLock_);
    if (cpuTimer_) cpuTimer_->cancel();
    cpuTimer_.reset();
}

void VRLCallQuality::clearCpuAndNetworkData() {
    // Lowers the stop flag but schedules no sample; only startCpuAndNetworkQuality begins a chain.
    cpuStopped_ = false;
    {
        vrl::LockGuard lk(importantLock_);
        totalCpuAcc_.clean();
    }
    vrl::LockGuard lk(figuresLock_);
    netQualityWindowAcc_.clean();
    netQualityAcc_.clean();
}

void VRLCallQuality::cpuUsageDataTimer(uint64_t generation) {
    // Ends a stopped or outdated chain before any reading is taken.
    if (cpuStopped_ || generation != cpuGeneration_) return;
    auto& facts = *deviceInfo_.load();
    const double total = facts.cached_total_cpu_usage();
    const double self = facts.cached_cpu_usage();
    {
        vrl::LockGuard lk(importantLock_);
        if (total > kMinCpuReading) {
            totalCpuAcc_.add_double(total);
            calVRLPublicIndicator(important_.totalCpu, totalCpuAcc_);
        }
        if (self > kMinCpuReading) {
            selfCpuAcc_.add_double(self);
            calVRLPublicIndicator(important_.selfCpu, selfCpuAcc_);
        }
        // Adds at most one per sample: a total of 85 with 40 for this process counts once, and so
        // does 85 with 82.
        if (total > kBusyCpuPercent || self > kBusyCpuPercent) ++important_.secondsOver80;
    }
    // Checked again under the lock: a stop or a new start while this sample
    // ran owns the timer from then on.
    vrl::LockGuard lk(figuresLock_);
    if (cpuStopped_ || generation != cpuGeneration_) return;
    // Each sample schedules the next one only when it has finished, so a chain has a single timer
    // waiting at a time.
    cpuTimer_ = schedule([generation](VRLCallQuality& s) { s.cpuUsageDataTimer(generation); }, kCpuSampleIntervalMs);
}

// ---- local output figures ---------------------------------------------------------

void VRLCallQuality::setLocalAudioOutput(const VRLPublicIndicator& bitrate) {
    vrl::LockGuard lk(importantLock_);
    important_.audioOutputBitrate = bitrate;
}

void VRLCallQuality::setLocalVideoOutput(const VRLPublicIndicator& frameRate, const VRLPublicIndicator& bitrate,
                                         bool thumbnail) {
    vrl::LockGuard lk(importantLock_);
    (thumbnail ? important_.thumbOutputFrameRate : important_.mainOutputFrameRate) = frameRate;
    (thumbnail ? important_.thumbOutputBitrate : important_.mainOutputBitrate) = bitrate;
}

void VRLCallQuality::setEncodeCostDuration(const VRLPublicIndicator& cost, bool thumbnail) {
    vrl::LockGuard lk(importantLock_);
    (thumbnail ? important_.thumbEncodeCost : important_.mainEncodeCost) = cost;
}

void VRLCallQuality::setLocalVideoResolution(int32_t width, int32_t height, bool thumbnail) {
    vrl::LockGuard lk(importantLock_);
    setMaxResolution(thumbnail ? important_.thumbLargestSize : important_.mainLargestSize, width, height);
    setMinResolution(thumbnail ? important_.thumbSmallestSize : important_.mainSmallestSize, width, height);
}

// ---- clearing -----------------------------------------------------------------------

void VRLCallQuality::clearCallData() {
    // Clearing goes through the queue, so a report task posted earlier runs before its data is
    // wiped.
    post([](VRLCallQuality& self) { self.runClearTask(); });
}

void VRLCallQuality::runClearTask() {
    VRL_LOGI("clear");
    // The locks stay held together until resetFigures is done, so no feeder can write into a
    // half-cleared collector. Taking them in a different order elsewhere could deadlock.
    vrl::RecursiveLockGuard participants(participantLock_);
    vrl::LockGuard imp(importantLock_);
    vrl::LockGuard det(detailLock_);
    vrl::LockGuard aud(audioLock_);
    vrl::LockGuard vid(videoLock_);
    // This also brings a new CorP2PInfo; whoever still holds the pointer from p2pInfo() keeps the
    // finished call's object.
    important_ = VRLNetworkImportantIndicators();
    details_.clear();
    // The accumulators live outside the important block, so replacing the block does not empty
    // them. Left alone, they would mix this call's samples into the next call's figures.
    for (auto* acc : {&outBandwidthAcc_, &inBandwidthAcc_, &outRttAcc_, &inRttAcc_, &outLossAcc_, &inLossAcc_,
                      &totalCpuAcc_, &selfCpuAcc_}) {
        acc->clean();
    }
    audioRecords_.clear();
    videoRecords_.clear();
    activeMembers_.clear();
    windowStarts_.clear();
    rttModel.clear();
    audioCatonModel.clear();
    videoCatonModel.clear();
    resetFigures();
}

void VRLCallQuality::resetFigures() {
    vrl::LockGuard lk(figuresLock_);
    // The session id, uuid and uid go back to their defaults here, so anything that needs them
    // must have been read before. frameSessionId_ and reportTime_ are left as they are.
    description_ = VRLCallDescription();
    joinBegin_ = 0;
    joinCost_ = 0;
    joinSuccess_ = false;
    firstVideo_.clear();
    firstVideoCost_ = firstVideoRequests_ = firstVideoSuccesses_ = 0;
    audioStallRate_ = VRLPublicIndicator();
    videoStallRate_ = VRLPublicIndicator();
    // Back to -1 with the unset flags raised, the state in which no traffic figures have arrived.
    inAverage_ = inTotal_ = inMax_ = -1;
    outAverage_ = outTotal_ = outMax_ = -1;
    inUnset_ = outUnset_ = true;
    p2pInTotal_ = p2pForwardOutTotal_ = 0;
    netQualitySeries_.clear();
    netQuality_ = VRLPublicIndicator();
    for (auto* acc : {&audioStallRates_, &videoStallRates_, &historyMin_, &historyMax_, &historyAvg_,
                      &historyMedian_, &netQualityWindowAcc_, &netQualityAcc_}) {
        acc->clean();
    }
}

// ---- settings and copies -----------------------------------------------------------

void VRLCallQuality::setDataDirectory(const std::string& dir) {
    vrl::LockGuard lk(pendingLock_);
    dataDir_ = dir;
}

std::string VRLCallQuality::dataDirectory() const {
    vrl::LockGuard lk(pendingLock_);
    return dataDir_;
}

void VRLCallQuality::setDeviceInfoForTesting(VRLDeviceInfo& info) { deviceInfo_ = &info; }

void VRLCallQuality::setPendingLimitsForTesting(const PendingLimits& limits) {
    vrl::LockGuard lk(pendingLock_);
    limits_ = limits;
}

std::string VRLCallQuality::callDataPath(int64_t uid) const {
    // No separator is added, so the directory must end with one: "data/" and uid 42 give
    // "data/calldata_42.log". dataDirectory takes pendingLock_, so a caller must not already hold
    // it.
    return dataDirectory() + "calldata_" + std::to_string(uid) + ".log";
}

VRLCallDescription VRLCallQuality::description() const {
    vrl::LockGuard lk(figuresLock_);
    // Returns a copy, so the reader works on a consistent description without holding the lock.
    return description_;
}

int64_t VRLCallQuality::sessionId() const {
    vrl::LockGuard lk(figuresLock_);
    return description_.sessionId;
}

std::string VRLCallQuality::uuid() const {
    vrl::LockGuard lk(figuresLock_);
    return description_.uuid;
}

std::string VRLCallQuality::uidText() const {
    vrl::LockGuard lk(figuresLock_);
    return description_.uid;
}

bool VRLCallQuality::joinSuccess() const {
    vrl::LockGuard lk(figuresLock_);
    return joinSuccess_;
}

int32_t VRLCallQuality::joinCost() const {
    vrl::LockGuard lk(figuresLock_);
    // Reads 0 before a join as well; joinSuccess tells the two cases apart.
    return joinCost_;
}

int64_t VRLCallQuality::reportTime() const {
    vrl::LockGuard lk(figuresLock_);
    return reportTime_;
}

VRLNetworkImportantIndicators VRLCallQuality::importantBlock() const {
    vrl::LockGuard lk(importantLock_);
    // The figures are copied, but the copy's p2pInfo still points to the live object, which can go
    // on changing.
    return important_;
}

std::vector<VRLSubNetworkIndicator> VRLCallQuality::networkQualitySeriesForTesting() const {
    vrl::LockGuard lk(figuresLock_);
    return netQualitySeries_;
}

VRLPublicIndicator VRLCallQuality::networkQuality() const {
    vrl::LockGuard lk(figuresLock_);
    return netQuality_;
}

std::shared_ptr<CorP2PInfo> VRLCallQuality::p2pInfo() const {
    vrl::LockGuard lk(importantLock_);
    // importantLock_ covers only the reading of the pointer; the object behind it is guarded by
    // its own mutex.
    return important_.p2pInfo;
}
