#pragma once
// Units the media path converts between: the rates the kit decides and
// reports are in kbit/s, the codecs and FFmpeg take bit/s.

namespace vrl {

constexpr int kBitsPerKbit = 1000;

}  // namespace vrl
