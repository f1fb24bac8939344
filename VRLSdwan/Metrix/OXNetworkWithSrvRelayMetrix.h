#pragma once
// Traffic counters with one byte counter pair per server relay path.

#include <memory>
#include <string>
#include <vector>

#include "VRLSdwan/Metrix/OXNetworkMetrix.h"

class OXNetworkWithSrvRelayMetrix : public OXNetworkMetrix {
public:
    OXNetworkWithSrvRelayMetrix(TimerFactory timerFactory, int relayCount);
    static std::shared_ptr<OXNetworkWithSrvRelayMetrix> init(TimerFactory timerFactory, int relayCount);

    void reset() override;
    void measureAll(unsigned long long now) override;
    // Last second's split over the relay paths, in KB; empty without traffic.
    virtual std::string percentLog() const;
    // Split over the whole history, in MB and percent.
    virtual std::string historyPercentLog() const;

    void addRelayOut(int tid, int bytes);
    void addRelayIn(int tid, int bytes);

    std::vector<std::unique_ptr<BytesMetrix>> relayOut;
    std::vector<std::unique_ptr<BytesMetrix>> relayIn;
    // After each tick: last values of every relayOut counter but the last.
    std::atomic<long long> relayOutBytesButLast{0};
};
