#pragma once
// Helpers shared by the platform device's source files.

#include <cstdint>

#include "VRLExternal/webrtc/hal/AudioHal.h"
#include "VRLExternal/webrtc/rtc_base/logging.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN
namespace audio_device_mac {

constexpr uint32_t kEngineBytesPerSample = 2;
constexpr uint32_t kEngineBitsPerSample = 16;

// Reads a property of a fixed-size type.
template <class T>
vrl::hal::Status getValue(vrl::hal::AudioHal& hal, vrl::hal::ObjectID id, const vrl::hal::PropertyAddress& a,
                          T* value) {
    uint32_t size = sizeof(T);
    return hal.GetPropertyData(id, a, &size, value);
}

// Logs a stream format at verbose severity under `title`.
void logFormat(const char* title, const vrl::hal::StreamFormat& f);

// The engine's packed, interleaved signed 16-bit format.
vrl::hal::StreamFormat engineFormat(uint32_t rate, uint32_t channels);

}  // namespace audio_device_mac
VRL_ADM_NAMESPACE_END
}  // namespace webrtc
