#pragma once
// The call's synthetic camera picture without its per-pixel sine and cosine
// at feeding time: the moving body is drawn once per phase of the pattern's
// period, and each frame copies its phase's body and redraws only the counter
// band. The picture is the one drawFrame gives.

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/VRLKit/Video/VideoCallPattern.h"

namespace videocall {

class PatternFrames {
public:
    PatternFrames(int w, int h) : w_(w), h_(h), cw_((w + 1) / 2), ch_((h + 1) / 2) {
        const auto period = static_cast<unsigned>(kPatternPeriodFrames);
        const size_t lumaBytes = static_cast<size_t>(w) * h;
        const size_t chromaBytes = static_cast<size_t>(cw_) * ch_;
        for (unsigned p = 0; p < period; ++p) {
            std::vector<uint8_t> f(lumaBytes + 2 * chromaBytes);
            uint8_t* y = f.data();
            uint8_t* u = y + lumaBytes;
            drawFrame(p, w, h, y, w, u, cw_, u + chromaBytes, cw_);
            bodies_.push_back(std::move(f));
        }
        while (band_ < h && (band_ + 0.5) / h < kBandShare) ++band_;
    }

    // Writes frame `counter` into an I420 image's planes.
    void draw(uint32_t counter, uint8_t* y, int ys, uint8_t* u, int us, uint8_t* v, int vs) const {
        const std::vector<uint8_t>& body = bodies_[counter % bodies_.size()];
        const uint8_t* by = body.data();
        const uint8_t* bu = by + static_cast<size_t>(w_) * h_;
        const uint8_t* bv = bu + static_cast<size_t>(cw_) * ch_;
        for (int r = 0; r < h_; ++r) {
            uint8_t* row = y + static_cast<size_t>(r) * ys;
            if (r < band_) {
                for (int c = 0; c < w_; ++c) row[c] = lumaAt(counter, c, r, w_, h_);
            } else {
                std::memcpy(row, by + static_cast<size_t>(r) * w_, static_cast<size_t>(w_));
            }
        }
        for (int r = 0; r < ch_; ++r) {
            std::memcpy(u + static_cast<size_t>(r) * us, bu + static_cast<size_t>(r) * cw_, static_cast<size_t>(cw_));
            std::memcpy(v + static_cast<size_t>(r) * vs, bv + static_cast<size_t>(r) * cw_, static_cast<size_t>(cw_));
        }
    }

private:
    int w_;
    int h_;
    int cw_;
    int ch_;
    int band_ = 0;
    std::vector<std::vector<uint8_t>> bodies_;
};

}  // namespace videocall
