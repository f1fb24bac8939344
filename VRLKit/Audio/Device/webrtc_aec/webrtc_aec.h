#pragma once
// Echo cancellation and gain control of one 10 ms mono capture stream, as
// plain functions over an opaque state. The canceller compares each
// microphone frame with the loudspeaker frame that was played at the same
// time and removes the echo of it; the gain controller then applies a fixed
// and, when asked for, an adaptive digital gain.
//
// Only the rates the canceller supports are accepted (16, 32 and 48 kHz) and
// only one channel; webrtc_aec_state_init refuses anything else with a null
// state. A null state makes every other function do nothing, so a caller
// whose state could not be made keeps working: cancel then writes nothing to
// `out` (the frame length is the state's), so a caller processing in place
// keeps its audio and one with a separate `out` copies nearEnd itself.
//
// A state is not thread-safe: its owner serialises every call on it.

#include <cstdint>

extern "C" {

struct webrtc_aec_state;

// Creation flags.
constexpr uint64_t kWebRtcAecFlagLinearEchoPath = 1u << 0;   // linear and stable echo path
constexpr uint64_t kWebRtcAecFlagAdaptiveGain = 1u << 1;     // adaptive digital gain

// Null when the rate or channel count is not supported.
webrtc_aec_state* webrtc_aec_state_init(int sampleRate, int channels, uint64_t flags);
// Sets the fixed digital gain (clamped to [0, 49] dB; not a number gives 0).
// The adaptive gain keeps the mode the state was created with.
void webrtc_aec_state_fixed_gain(webrtc_aec_state* state, float gainDb);
void webrtc_aec_state_destroy(webrtc_aec_state* state);
// Processes one frame of sampleRate / 100 samples. `out` may equal `nearEnd`.
// A null `farEnd` counts as silence. delayMs <= 0 keeps the canceller's own
// delay estimate; levelChanged tells canceller and gain controller that the
// microphone's analog level changed before this frame.
void webrtc_aec_cancel(webrtc_aec_state* state, const int16_t* nearEnd, const int16_t* farEnd,
                       int16_t* out, int delayMs, bool levelChanged);
// Whether the caller uses the processed output (false while muted).
void webrtc_aec_output_usage(webrtc_aec_state* state, bool used);

}  // extern "C"
