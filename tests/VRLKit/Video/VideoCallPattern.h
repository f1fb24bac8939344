#pragma once
// The synthetic camera of the two-process video call: a smooth moving
// pattern whose top band carries the frame counter in 16 large cells, drawn
// in coordinates relative to the image so that a reference can be drawn at
// whatever size the receiver decodes. The receiver reads the counter back and
// measures the luma PSNR against the reference of that counter.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace videocall {

constexpr int kCounterBits = 16;
constexpr double kBandShare = 0.25;  // the counter band's share of the height
constexpr uint8_t kDark = 16;
constexpr uint8_t kBright = 235;
constexpr uint8_t kChromaMid = 128;
constexpr double kPatternMid = 128;
constexpr double kPatternAmp = 80;
constexpr double kPatternPeriodFrames = 60;
constexpr double kTwoPi = 6.283185307179586;

inline uint8_t lumaAt(uint32_t counter, int x, int y, int w, int h) {
    const double u = (x + 0.5) / w;
    const double v = (y + 0.5) / h;
    if (v < kBandShare) {
        const int bit = std::min(kCounterBits - 1, static_cast<int>(u * kCounterBits));
        return ((counter >> bit) & 1) ? kBright : kDark;
    }
    const double s = std::sin(kTwoPi * (u + counter / kPatternPeriodFrames)) * std::cos(kTwoPi * v);
    return static_cast<uint8_t>(std::lround(kPatternMid + kPatternAmp * s));
}

// Fills an I420 image's planes.
inline void drawFrame(uint32_t counter, int w, int h, uint8_t* y, int ys, uint8_t* u, int us, uint8_t* v, int vs) {
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) y[r * ys + c] = lumaAt(counter, c, r, w, h);
    }
    for (int r = 0; r < (h + 1) / 2; ++r) {
        std::memset(u + r * us, kChromaMid, static_cast<size_t>((w + 1) / 2));
        std::memset(v + r * vs, kChromaMid, static_cast<size_t>((w + 1) / 2));
    }
}

// The counter a decoded luma plane carries: each cell's centre sampled.
inline uint32_t readCounter(const uint8_t* y, int ys, int w, int h) {
    uint32_t n = 0;
    const int row0 = static_cast<int>(h * kBandShare * 0.3);
    const int row1 = static_cast<int>(h * kBandShare * 0.7);
    for (int bit = 0; bit < kCounterBits; ++bit) {
        const int c0 = static_cast<int>((bit + 0.3) * w / kCounterBits);
        const int c1 = static_cast<int>((bit + 0.7) * w / kCounterBits);
        long sum = 0;
        long cnt = 0;
        for (int r = row0; r < row1; ++r) {
            for (int c = c0; c < c1; ++c) {
                sum += y[r * ys + c];
                ++cnt;
            }
        }
        if (cnt > 0 && sum / cnt > (kDark + kBright) / 2) n |= 1u << bit;
    }
    return n;
}

// Luma PSNR of a decoded plane against the reference of `counter`, capped
// at 99 dB for an exact match.
inline double lumaPsnr(uint32_t counter, const uint8_t* y, int ys, int w, int h) {
    constexpr double kPeak = 255.0 * 255.0;
    constexpr double kExact = 99.0;
    double se = 0;
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const double d = static_cast<double>(y[r * ys + c]) - lumaAt(counter, c, r, w, h);
            se += d * d;
        }
    }
    const double mse = se / (static_cast<double>(w) * h);
    return mse <= 0 ? kExact : std::min(kExact, 10.0 * std::log10(kPeak / mse));
}

}  // namespace videocall
