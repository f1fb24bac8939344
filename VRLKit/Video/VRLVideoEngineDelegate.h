#pragma once
// Receiver of the video engine's output (the call manager): decoded remote
// images, the local preview and the notice that remote video stops for low
// bandwidth. Every call arrives on the dispatch pool's main strand.

#include <memory>

class OXVideoImageBuffer;
class VRLVideoFrameContext;

class VRLVideoEngineDelegate {
public:
    virtual void onRemoteVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                                         std::shared_ptr<VRLVideoFrameContext> context, long long uid) = 0;
    virtual void onLocalVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                                        std::shared_ptr<VRLVideoFrameContext> context) = 0;
    virtual void onStopAcceptVideo(bool stop) = 0;
    virtual ~VRLVideoEngineDelegate() = default;
};

// A render view the application registers per member; the engine only keeps
// it and logs its identifier.
class VRLGLView {
public:
    virtual long long viewIdentifier() const = 0;
    virtual ~VRLGLView() = default;
};
