#pragma once
// Test helper: wraps raw Opus packets in an Ogg Opus file (RFC 7845) so the
// opus-tools can read what the wrapper produced.

#include <string>
#include <vector>

namespace vrltest {

// One mono stream at 48 kHz; `frameSamples` samples per packet at 48 kHz;
// `preSkip` from the encoder's lookahead. Returns the file bytes.
std::string wrapOpusInOgg(const std::vector<std::string>& packets, int frameSamples, int preSkip, int inputRate);

}  // namespace vrltest
