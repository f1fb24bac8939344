#pragma once
// What a video engine of the kit asks of the platform: the display kept
// awake while its video runs (one counted share of the process's hold per
// engine), the power settings around it, and whether its device manager has
// a camera nobody holds open. Every engine a client stack makes gets these
// before it starts; an engine without them never holds the display and
// always answers that no camera is available.

#include <memory>

#include "VRLKit/Video/VRLVideoEngine.h"

class KitVideoPlatform {
public:
    // The hooks for `engine`. The camera check reads the engine's device
    // manager when asked, so it may be linked after the hooks are installed.
    static VRLVideoEnginePlatform hooksFor(const std::shared_ptr<VRLVideoEngine>& engine);
};
