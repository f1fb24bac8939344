#pragma once
// Monotonic milliseconds of the device module: the kit clock, so tests can
// drive the module's timing.

#include <cstdint>

#include "VRLExternal/webrtc/rtc_base/vrl_adm_namespace.h"
#include "VRLSdwan/Utils/KitClock.h"

namespace rtc {
VRL_ADM_NAMESPACE_BEGIN
inline int64_t TimeMillis() { return vrl::KitClock::steadyMs(); }
VRL_ADM_NAMESPACE_END
}  // namespace rtc
