// Device-load check every 2 s and the periodic metrics log.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {
constexpr unsigned long long kCheckEveryMs = 2000;
// Every fifth check reaches a verdict, so one verdict covers about 10 s of samples.
constexpr int kEvaluateEvery = 5;
constexpr int kLogUsageAbove = 75;
constexpr int kLogNearUsage = 61;
constexpr int kLightSamples = 3;
constexpr int kOverloadSamples = 3;
constexpr int kReturnStep = 200;
// One above the step, so giving back 200 at 201 leaves 1 and the reduction cannot drop below zero.
constexpr int kReturnFrom = 201;
constexpr int kLimitFloor = 3000;
constexpr int kStepCap = 4000;
constexpr int kExtremeUsage = 85;
constexpr int kHighUsage = 75;
constexpr int kMembersPerLogStep = 10;
constexpr int kMaxLogStep = 10;
constexpr int kLowPermit = 199;
constexpr uint32_t kLayoutLogOneIn = 4;
constexpr int kLayoutLogCount = 4;

// Shared by all metrics objects in the process. Zero means not yet set: printLog swaps in the
// first non-zero size it reads, and later logs show the difference to it.
std::atomic<uint64_t> gFirstVmSize{0};

struct LoadThresholds {
    int overloadAbove;  // overloaded when usage > this (or >= for the largest class)
    int lightBelow;
    bool inclusive;
};

// Fewer effective cores count as overloaded sooner: usage 55 is overload for one core (above 50),
// neither for two (50 to 60) and light for four (below 60).
LoadThresholds thresholdsFor(int n) {
    if (n == 1) return {50, 35, false};
    if (n == 2) return {60, 50, false};
    if (n >= 5) return {80, 70, true};
    return {75, 60, false};  // 3 or 4, and 0 when no core count is known
}
}  // namespace

// Each run queues the next one at its end, so one call per object starts the chain; a second call
// would start another chain beside it.
void VRLMetrix::checkDeviceLoad() {
    cpuCheckCount_ += 1;
    // A load the application imposes wins over the machine's sample.
    const float imposed = device_ ? device_->cpuOverride() : -1.0f;
    // An override of zero or less means none is set. The fraction is cut off, so 50.9 becomes 50
    // and does not pass a limit of 50.
    const int usage = static_cast<int>(imposed > 0 ? imposed : (device_ ? device_->totalCpuUsage() : 0.0f));
    cpuUsage_ = usage;
    const int c = device_ ? device_->coreCount() : 0;
    const bool lowEnd = device_ && device_->isLowEnd();
    // A low-end machine is judged as if it had two cores fewer, but at least one: four cores get
    // the limits for two, and an unknown count of 0 becomes 1.
    const int n = lowEnd ? (c >= 3 ? c - 2 : 1) : c;
    const LoadThresholds th = thresholdsFor(n);
    if (th.inclusive ? usage >= th.overloadAbove : usage > th.overloadAbove)
        ++overloadCount_;
    else if (usage < th.lightBelow)
        ++lowloadCount_;

    if (cpuCheckCount_ % kEvaluateEvery != 0) {
        if (usage > kLogUsageAbove)
            VRL_LOGI("CPU: usage:%d, check cnt:%d. overload cnt:%d, lowload cnt:%d", usage, cpuCheckCount_, overloadCount_,
                     lowloadCount_);
    } else {
        // lastUILayout takes the member's lock inside this one, so code that holds a member lock
        // must not wait for this one.
        NLock lk(mutex_);
        // Recovery undoes the steps in reverse: first the high-load mode ends, then later light
        // rounds each give 200 back. One overloaded sample in the round blocks it.
        if (lowloadCount_ >= kLightSamples && overloadCount_ == 0) {
            if (highCPULoad_) {
                highCPULoad_ = false;
                VRL_LOGI("CPU:%d核设备，使用率%d, 恢复正常模式", n, usage);
            } else if (bandwidthReduction_ >= kReturnFrom) {
                bandwidthReduction_ -= kReturnStep;
            }
        }
        if (overloadCount_ < kOverloadSamples) {
            if (usage >= kLogNearUsage)
                VRL_LOGI("CPU: usage:%d, check cnt:%d (need be 5). overload cnt:%d, lowload cnt:%d", usage,
                         cpuCheckCount_, overloadCount_, lowloadCount_);
        } else {
            // T is the level the reduced ceiling must exceed for another cut. It stays 4000 when
            // no layout is known, on low-end machines too.
            int T = 4000;
            const auto layout = myMember_ ? myMember_->lastUILayout() : nullptr;
            if (layout) {
                const int k = layout->memberCnt();
                T = lowEnd ? 6000 : (k < 5 ? 3000 : (k <= 6 ? 4000 : 5000));
            }
            const int upper = bandwidthUpperLimit.load();
            const int d = upper - bandwidthReduction_;
            if (d > T) {
                // d is above 3000 here, so the step lies between 1 and 1000. A ceiling of 8000
                // goes to 7000; with T at 3000, one of 3500 goes to 3000.
                bandwidthReduction_ += std::min(d, kStepCap) - kLimitFloor;
                const int left = upper - bandwidthReduction_;
                // A second step in the same round needs four overloaded samples with the current
                // usage above 85, or all five with it above 75. It would take the 7000 on to 6000.
                if (overloadCount_ >= 4 && (usage > kExtremeUsage || (overloadCount_ >= 5 && usage > kHighUsage)) &&
                    left > kLimitFloor)
                    bandwidthReduction_ += std::min(left, kStepCap) - kLimitFloor;
                VRL_LOGW("CPU:%d核设备，使用率超过 %d, 高负载模式，带宽高限降至 %d", n, usage, upper - bandwidthReduction_);
            } else if (highCPULoad_) {
                VRL_LOGI("CPU:%d核设备，使用率超过 %d, 之前已进入高负载模式. ALREADY_HIGH.", n, usage);
            } else {
                // Reached only once the ceiling is at T or lower, so cutting bandwidth comes
                // before this mode.
                highCPULoad_ = true;
                VRL_LOGW("CPU:%d核设备，使用率超过 %d, 高负载模式，只接收thumb流. ENTER_HIGH.", n, usage);
            }
        }
        overloadCount_ = 0;
        lowloadCount_ = 0;
    }
    // The queued task holds no strong reference, so it does not keep the object alive; once the
    // object is gone the chain ends.
    std::weak_ptr<VRLMetrix> weak = weak_from_this();
    VRLDispatch::sharedInst().scheduleOnQueue(
        VRLDispatch::sharedInst().SharedQ,
        [weak] {
            if (auto self = weak.lock()) self->checkDeviceLoad();
        },
        kCheckEveryMs);
}

void VRLMetrix::printLog(bool withMembers) {
    NLock lk(mutex_);
    printLogCounter_ += 1;
    if (!myMember_) return;
    // Thins the log for large member tables: 35 members give s = 3, so every third call prints.
    // Below 20 members each call does.
    const int s = std::min(static_cast<int>(members_.size()) / kMembersPerLogStep, kMaxLogStep);
    if (s > 1 && printLogCounter_ % s != 0) return;
    int nackBytes = 0;
    const int nackIn = myMember_->receivedNackLastSecondWithBytesReply(nackBytes);
    const uint64_t rss = device_ ? device_->residentBytes() : 0;
    const uint64_t peak = device_ ? device_->peakResidentBytes() : 0;
    const uint64_t vm = device_ ? device_->virtualBytes() : 0;
    memoryMB_ = static_cast<int>(rss / 1024 / 1024);
    const std::string buffers = device_ ? device_->videoBufferCounts() : std::string();
    std::string text;
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "me: %lld 发送带宽 : %dkbps  比特率 : %dk %dk %dk %dk  修复率 : %d(%d, %d)  RTT : %d %d  实际发送 : %d  "
                  "实际接收 : %d  发nack : %d  收nack : %d %dkbps. VideoBuffer:%s, CPU:%d (%d) %d, GPU:%d %d, Mem:%dMB "
                  "PeakMem:%dMB",
                  myUid_, maxPermitBitrate_.load(), totalBitrate_.load(), mainBitrate_.load(), thumbBitrate_.load(),
                  audioBitrate_.load(), repairRate_.load(), recentLossUp.load(), averageLossDown_.load(), meAvgRTT_,
                  avgRTTDown.load(), bytesSendLastSecond() / 1024 * 8, myMember_->realBandwidthDown() / 8 * 8,
                  myMember_->askForNackLastSecond(), nackIn, nackBytes / 128, buffers.c_str(),
                  static_cast<int>(device_ ? device_->totalCpuUsage() : 0), static_cast<int>(device_ ? device_->cpuOverride() : -1),
                  static_cast<int>(device_ ? device_->processCpuUsage() : 0),
                  static_cast<int>(device_ ? device_->totalGpuUsage() : 0),
                  static_cast<int>(device_ ? device_->processGpuUsage() : 0), memoryMB_.load(), static_cast<int>(peak >> 20));
    text += buf;
    uint64_t expected = 0;
    gFirstVmSize.compare_exchange_strong(expected, vm);
    const uint64_t first = gFirstVmSize.load();
    std::snprintf(buf, sizeof buf, ", VM diff:%d MB\n", static_cast<int>((static_cast<int64_t>(vm) - static_cast<int64_t>(first)) >> 20));
    text += buf;
    if (withMembers) {
        // With a permit of 199 or less, about one log in four lists up to four layout entries per
        // member.
        const int f = (maxPermitBitrate_ <= kLowPermit && vrl::Random::fastRandom() % kLayoutLogOneIn == 0) ? kLayoutLogCount : 0;
        text += "    me(" + std::to_string(myUid_) + "):   " + myMember_->description(0) + "\n";
        for (const auto& [uid, m] : members_) {
            if (uid == myUid_ || !m) continue;
            text += "    user(" + std::to_string(uid) + ") : " + m->description(f) + "\n";
        }
        text += "    " + relayPriorityText_ + "\n";
        if (policyLimitDown_ != 0 || policyLimitUp_ != 0) {
            std::snprintf(buf, sizeof buf, "    策略性流量限制下行: %d    上行: %d\n", policyLimitDown_.load(),
                          policyLimitUp_.load());
            text += buf;
        }
        text += "    (" + std::to_string(members_.size()) + ").";
    }
    VRL_LOGI("%s", text.c_str());
}
