#pragma once
// What stands in for the platform's video pixel buffer on Linux: host planes
// with the platform's four-character format type. Shared ownership is its
// retain and release. Nothing on Linux makes hardware surfaces; applications
// and tests that register a surface builder hand these around.

#include <cstdint>
#include <memory>
#include <vector>

namespace cvstub {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(d));
}

// The format types the interop knows.
constexpr uint32_t kFormat420Planar = fourcc('y', '4', '2', '0');
constexpr uint32_t kFormat422Uyvy = fourcc('2', 'v', 'u', 'y');
constexpr uint32_t kFormat420BiPlanarFull = fourcc('4', '2', '0', 'f');
constexpr uint32_t kFormat420BiPlanarVideo = fourcc('4', '2', '0', 'v');
constexpr uint32_t kFormat422Yuyv = fourcc('y', 'u', 'v', 's');
constexpr uint32_t kFormat32Bgra = fourcc('B', 'G', 'R', 'A');
constexpr uint32_t kFormat24Rgb = 24;

struct PixelBuffer {
    uint32_t formatType = 0;
    int width = 0;
    int height = 0;
    std::vector<int> bytesPerRow;
    std::vector<std::vector<uint8_t>> planes;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

}  // namespace cvstub
