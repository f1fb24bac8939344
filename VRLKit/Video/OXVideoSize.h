#pragma once
// Width and height of a video image in pixels.

#include <cstdint>

struct OXVideoSize {
    int32_t width = 0;
    int32_t height = 0;

    int64_t area() const { return static_cast<int64_t>(width) * height; }
    bool isEmpty() const { return width == 0 && height == 0; }
    bool operator==(const OXVideoSize& o) const { return width == o.width && height == o.height; }
    bool operator!=(const OXVideoSize& o) const { return !(*this == o); }
};
