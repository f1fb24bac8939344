#pragma once
// The device module's own classes share names with the echo canceller's
// library (webrtc::, rtc::). Ours live in this inline namespace, so the
// mangled names differ and the two can never be mixed up in one binary,
// while source code still spells webrtc::AudioDeviceBuffer and the like.

#define VRL_ADM_NAMESPACE_BEGIN inline namespace vrl_adm {
#define VRL_ADM_NAMESPACE_END }
