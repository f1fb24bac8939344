#pragma once
// The recurrent-network noise suppressor: cleans 10 ms frames of 48 kHz mono
// speech (480 floats on the 16-bit scale) one at a time, with one frame of
// delay, and gives each frame's voice probability. An optional attenuation
// limit keeps every band from being pulled below a floor.
//
// These plain functions are the suppressor's whole interface; everything
// else it uses is internal to the kit.

extern "C" {

typedef struct DenoiseState DenoiseState;

// Samples per frame: the suppressor works at 48 kHz only.
constexpr int kRnnoiseFrameSamples = 480;
// rnnoise_set_param request that sets the attenuation limit.
constexpr int kRnnoiseParamAttenuationLimit = 1;

int rnnoise_get_size(void);
// Clears the whole state (limit off); gives 0, or -1 for a null state.
int rnnoise_init(DenoiseState* st);
// A cleared state, or null when memory is exhausted.
DenoiseState* rnnoise_create(void);
void rnnoise_destroy(DenoiseState* st);
// Denoises kRnnoiseFrameSamples floats of `in` into `out` (which may be
// `in`) and gives the voice probability in [0, 1]. Samples that are not
// numbers count as 0 and samples beyond the 16-bit range are held at it.
float rnnoise_process_frame(DenoiseState* st, float* out, const float* in);
// Request kRnnoiseParamAttenuationLimit: 0 turns the limit off; a value in
// (0.000001, 1] is the smallest band gain; anything else becomes 0.000001.
// Other requests are ignored.
void rnnoise_set_param(DenoiseState* st, int request, float value);

}  // extern "C"
