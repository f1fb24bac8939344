#pragma once
// Pixel format code of video images: a signed 32-bit value in FFmpeg's
// pixel-format numbering; -1 means none. The video layer names the values it
// handles here.

#include <cstdint>

enum OXPixelFormat : int32_t {};
