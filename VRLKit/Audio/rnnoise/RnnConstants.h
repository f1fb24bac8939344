#pragma once
// Fixed sizes of the noise suppressor.

namespace vrl::rnn {

constexpr int kFrameSize = 480;                // 10 ms at 48 kHz
constexpr int kWindowSize = 2 * kFrameSize;    // analysis window and transform
constexpr int kFreqSize = kFrameSize + 1;      // bins 0..480, 50 Hz apart
constexpr int kBands = 22;
constexpr int kBinsPerBandUnit = 4;            // band edges are given in units of 4 bins
constexpr int kCepsMem = 8;
constexpr int kDeltaCeps = 6;
constexpr int kFeatures = kBands + 3 * kDeltaCeps + 2;  // 42
constexpr int kPitchMinPeriod = 60;
constexpr int kPitchMaxPeriod = 768;
constexpr int kPitchFrameSize = 960;
constexpr int kPitchBufSize = kPitchMaxPeriod + kPitchFrameSize;  // 1728
constexpr int kVadNeurons = 24;
constexpr int kNoiseNeurons = 48;
constexpr int kDenoiseNeurons = 96;
// The bins above band 21's edge (20 kHz) belong to no band.
constexpr int kBandedBins = 100 * kBinsPerBandUnit;

}  // namespace vrl::rnn
