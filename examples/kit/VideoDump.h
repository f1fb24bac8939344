#pragma once
// Writes the luma of the other members' video, halved in each direction, as
// PGM files named "<uid>-<monotonic µs>.pgm" into a directory the caller
// names, for tools that check what arrived and when (the monotonic clock is
// the one every process of the machine shares). Each file appears whole:
// it is written under a temporary name and renamed.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "VRLKit/Video/OXVideoImageBuffer.h"

class VideoDump {
public:
    explicit VideoDump(std::string dir) : dir_(std::move(dir)) {}

    void write(const OXVideoImageBuffer& image, long long from) const {
        const OXPixelFormat format = image.getPixelFormat();
        if (format != OX_PIX_FMT_YUV420P && format != OX_PIX_FMT_NV12) return;
        const OXVideoSize size = image.getImageSize();
        const uint8_t* luma = image.data(0);
        const int stride = image.stride(0);
        if (!luma || stride < size.width || size.width < kStep || size.height < kStep) return;
        const int w = size.width / kStep, h = size.height / kStep;
        std::vector<uint8_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                pixels[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
                    luma[static_cast<size_t>(y * kStep) * static_cast<size_t>(stride) + static_cast<size_t>(x * kStep)];
        const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
        const std::string name = dir_ + "/" + std::to_string(from) + "-" + std::to_string(us) + ".pgm";
        const std::string part = name + ".part";
        std::FILE* f = std::fopen(part.c_str(), "wb");
        if (!f) return;
        std::fprintf(f, "P5\n%d %d\n255\n", w, h);
        const bool written = std::fwrite(pixels.data(), 1, pixels.size(), f) == pixels.size();
        if (std::fclose(f) == 0 && written) std::rename(part.c_str(), name.c_str());
    }

private:
    static constexpr int kStep = 2;
    std::string dir_;
};
