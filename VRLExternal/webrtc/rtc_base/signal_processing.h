#pragma once
// The largest absolute value of a vector of 16-bit samples (the level of a
// chunk of PCM); |-32768| is reported as 32767.

#include <cstddef>
#include <cstdint>

#include "VRLExternal/webrtc/rtc_base/vrl_adm_namespace.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN
int16_t WebRtcSpl_MaxAbsValueW16(const int16_t* vector, size_t length);
VRL_ADM_NAMESPACE_END
}  // namespace webrtc
