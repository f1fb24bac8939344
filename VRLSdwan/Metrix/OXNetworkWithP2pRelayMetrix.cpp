/*
 * Adds byte counters for peer slots and for forwarded traffic on top of the server relay counters.
 * The add methods feed one slot and the peer total of its direction, and leave outBytes and
 * inBytes alone. Each tick reaches measureAll(), which measures the base counters first and then
 * these with the same time value.
 */
#include "VRLSdwan/Metrix/OXNetworkWithP2pRelayMetrix.h"

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

OXNetworkWithP2pRelayMetrix::OXNetworkWithP2pRelayMetrix(TimerFactory timerFactory, int relayCount, int p2pCount)
    : OXNetworkWithSrvRelayMetrix(std::move(timerFactory), relayCount) {
    // A p2pCount of zero or less leaves both lists empty, and the add methods then refuse every
    // slot.
    for (int i = 0; i < p2pCount; ++i) {
        p2pOut.push_back(std::make_unique<BytesMetrix>(this));
        p2pIn.push_back(std::make_unique<BytesMetrix>(this));
    }
}

std::shared_ptr<OXNetworkWithP2pRelayMetrix> OXNetworkWithP2pRelayMetrix::init(TimerFactory timerFactory,
                                                                               int relayCount, int p2pCount) {
    return std::make_shared<OXNetworkWithP2pRelayMetrix>(std::move(timerFactory), relayCount, p2pCount);
}

void OXNetworkWithP2pRelayMetrix::addP2pOut(int slot, int bytes) {
    // The check comes before both additions, so a refused slot changes neither its counter nor the
    // total.
    if (slot < 0 || slot >= static_cast<int>(p2pOut.size())) {
        VRL_LOGE("p2p out tid invalid: %d, should less than :%d", slot, static_cast<int>(p2pOut.size()));
        return;
    }
    p2pOut[slot]->addValue(bytes);
    p2pOutBytes.addValue(bytes);
}

void OXNetworkWithP2pRelayMetrix::addP2pIn(int slot, int bytes) {
    if (slot < 0 || slot >= static_cast<int>(p2pIn.size())) {
        VRL_LOGE("p2p in tid invalid: %d, should less than :%d", slot, static_cast<int>(p2pIn.size()));
        return;
    }
    p2pIn[slot]->addValue(bytes);
    p2pInBytes.addValue(bytes);
}

void OXNetworkWithP2pRelayMetrix::reset() {
    OXNetworkWithSrvRelayMetrix::reset();
    for (BytesMetrix* c : {&p2pRelayForwardOut, &p2pRelayForwardIn, &p2pOutBytes, &p2pInBytes}) c->clear();
    for (auto& c : p2pOut) c->clear();
    for (auto& c : p2pIn) c->clear();
}

void OXNetworkWithP2pRelayMetrix::measureAll(unsigned long long now) {
    OXNetworkWithSrvRelayMetrix::measureAll(now);
    p2pRelayForwardOut.measure(now);
    p2pRelayForwardIn.measure(now);
    p2pOutBytes.measure(now);
    p2pInBytes.measure(now);
    for (auto& c : p2pOut) c->measure(now);
    for (auto& c : p2pIn) c->measure(now);
}
