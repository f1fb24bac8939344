/*
 * Scans the samples once for the greatest magnitude, giving 0 for a null or empty vector.
 */
#include "VRLExternal/webrtc/rtc_base/signal_processing.h"

#include <cstdlib>

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

int16_t WebRtcSpl_MaxAbsValueW16(const int16_t* vector, size_t length) {
    constexpr int kMax = 32767;
    int best = 0;
    if (vector == nullptr) return 0;
    for (size_t i = 0; i < length; ++i) {
        // Widened to int first, because 32768 does not fit in int16_t.
        const int a = std::abs(static_cast<int>(vector[i]));
        if (a > best) best = a;
    }
    return static_cast<int16_t>(best > kMax ? kMax : best);
}

VRL_ADM_NAMESPACE_END
}  // namespace webrtc
