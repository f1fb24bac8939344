#pragma once
// How one member (the viewer) shows this user, built from the viewer's last
// UI layout and handed to the video engine.

#include <cstdint>

#include "VRLSdwan/UIProxy/OXVideoDecoderCapacity.h"

struct OXMemberUIOfMeInfo {
    int64_t viewerUid = 0;
    int16_t screenWidth = 0;
    int16_t screenHeight = 0;
    float biggestArea = 0;  // largest view of another member (viewer's own preview left out)
    float totalArea = 0;    // sum of the views of other members, each at least biggestArea / 10
    uint8_t memberCount = 0;
    uint8_t streamType = 0;  // forced stream type of this user's record
    int16_t x = 0;
    int16_t y = 0;
    int16_t width = 0;
    int16_t height = 0;
    float bigViewShare = 0;
    bool viewerShowsSelf = false;
    OXVideoDecoderCapacity decoderCapacity;
};
