#pragma once
// A capture that receives frames as platform pixel buffers, instead of as
// bytes, turns them into hardware images through such a handle. The camera
// capture makes one at every start through g_hw_cap_fac.

#include <memory>

#include "VRLKit/Video/OXVideoImageBuffer.h"

struct AVPacket;
struct AVRational;

class HWCaptureSurfaceHandle {
public:
    // The packet flag with which a caller asks for a packet that carries a
    // pixel buffer instead of bytes.
    static constexpr int kHardwareSurfaceRequestFlag = 0x40000000;

    virtual ~HWCaptureSurfaceHandle() = default;
    virtual bool tryInit() = 0;
    virtual bool canUseHardwareCaptureSurface() const = 0;
    virtual bool isHardwareSurfacePkt(const AVPacket* packet) const = 0;
    virtual std::shared_ptr<OXVideoImageBuffer> outputFrame(AVPacket* packet, const AVRational* timeBase, int width,
                                                            int height) = 0;
    virtual void unrefHardwareSurface(AVPacket* packet) = 0;
    virtual std::shared_ptr<OXVideoImageBuffer> getAndClearLastFrame() = 0;
};

using HWCaptureSurfaceHandleFactory = std::shared_ptr<HWCaptureSurfaceHandle> (*)();

// Factory of hardware capture-surface handles; null at load. The capture's
// constructor installs the platform's factory when it is empty.
extern HWCaptureSurfaceHandleFactory g_hw_cap_fac;
