#pragma once
// A log form of the first bytes of a frame: the bytes themselves when they
// are all 1..127, hexadecimal when fewer than three quarters are, and both
// (the text with "~" for other bytes, then its hex) in between. Frames carry
// application data, so the result belongs in debug-level lines only, passed
// through VRLLogText::escape.

#include <cstddef>
#include <cstdint>
#include <string>

std::string guessASCIIPrintableOrHexPrint(const uint8_t* data, size_t size, size_t n);
