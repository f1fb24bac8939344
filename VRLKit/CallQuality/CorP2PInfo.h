#pragma once
// How much of a call ran peer to peer: alternating relay and peer-to-peer
// periods, fed every second by the call manager, and the share of peer-to-
// peer time computed at the call's end.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>
#include <nlohmann/json_fwd.hpp>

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
    std::vector<int64_t> relayPeriods() const;
    std::vector<int64_t> p2pPeriods() const;
    float ratio() const;

    friend void to_json(nlohmann::json& j, const CorP2PInfo& info);

private:
    mutable boost::recursive_mutex mutex_;
    int64_t start_ = 0;
    int64_t begin_ = 0;
    int64_t pause_ = 0;
    int64_t firstBegin_ = -1;
    int32_t setRate_ = 0;
    float ratio_ = 0;
    std::vector<int64_t> relayPeriods_;
    std::vector<int64_t> p2pPeriods_;
    std::map<std::string, int64_t> unsuccessful_;
};
