#pragma once
// Frame processing with the numeric conventions spelled out.
//
// The suppressor works on samples of the 16-bit scale with a forward
// transform scaled by 1/960 and an unscaled inverse, the conventions the
// model was trained with. Other ports of the same network differ only in
// these scales: FFmpeg's arnndn filter, for one, behaves exactly as this
// code run on samples of the +-1 scale (1/32768) with an unscaled forward
// and a 1/960 inverse transform, so its band features sit about 31 dB lower
// and it removes more steady noise. Tests use that form to compare the two
// implementations of the network sample by sample.

struct DenoiseState;

namespace vrl::rnn {

struct FrameScale {
    float sample = 1.0f;             // input multiplied by it, output divided by it
    float forward = 1.0f / 960.0f;   // forward transform scale
    float inverse = 1.0f;            // inverse transform scale
};

// The arnndn filter's conventions, for comparisons with it.
constexpr FrameScale kArnndnScale{1.0f / 32768.0f, 1.0f, 1.0f / 960.0f};

float process_frame(DenoiseState* st, float* out, const float* in, const FrameScale& scale);

}  // namespace vrl::rnn
