/*
 * Splits a call's time into relay and peer-to-peer periods and derives the peer-to-peer share.
 * begin closes a relay period and opens a peer-to-peer one, pause does the reverse, and end closes
 * whichever is open and computes the ratio. A timestamp of 0 means that state is not open, so
 * repeated begin or pause calls change nothing. One recursive mutex guards all of it.
 */
#include "VRLKit/CallQuality/CorP2PInfo.h"

#include <nlohmann/json.hpp>

namespace {

constexpr float kPercent = 100.0f;

int64_t sumOf(const std::vector<int64_t>& periods) {
    int64_t sum = 0;
    // The -1 marker counts as zero, or it would shorten the total by a millisecond.
    for (const int64_t p : periods) sum += p == CorP2PInfo::kNoPeriod ? 0 : p;
    return sum;
}

}  // namespace

void CorP2PInfo::start(int64_t timeMs) {
    vrl::RecursiveLockGuard lk(mutex_);
    if (start_ <= 0) start_ = timeMs;
}

void CorP2PInfo::begin(int64_t timeMs) {
    vrl::RecursiveLockGuard lk(mutex_);
    if (firstBegin_ == -1) firstBegin_ = timeMs;
    if (begin_ > 0) return;
    begin_ = timeMs;
    if (pause_ > 0) {
        relayPeriods_.push_back(timeMs - pause_);
        // The marker goes in only while the other list is empty, which records that relay time
        // came first.
        if (p2pPeriods_.empty()) p2pPeriods_.push_back(kNoPeriod);
        pause_ = 0;
    } else if (start_ > 0) {
        relayPeriods_.push_back(timeMs - start_);
        if (p2pPeriods_.empty()) p2pPeriods_.push_back(kNoPeriod);
    }
}

void CorP2PInfo::pause(int64_t timeMs) {
    vrl::RecursiveLockGuard lk(mutex_);
    if (pause_ > 0) return;
    pause_ = timeMs;
    if (begin_ > 0) {
        p2pPeriods_.push_back(timeMs - begin_);
        if (relayPeriods_.empty()) relayPeriods_.push_back(kNoPeriod);
        begin_ = 0;
    }
}

void CorP2PInfo::end(int64_t timeMs) {
    vrl::RecursiveLockGuard lk(mutex_);
    if (pause_ > 0) {
        relayPeriods_.push_back(timeMs - pause_);
    } else if (begin_ > 0) {
        p2pPeriods_.push_back(timeMs - begin_);
    } else if (start_ > 0) {
        if (p2pPeriods_.empty()) p2pPeriods_.push_back(kNoPeriod);
        relayPeriods_.push_back(timeMs - start_);
    }
    // With start at 1000, begin at 4000, pause at 10000 and end at 12000, the relay list is 3000,
    // 2000 and the peer-to-peer list is -1, 6000. That gives 6000 / 11000, about 54.5 percent.
    const int64_t p = sumOf(p2pPeriods_);
    const int64_t r = sumOf(relayPeriods_);
    // With no period at all there is no share to report: 0.
    ratio_ = (p + r) > 0 ? static_cast<float>(p) / static_cast<float>(p + r) * kPercent : 0.0f;
}

void CorP2PInfo::recordConnected(bool flag, int64_t key, int64_t value) {
    vrl::RecursiveLockGuard lk(mutex_);
    // A true flag stores -1 whatever the value; a repeated key overwrites its earlier entry.
    unsuccessful_[std::to_string(key)] = flag ? -1 : value;
}

void CorP2PInfo::setRate(int32_t rate) {
    vrl::RecursiveLockGuard lk(mutex_);
    setRate_ = rate;
}

std::vector<int64_t> CorP2PInfo::relayPeriodsForTesting() const {
    vrl::RecursiveLockGuard lk(mutex_);
    return relayPeriods_;
}

std::vector<int64_t> CorP2PInfo::p2pPeriodsForTesting() const {
    vrl::RecursiveLockGuard lk(mutex_);
    return p2pPeriods_;
}

float CorP2PInfo::ratio() const {
    vrl::RecursiveLockGuard lk(mutex_);
    return ratio_;
}

void to_json(nlohmann::json& j, const CorP2PInfo& info) {
    vrl::RecursiveLockGuard lk(info.mutex_);
    j = nlohmann::json::object();
    j["interval"] = info.relayPeriods_;
    j["duration"] = info.p2pPeriods_;
    // The cast drops the fraction, so 54.5 is written as 54.
    j["usageTimeRatio"] = static_cast<int64_t>(info.ratio_);
    j["setRate"] = info.setRate_;
    j["isRelayBeginTime"] = info.firstBegin_;
    auto list = nlohmann::json::object();
    for (const auto& kv : info.unsuccessful_) list[kv.first] = kv.second;
    j["unsuccessfullList"] = list;
}
