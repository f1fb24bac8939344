#pragma once
// The capture-surface handle on Linux. Cameras here deliver bytes, never
// pixel buffers, and no surface interop builder exists, so the handle never
// becomes usable: tryInit answers false and the capture keeps to software
// frames. It still tells hardware packets apart, so one that arrives anyway
// is recognised, refused and left to its owner.

#include "OXKit/ffmpeg_native/HWCaptureSurfaceHandle.h"

class HWCaptureSurfaceHandleLinux : public HWCaptureSurfaceHandle {
public:
    bool tryInit() override;
    bool canUseHardwareCaptureSurface() const override { return usable_; }
    bool isHardwareSurfacePkt(const AVPacket* packet) const override;
    std::shared_ptr<OXVideoImageBuffer> outputFrame(AVPacket* packet, const AVRational* timeBase, int width,
                                                    int height) override;
    void unrefHardwareSurface(AVPacket* packet) override;
    std::shared_ptr<OXVideoImageBuffer> getAndClearLastFrame() override;

private:
    bool usable_ = false;
    std::shared_ptr<OXVideoImageBuffer> lastFrame_;
};

std::shared_ptr<HWCaptureSurfaceHandle> g_HWCaptureSurfaceHandleLinuxFactory();
