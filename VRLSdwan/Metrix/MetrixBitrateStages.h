#pragma once
// The stages of the bitrate decision that need no state of the metrics
// object: each takes a small record of what the earlier stages found and
// returns the next one, so every stage can be checked on worked examples.
// VRLMetrix::runBitrateDecision strings them together with the stages that
// read or write its own state (uplink budget, participant survey, silence,
// total budget).

#include <cstdint>

namespace vrl {
namespace metrix {

// "No figure yet" for the smallest downlinks of the survey.
constexpr int kNoBandwidth = 99999999;

// What the survey of the other participants found.
struct ParticipantSurvey {
    // Participants in the call, this user included (1 without a list).
    int members = 1;
    // Participants that are people (not services), this user excluded.
    int realUsers = 1;
    int micOpen = 0;
    // Smallest downlink of anyone, of anyone who shows this user large, and
    // of anyone who shows this user small (kbit/s; kNoBandwidth for none).
    int minAll = kNoBandwidth;
    int minMain = kNoBandwidth;
    int minThumb = kNoBandwidth;
    bool hasMain = false;
    bool hasThumb = false;
    // Participants whose layout shows this user.
    int showingMe = 0;
};

// The candidate stream rates the survey and the uplink allow.
struct BitrateCandidates {
    // Open microphones counted, at most 6.
    int micShares = 0;
    int main = 0;
    int thumb = 0;
    // The main candidate with the small-video floor applied.
    int mainOrFloor = 0;
    // The smallest downlink's share per open microphone, floored at the
    // small-video rate.
    int allShare = 0;
    bool limitedByUp = false;
};

BitrateCandidates bitrateCandidates(const ParticipantSurvey& survey, int uplinkKbps);

// The smallest downlink's share of `payloadPercent` (in 64 bits: a peer may
// report a downlink near the int range).
int shareOfAll(const BitrateCandidates& candidates, int payloadPercent);

// What the split of the total budget into the three streams needs.
struct StreamSplitInputs {
    int total = 0;
    int allShare = 0;     // shareOfAll at the payload percent
    int thumbBudget = 0;  // thumb candidate times the payload percent
    int softLimit = 0;    // the session's soft bitrate limit (0: none)
    bool hasMain = false;
    bool hasThumb = false;
    int showingMe = 0;
    bool limitedByUp = false;
    bool ownMuted = false;
};

struct StreamRates {
    int audio = 0;
    int thumb = 0;
    int main = 0;
};

// Audio first, then thumbnail and main video.
StreamRates splitStreams(const StreamSplitInputs& in);

// What the video-size adjustment of the main stream needs.
struct VideoSizeInputs {
    int total = 0;
    int softLimit = 0;
    int showingMe = 0;
    // Largest share of a screen and largest view (pixels) this user is shown
    // in, and the share of the big views among the views of this user.
    float biggestRatio = 0;
    int biggestSize = 0;
    float bigViewShare = 0;
    // Whether this decision writes its detail log lines.
    bool logDetail = false;
};

// Main and thumbnail rates after the adjustment to how large this user is
// shown.
StreamRates adjustMainForVideoSize(const StreamRates& split, const VideoSizeInputs& in);

// Audio never above both videos under a small soft limit.
int finalAudio(const StreamRates& rates, int softLimit);

}  // namespace metrix
}  // namespace vrl
