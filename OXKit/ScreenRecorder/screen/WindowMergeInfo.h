#pragma once
// The patches one exclusion pass prepared: entry i pastes src_rects[i] of
// images[image_indexes[i]] at dst_rects[i] of the captured frame. The
// parallel lists may come from outside code, so readers check every index.

#include <cstdint>
#include <memory>
#include <vector>

#include "OXKit/ScreenRecorder/screen/DesktopFrame.h"
#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"

struct WindowMergeInfo {
    bool full = false;
    std::vector<int> image_indexes;
    std::vector<DesktopRect> src_rects;
    std::vector<DesktopRect> dst_rects;
    std::vector<int> reserved;
    std::vector<int64_t> window_ids;
    std::vector<std::shared_ptr<DesktopFrame>> images;
    std::vector<bool> alpha_flags;
    std::vector<int64_t> durations;

    // True when any of the lists a paste needs is empty.
    bool HasNoPatch() const {
        return image_indexes.empty() || src_rects.empty() || dst_rects.empty() || reserved.empty() ||
               window_ids.empty() || images.empty() || alpha_flags.empty();
    }
    void Clear() { *this = WindowMergeInfo(); }
};
