#pragma once
// The CPU video processor: copies the captured frame into a working frame
// (the capturer may still share the original), blends the cursor, pastes
// the exclusion patches, then converts directly or box-scales into a
// letterboxed BGRA canvas first.

#include <memory>
#include <vector>

#include "OXKit/ScreenRecorder/screen/VideoProcessor.h"

class VideoProcessorLibYUV : public VideoProcessor {
public:
    VideoProcessorLibYUV();
    ~VideoProcessorLibYUV() override;

    int GetType() const override { return kTypeLibYUV; }
    // Always true: an uninitialised processor fails the size check instead.
    bool IsInitialized() const override { return true; }
    bool Initialize(OXPixelFormat src_fmt, OXPixelFormat dst_fmt, const OXVideoSize& src_size,
                    const OXVideoSize& dst_size) override;
    bool ReInitialize(OXPixelFormat src_fmt, OXPixelFormat dst_fmt, const OXVideoSize& src_size,
                      const OXVideoSize& dst_size) override;
    void UnInitialize() override;
    std::shared_ptr<OXVideoImageBuffer> Merge(std::shared_ptr<DesktopFrame>& frame, WindowMergeInfo& merge_info,
                                              std::unique_ptr<MouseCursor>& cursor,
                                              DesktopVector& cursor_pos) override;

    bool MergeMouse(const std::unique_ptr<MouseCursor>& cursor, const DesktopVector& cursor_pos);
    bool MergeExclude(const WindowMergeInfo& merge_info);
    std::shared_ptr<OXVideoImageBuffer> ScaleImage(const uint8_t* data, int stride);

    const DesktopRect& scale_rectForTesting() const { return scale_rect_; }

private:
    OXVideoSize src_size_{0, 0};
    OXVideoSize dst_size_{0, 0};
    DesktopRect scale_rect_;
    std::unique_ptr<BasicDesktopFrame> work_;
    std::vector<uint8_t> canvas_;
};
