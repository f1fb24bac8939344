#pragma once
// Live push as the kit hands it out: a manager made for the kit on request,
// the application's CorLiveRoomMgr. The live-push module brings the
// production manager; the kit object installs the factory that makes it.

#include <functional>
#include <memory>

#include "OXKit/LiveBroadcast/CorLiveRoomMgr.h"

class OXKit;

// Makes a manager for `kit`; the factory reads the kit's call manager and
// device manager (and so throws the kit's registration text before
// registration).
using OXLivePushFactory = std::function<std::shared_ptr<CorLiveRoomMgr>(OXKit& kit)>;

// The production factory: getCorLiveMgr.
OXLivePushFactory defaultLivePushFactory();

// A new live-push manager over `kit`'s call manager and device manager on
// every call (null without a kit); it throws the kit's registration text
// before registration. The kit's own getLivePushMgr keeps the latest one.
std::shared_ptr<CorLiveRoomMgr> getCorLiveMgr(OXKit* kit);
