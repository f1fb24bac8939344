/*
 * Makes live-push managers from a kit's call and device managers; the factory passes a reference's
 * address, so the null check serves direct callers.
 */
#include "OXKit/OXLivePushPort.h"

#include "OXKit/LiveBroadcast/LiveMuexer.h"
#include "OXKit/OXKit.h"
#include "OXKit/assembly/StackAssembly.h"

OXLivePushFactory defaultLivePushFactory() {
    return [](OXKit& kit) { return getCorLiveMgr(&kit); };
}

std::shared_ptr<CorLiveRoomMgr> getCorLiveMgr(OXKit* kit) {
    if (kit == nullptr) return nullptr;
    const auto calls = kit->getCallManager();
    const auto devices = kit->getDeviceManager();
    return StackAssembly::livePush(calls, devices);
}
