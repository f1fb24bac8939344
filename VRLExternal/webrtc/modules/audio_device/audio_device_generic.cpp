/*
 * Gives the optional device features a default answer, so a device class overrides only those it
 * supports. Each default logs an error and reports failure through its result: false for an
 * availability query, -1 for the others.
 */
#include "VRLExternal/webrtc/modules/audio_device/audio_device_generic.h"

#include "VRLExternal/webrtc/rtc_base/logging.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

namespace {
constexpr const char* kNotSupported = ": Not supported on this platform";
}

bool AudioDeviceGeneric::BuiltInAECIsAvailable() const {
    RTC_LOG(LS_ERROR) << "BuiltInAECIsAvailable" << kNotSupported;
    return false;
}
bool AudioDeviceGeneric::BuiltInAGCIsAvailable() const {
    RTC_LOG(LS_ERROR) << "BuiltInAGCIsAvailable" << kNotSupported;
    return false;
}
bool AudioDeviceGeneric::BuiltInNSIsAvailable() const {
    RTC_LOG(LS_ERROR) << "BuiltInNSIsAvailable" << kNotSupported;
    return false;
}
// The requested state is ignored, so even switching the feature off returns -1.
int32_t AudioDeviceGeneric::EnableBuiltInAEC(bool) {
    RTC_LOG(LS_ERROR) << "EnableBuiltInAEC" << kNotSupported;
    return -1;
}
int32_t AudioDeviceGeneric::EnableBuiltInAGC(bool) {
    RTC_LOG(LS_ERROR) << "EnableBuiltInAGC" << kNotSupported;
    return -1;
}
int32_t AudioDeviceGeneric::EnableBuiltInNS(bool) {
    RTC_LOG(LS_ERROR) << "EnableBuiltInNS" << kNotSupported;
    return -1;
}
// A result of -1 means no count is available, as distinct from 0 underruns.
int32_t AudioDeviceGeneric::GetPlayoutUnderrunCount() const {
    RTC_LOG(LS_ERROR) << "GetPlayoutUnderrunCount" << kNotSupported;
    return -1;
}

VRL_ADM_NAMESPACE_END
}  // namespace webrtc
