#pragma once
// The per-member records the quality collector keeps for every remote member
// of a call, and the kinds of audio a member's playout reports.

#include <cstdint>
#include <string>
#include <vector>

#include "VRLKit/CallQuality/VRLPublicIndicator.h"

// What a member's playout produced for one block of audio.
enum VRLAudioCatonFrameType : int32_t {
    // A frame was decoded, normally or with in-band forward error correction.
    VRLAudioCatonFrameDecoded = 1,
    // A lost frame was concealed while the member's audio was playing.
    VRLAudioCatonFrameConcealed = 2,
    // Silence inserted while the member's audio was not playing.
    VRLAudioCatonFrameSilenceIdle = 3,
    // Silence inserted while the jitter buffer waited for data.
    VRLAudioCatonFrameSilenceWaiting = 4,
};

// Stall record of one member's audio or video; each medium uses its own
// fields (see the comments).
struct VRLCatonParam {
    // audio: stall reports in the current run
    int32_t runCount = 0;
    // audio: last volume level of the member's decoded audio
    int32_t volume = 0;
    // audio: stall time of the current run, ms
    int64_t runDuration = 0;
    // audio: counted stall time; video: sum of reported stalls (ms)
    int64_t stallTotal = 0;
    // video: start of the open session period (wall ms), 0 when closed
    int64_t sessionBegin = 0;
    // audio: sum of reported session durations; video: closed session time
    int64_t sessionTotal = 0;
    bool valid = true;
    // computed by the call-data report
    double stallRate = 0;
    // audio: end of the first counted stall; video: alternates stall time / 0
    int64_t lastStallMark = 0;
    std::vector<double> audioStallDurations;
    std::vector<double> videoStallDurations;
    std::vector<double> audioStallIntervals;
    std::vector<double> videoStallIntervals;
};

// Figures of one member that the engines append while the call runs.
struct VRLOtherImportantIndicators {
    bool valid = true;
    std::vector<double> jitterLengths;
    std::vector<double> jitterBufferLossRates;
    std::vector<double> skippedFrameRates;
    VRLPublicIndicator decodeCost;
};

// Received figures of one member and the summaries the report computes.
struct VRLNetworkDetailParam {
    VRLPublicIndicator audioStallDuration;
    VRLPublicIndicator videoStallDuration;
    VRLPublicIndicator audioInBitrate;
    VRLPublicIndicator videoInBitrate;
    VRLPublicIndicator videoInFrameRate;
    VRLPublicIndicator jitterState;
    // "width*height" texts
    std::string largestSize;
    std::string smallestSize;
    // start of the server-time minute in which the record was made
    int64_t startTime = 0;
    bool valid = true;
};

// The first-video request of one member.
struct VRLFirstVideoEntry {
    int32_t cost = 0;
    int32_t requests = 0;
    int32_t successes = 0;
    int64_t requestTime = 0;
    bool waiting = false;
};

// Size texts "width*height": a larger area replaces `size` (setMaxResolution),
// a smaller one replaces it (setMinResolution); an empty text takes any size.
void setMaxResolution(std::string& size, int32_t width, int32_t height);
void setMinResolution(std::string& size, int32_t width, int32_t height);
