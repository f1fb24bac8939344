#pragma once
// Converts decoded screen frames into images of one size and format,
// letterboxed: the picture keeps its aspect ratio, centred between black
// bars.

#include <memory>

#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"
#include "VRLKit/Video/OXVideoSize.h"
#include "VRLSdwan/Utils/OXPixelFormat.h"

struct AVFrame;
struct SwsContext;
class FFMpegVideoImageBuffer;

class VideoProcessorPosix {
public:
    VideoProcessorPosix() = default;
    ~VideoProcessorPosix();
    VideoProcessorPosix(const VideoProcessorPosix&) = delete;
    VideoProcessorPosix& operator=(const VideoProcessorPosix&) = delete;

    bool Initialize(OXPixelFormat src, OXPixelFormat dst, const OXVideoSize& src_size, const OXVideoSize& dst_size);
    // Keeps the set-up when nothing changed.
    bool ReInitialize(OXPixelFormat src, OXPixelFormat dst, const OXVideoSize& src_size, const OXVideoSize& dst_size);
    void UnInitialize();
    bool IsInitialized() const { return sws_ != nullptr; }
    bool Process(AVFrame* frame, std::shared_ptr<FFMpegVideoImageBuffer>& out);
    // Where the picture lands inside the destination.
    void CalcScaleRectangle(DesktopRect& rect) const;
    static DesktopRect ScaleRectangle(const OXVideoSize& src, const OXVideoSize& dst);

private:
    bool InitSWScale();
    void UninitSWScale();

    SwsContext* sws_ = nullptr;
    AVFrame* frame_ = nullptr;
    int src_format_ = -1;
    int dst_format_ = -1;
    OXVideoSize src_size_;
    OXVideoSize dst_size_;
    DesktopRect rect_;
};
