#pragma once
// Traffic counters with peer-slot and forwarding counters as well.

#include <memory>
#include <vector>

#include "VRLSdwan/Metrix/OXNetworkWithSrvRelayMetrix.h"

class OXNetworkWithP2pRelayMetrix : public OXNetworkWithSrvRelayMetrix {
public:
    OXNetworkWithP2pRelayMetrix(TimerFactory timerFactory, int relayCount, int p2pCount);
    static std::shared_ptr<OXNetworkWithP2pRelayMetrix> init(TimerFactory timerFactory, int relayCount, int p2pCount);

    void reset() override;
    void measureAll(unsigned long long now) override;

    // slot = path index minus the number of server relays.
    void addP2pOut(int slot, int bytes);
    void addP2pIn(int slot, int bytes);

    BytesMetrix p2pRelayForwardOut{this};
    BytesMetrix p2pRelayForwardIn{this};
    BytesMetrix p2pOutBytes{this};
    BytesMetrix p2pInBytes{this};
    std::vector<std::unique_ptr<BytesMetrix>> p2pOut;
    std::vector<std::unique_ptr<BytesMetrix>> p2pIn;
};
