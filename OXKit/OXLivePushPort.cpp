#include "OXKit/OXLivePushPort.h"

#include "OXKit/OXKit.h"
#include "OXKit/OXLiveMuexerPush.h"
#include "OXKit/assembly/StackAssembly.h"

OXLivePushFactory defaultLivePushFactory() {
    return [](OXKit& kit) -> std::shared_ptr<OXLivePushManager> {
        const auto calls = kit.getCallManager();
        const auto devices = kit.getDeviceManager();
        return std::make_shared<OXLiveMuexerPush>(StackAssembly::livePush(calls, devices));
    };
}

std::shared_ptr<LiveMuexer> getCorLiveMgr(OXKit* kit) {
    if (kit == nullptr) return nullptr;
    const auto push = std::dynamic_pointer_cast<OXLiveMuexerPush>(defaultLivePushFactory()(*kit));
    return push ? push->muexer() : nullptr;
}
