#pragma once
// The UI proxy of the screen-share participant: it shows no member's video,
// so the transport requests no member's stream for it.

#include <vector>

#include "VRLSdwan/UIProxy/VRLUIApplication.h"

class ScreenRecorderUIApplication : public VRLUIApplication {
public:
    // Answers an empty member list and no further ids, later, on SharedQ.
    void getDisplayedUserVideoInfo(std::vector<long long> userIds, VideoInfoCompletion completion) override;
};
