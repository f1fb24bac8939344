#pragma once
// A camera with the capture formats it offers, in the order of preference:
// larger pictures first; among equal sizes the rates up to 40 fps from the
// highest down, then the rates above 40 from the lowest up.

#include <cstdint>
#include <string>
#include <vector>

#include "VRLKit/Audio/Device/VRLDeviceId.h"

struct NativeCameraSupportParam {
    int32_t fps = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t pix_fmt = 0;
    int32_t codec_id = 0;

    // 0 for equal sizes; else the area difference, then the width, then the
    // height difference (this minus other). Positive: this is larger.
    int32_t compareSize(const NativeCameraSupportParam& other) const;
    int32_t getIntRatioLandscape() const;
    static int32_t calcIntRatioLandscape(int width, int height);
};

// True when a comes before b in the order above (a strict weak ordering).
bool cameraParamBefore(const NativeCameraSupportParam& a, const NativeCameraSupportParam& b);

struct NativeCameraInfo {
    int32_t index = 0;
    VRLDeviceId device;
    // What a capture input opens (the device node); never shown.
    std::string devicePath;
    std::vector<NativeCameraSupportParam> params;

    // Index into params of the format to capture `width` x `height` with;
    // -1 when there are no formats.
    int32_t autoSelectBySize(int width, int height) const;
    std::string testToString() const;
};

bool operator==(const NativeCameraInfo& a, const NativeCameraInfo& b);
void sortDevideParamList(NativeCameraInfo& camera);
