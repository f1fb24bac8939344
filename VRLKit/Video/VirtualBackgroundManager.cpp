/*
 * Hands out a new, stateless pass-through manager on each call.
 */
#include "VRLKit/Video/VirtualBackgroundManager.h"

std::shared_ptr<VirtualBackgroundManager> createOXNoopVirtualBgrMgr() { return std::make_shared<OXNoopVirtualBgrMgr>(); }
