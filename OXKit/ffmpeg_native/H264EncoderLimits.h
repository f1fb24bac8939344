#pragma once
// The largest picture the kit's H.264 encoder takes: one of this many pixels
// or more (anything above 3840x2160) is refused, so whatever sizes an H.264
// stream of the kit stays below it.

#include <cstdint>

constexpr int64_t kH264MaxPixels = 8294401;
