#pragma once
// Read-only facts about an echo-cancellation state, for tests and logs.

#include "VRLKit/Audio/Device/webrtc_aec/webrtc_aec.h"

namespace vrl {

// Samples per frame (0 for a null state).
int webrtcAecFrameSamplesForTesting(const webrtc_aec_state* state);
// Frequency bands the frames are split into before cancellation (1: none).
int webrtcAecBandCountForTesting(const webrtc_aec_state* state);
// Whether the adaptive digital gain runs.
bool webrtcAecAdaptiveGainForTesting(const webrtc_aec_state* state);

}  // namespace vrl
