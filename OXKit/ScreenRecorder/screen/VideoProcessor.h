#pragma once
// Turns one captured BGRA frame into the image a capture session hands on:
// fitted into the output size with black bars, the cursor painted over it,
// the exclusion patches pasted in, converted (normally to I420). The base
// holds the factory, the shared conversion step and the statistics.

#include <atomic>
#include <cstdint>
#include <memory>

#include "OXKit/ScreenRecorder/screen/DesktopFrame.h"
#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"
#include "OXKit/ScreenRecorder/screen/MouseCursor.h"
#include "OXKit/ScreenRecorder/screen/WindowMergeInfo.h"
#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "VRLKit/Video/OXVideoSize.h"

class VideoProcessor {
public:
    enum Type { kTypeLibYUV = 1, kTypeGpu = 4 };

    // The GPU processor when `hw` is asked for and render mode is on,
    // otherwise the software one.
    static std::unique_ptr<VideoProcessor> Create(bool hw, bool hw_surface);

    virtual ~VideoProcessor();
    virtual int GetType() const = 0;
    virtual bool IsInitialized() const = 0;
    virtual bool Initialize(OXPixelFormat src_fmt, OXPixelFormat dst_fmt, const OXVideoSize& src_size,
                            const OXVideoSize& dst_size) = 0;
    // No change (true) when initialised with the same arguments; otherwise
    // UnInitialize then Initialize.
    virtual bool ReInitialize(OXPixelFormat src_fmt, OXPixelFormat dst_fmt, const OXVideoSize& src_size,
                              const OXVideoSize& dst_size) = 0;
    virtual void UnInitialize() = 0;
    // `cursor_pos` is on the desktop in points; an empty cursor draws none.
    // Empty on failure.
    virtual std::shared_ptr<OXVideoImageBuffer> Merge(std::shared_ptr<DesktopFrame>& frame,
                                                      WindowMergeInfo& merge_info,
                                                      std::unique_ptr<MouseCursor>& cursor,
                                                      DesktopVector& cursor_pos) = 0;

    // A new `size` image in dst_fmt whose `rect` shows the source (exactly
    // rect's size) and whose rest is border. Empty on bad arguments, a
    // stride too short for rect's width, or an unsupported format pair.
    std::shared_ptr<OXVideoImageBuffer> CreateVideoBuffer(const OXVideoSize& size, const DesktopRect& rect,
                                                          const uint8_t* data, int stride, OXPixelFormat src_fmt,
                                                          OXPixelFormat dst_fmt);
    // Paints everything outside `rect` with the format's black.
    void FillImageBorder(const OXVideoSize& size, const DesktopRect& rect, OXPixelFormat dst_fmt,
                         uint8_t* const* planes, const int* line_sizes);

    static int32_t LiveCountForTesting() { return live_count_.load(); }

    struct Stats {
        int64_t frame_count = 1;
        int64_t only_scale_count = 1;
        int64_t total_duration = 1;
        int64_t copy_duration = 1;
        int64_t mouse_duration = 1;
        int64_t exclude_duration = 1;
        int64_t scale_duration = 1;
    };
    const Stats& stats() const { return stats_; }

protected:
    VideoProcessor();
    static int64_t NowMs();
    // Whether both sizes have area to work on; logs the refusal otherwise.
    // A negative side would size a canvas from a negative product.
    static bool SizesUsable(const OXVideoSize& src_size, const OXVideoSize& dst_size);

    OXPixelFormat src_fmt_ = OX_PIX_FMT_BGRA;
    OXPixelFormat dst_fmt_ = OX_PIX_FMT_YUV420P;
    Stats stats_;

private:
    static std::atomic<int32_t> live_count_;
};
