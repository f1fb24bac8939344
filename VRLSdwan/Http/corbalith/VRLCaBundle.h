#pragma once
// The kit's built-in root certificates: concatenated PEM certificates ending
// in a zero byte, and their length in bytes including that zero byte.
// Generated at build time from the distribution's public root list.

#include <cstdint>

extern const char acca_bundle[];
extern const int32_t acca_bundle_size;
