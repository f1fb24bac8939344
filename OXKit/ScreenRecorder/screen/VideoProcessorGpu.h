#pragma once
// The GPU video processor: the captured frame, the cursor and the
// exclusion patches are drawn by the image compositor into one output
// picture of the output size (scaling and letterbox included), which is
// converted once on the CPU. Its pictures match the software processor's
// within bilinear-versus-box filtering. Everything runs on the thread that
// initialised it. When the compositor cannot start here it says so once
// and the software processor does the work instead.

#include <memory>

#include "OXKit/ScreenRecorder/screen/ImageCompositor.h"
#include "OXKit/ScreenRecorder/screen/VideoProcessor.h"
#include "OXKit/ScreenRecorder/screen/VideoProcessorLibYUV.h"

class VideoProcessorGpu : public VideoProcessor {
public:
    explicit VideoProcessorGpu(bool hw_surface);
    ~VideoProcessorGpu() override;

    int GetType() const override { return kTypeGpu; }
    bool IsInitialized() const override { return compositor_ != nullptr || fallback_ != nullptr; }
    bool Initialize(OXPixelFormat src_fmt, OXPixelFormat dst_fmt, const OXVideoSize& src_size,
                    const OXVideoSize& dst_size) override;
    bool ReInitialize(OXPixelFormat src_fmt, OXPixelFormat dst_fmt, const OXVideoSize& src_size,
                      const OXVideoSize& dst_size) override;
    void UnInitialize() override;
    std::shared_ptr<OXVideoImageBuffer> Merge(std::shared_ptr<DesktopFrame>& frame, WindowMergeInfo& merge_info,
                                              std::unique_ptr<MouseCursor>& cursor,
                                              DesktopVector& cursor_pos) override;

    bool MergeMouse(const DesktopFrame& frame, const std::unique_ptr<MouseCursor>& cursor,
                    const DesktopVector& cursor_pos);
    bool MergeExclude(const WindowMergeInfo& merge_info);
    // This platform has no hardware images: the composed picture is always
    // converted on the CPU.
    std::shared_ptr<OXVideoImageBuffer> CreateHWVideoBuffer(const std::shared_ptr<DesktopFrame>& frame);
    std::shared_ptr<OXVideoImageBuffer> CreateSWVideoBuffer(const std::shared_ptr<DesktopFrame>& frame);

    // True when the compositor could not start and the software processor
    // stands in.
    bool UsesSoftwareFallbackForTesting() const { return fallback_ != nullptr; }
    int sw_buffer_countForTesting() const { return sw_count_; }

private:
    bool StartFallback();

    const bool hw_surface_;
    OXVideoSize src_size_{0, 0};
    OXVideoSize dst_size_{0, 0};
    DesktopRect scale_rect_;
    std::unique_ptr<ImageCompositor> compositor_;
    std::unique_ptr<VideoProcessorLibYUV> fallback_;
    int32_t hw_count_ = 0;
    int32_t sw_count_ = 0;
};
