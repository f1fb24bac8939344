#pragma once
// The suppressor's per-stream state. Internal to the kit: callers see only
// the opaque DenoiseState of rnnoise.h.

#include "VRLKit/Audio/rnnoise/RnnConstants.h"

struct DenoiseState {
    float analysis_mem[vrl::rnn::kFrameSize];      // previous high-passed frame
    float cepstral_mem[vrl::rnn::kCepsMem][vrl::rnn::kBands];
    int memid;                                     // next cepstral row to write
    float synthesis_mem[vrl::rnn::kFrameSize];     // second half of the last synthesis
    float pitch_buf[vrl::rnn::kPitchBufSize];      // latest high-passed input, oldest first
    float last_gain;                               // pitch gain of the last frame
    int last_period;                               // pitch period of the last frame
    double mem_hp_x[2];                            // high-pass memory
    float lastg[vrl::rnn::kBands];                 // last band gains
    float vad_gru_state[vrl::rnn::kVadNeurons];
    float noise_gru_state[vrl::rnn::kNoiseNeurons];
    float denoise_gru_state[vrl::rnn::kDenoiseNeurons];
    float attenuation_limit;                       // 0: off
};
