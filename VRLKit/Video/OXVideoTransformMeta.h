#pragma once
// The video transform (rotation, mirroring, crop) in force for a frame. The
// engine fills it from transform commands; the pipeline only carries it.

#include <cstdint>
#include <string>

struct OXVideoTransformMeta {
    // 1 while no transform is in force for the member.
    int32_t inactive = 0;
    int64_t operatorUid = 0;
    int64_t targetUid = 0;
    std::string json;
};
