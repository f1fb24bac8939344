#pragma once
// Two audio_call_kit processes over the test service's relay, with the
// impairment proxy in front of kit A: every datagram between the kits
// crosses the proxy once. Kit A plays the mic plan (tone bursts, then a
// clip) and kit B's speaker output is analysed (EngineCallHarness.h).
// Shared by the end-to-end test and the benchmark beside GStreamer.
#include <map>
#include <string>
#include <vector>

#include "tests/VRLKit/Audio/engine/EngineCallHarness.h"

namespace enginecall {

struct TwoProcessSettings {
    std::string kitPath;       // the audio_call_kit executable
    double loss = 0;
    double delayMs = 0;        // the proxy's fixed delay, each way
    double jitterMs = 0;       // plus uniform -jitter..+jitter
    int seed = 11;
    int bursts = 20;
    bool outage = false;       // a whole 300 ms outage in the quiet before the clip
    bool senderFilters = true; // kit A's capture filters
    bool senderMusic = false;  // kit A's encoder in music mode
};

struct TwoProcessCall {
    Figures figures;
    std::map<std::string, long> result;  // kit B's RESULT line
    std::map<std::string, long> resultA; // kit A's RESULT line (its encoder's settings)
    std::string cpuA, cpuB;              // the kits' CPU lines
    std::string error;
};

TwoProcessCall runTwoProcessCall(const TwoProcessSettings& s, const std::vector<int16_t>& clip,
                                 const vrltest::TestDataDir& dir);

}  // namespace enginecall
