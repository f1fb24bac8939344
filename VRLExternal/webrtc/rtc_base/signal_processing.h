#pragma once
// The largest absolute value of a vector of 16-bit samples (the level of a
// chunk of PCM); |-32768| is reported as 32767.

#include <cstddef>
#include <cstdint>

int16_t WebRtcSpl_MaxAbsValueW16(const int16_t* vector, size_t length);
