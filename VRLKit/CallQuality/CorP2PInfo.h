#pragma once
// How much of a call ran peer to peer: alternating relay and peer-to-peer
// periods, fed every second by the call manager, and the share of peer-to-
// peer time computed at the call's end.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"

class CorP2PInfo {
public:
    // A period list entry meaning "no period of this kind came first".
    static constexpr int64_t kNoPeriod = -1;

    void start(int64_t timeMs);
    void begin(int64_t timeMs);
    void pause(int64_t timeMs);
    void end(int64_t timeMs);
    void recordConnected(bool flag, int64_t key, int64_t value);
    // The peer-to-peer share set by the application's configuration.
    void setRate(int32_t rate);

    // Copies for reports and tests.
    std::vector<int64_t> relayPeriodsForTesting() const;
    std::vector<int64_t> p2pPeriodsForTesting() const;
    float ratio() const;

    friend void to_json(nlohmann::json& j, const CorP2PInfo& info);

private:
    mutable vrl::RecursiveMutex mutex_;
    int64_t start_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t begin_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t pause_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t firstBegin_ VRL_GUARDED_BY(mutex_) = -1;
    int32_t setRate_ VRL_GUARDED_BY(mutex_) = 0;
    float ratio_ VRL_GUARDED_BY(mutex_) = 0;
    std::vector<int64_t> relayPeriods_ VRL_GUARDED_BY(mutex_);
    std::vector<int64_t> p2pPeriods_ VRL_GUARDED_BY(mutex_);
    std::map<std::string, int64_t> unsuccessful_ VRL_GUARDED_BY(mutex_);
};
