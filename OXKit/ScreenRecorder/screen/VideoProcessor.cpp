/*
 * Holds what the software and GPU processors share: the choice between them, the step that turns
 * source pixels into a finished image, and the statistics. CreateVideoBuffer is the main path: it
 * checks the arguments, allocates the image, has FillImageBorder paint the bars and lets libyuv
 * convert the picture into its rectangle, returning an empty pointer on failure. stats_ belongs to
 * one processor and is plain data, logged when that processor is destroyed; live_count_ is shared
 * by all processors and atomic.
 */
#include "OXKit/ScreenRecorder/screen/VideoProcessor.h"

#include <cstring>

#include <libyuv.h>

#include "OXKit/ScreenRecorder/screen/CaptureImageBuffer.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "OXKit/ScreenRecorder/screen/VideoProcessorGpu.h"
#include "OXKit/ScreenRecorder/screen/VideoProcessorLibYUV.h"
#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr int kBgraBytes = 4;
// Black in limited-range YUV is luma 16 with chroma 128; zeros in all three planes would show as
// green.
constexpr uint8_t kLumaBlack = 16;
constexpr uint8_t kChromaNeutral = 128;
// Written to all four bytes of a pixel, so bar pixels get alpha 0 too.
constexpr uint8_t kBgraBlack = 0;

// Bytes one row of `width` pixels takes in the source format; 0 when the
// format is not a source we convert from.
int64_t MinSourceStride(OXPixelFormat fmt, int width) {
    switch (fmt) {
        case OX_PIX_FMT_BGRA: return static_cast<int64_t>(width) * kBgraBytes;
        // The interleaved chroma row holds one U and V pair for every two pixels, rounded up:
        // width 5 needs 3 pairs, so 6 bytes although its luma needs 5.
        case OX_PIX_FMT_NV12: return width + (width & 1);
        // Zero lets an unknown format pass the stride test in CreateVideoBuffer, where the format
        // check then refuses it.
        default: return 0;
    }
}
}  // namespace

std::atomic<int32_t> VideoProcessor::live_count_{0};

VideoProcessor::VideoProcessor() {
    VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), ++live_count_);
}

VideoProcessor::~VideoProcessor() {
    const Stats& s = stats_;
    VRL_LOGI("[StatInfo] - total - this: %p, frame count: %lld, only scale count: %lld, total duration: %lld, "
             "copy duration: %lld, mouse duration: %lld, exclude duration: %lld, scale duration: %lld",
             static_cast<void*>(this), static_cast<long long>(s.frame_count),
             static_cast<long long>(s.only_scale_count), static_cast<long long>(s.total_duration),
             static_cast<long long>(s.copy_duration), static_cast<long long>(s.mouse_duration),
             static_cast<long long>(s.exclude_duration), static_cast<long long>(s.scale_duration));
    // The counters start at 1, so these divisions are defined even if no frame was processed. With
    // frame_count 11 and total_duration 331 the average is 30 by integer division, and fps is
    // 11000 / 331 = 33.23.
    VRL_LOGI("[StatInfo] - averge - this: %p, total duration: %lld, copy duration: %lld, mouse duration: %lld, "
             "exclude duration: %lld, scale duration: %lld, fps: %.2f",
             static_cast<void*>(this), static_cast<long long>(s.total_duration / s.frame_count),
             static_cast<long long>(s.copy_duration / s.frame_count),
             static_cast<long long>(s.mouse_duration / s.frame_count),
             static_cast<long long>(s.exclude_duration / s.frame_count),
             static_cast<long long>(s.scale_duration / s.frame_count),
             static_cast<double>(s.frame_count) * 1000.0 / static_cast<double>(s.total_duration));
    VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), --live_count_);
}

int64_t VideoProcessor::NowMs() { return vrl::KitClock::wallMs(); }

std::unique_ptr<VideoProcessor> VideoProcessor::Create(bool hw, bool hw_surface) {
    const bool render = IsEnableRenderMode();
    VRL_LOGI("hw: %d, hw surface: %d, render mode: %d", hw ? 1 : 0, hw_surface ? 1 : 0, render ? 1 : 0);
    // hw_surface matters only to the GPU processor; the software one is built without options.
    if (hw && render) return std::make_unique<VideoProcessorGpu>(hw_surface);
    if (hw && OXDebugConfig::Instance().getBool(kRenderModeSetting, false))
        VRL_LOGW("render mode is on but the GPU path cannot run here, the software processor is used");
    return std::make_unique<VideoProcessorLibYUV>();
}

std::shared_ptr<OXVideoImageBuffer> VideoProcessor::CreateVideoBuffer(const OXVideoSize& size, const DesktopRect& rect,
                                                                      const uint8_t* data, int stride,
                                                                      OXPixelFormat src_fmt, OXPixelFormat dst_fmt) {
    const DesktopRect whole = DesktopRect::MakeWH(size.width, size.height);
    // The rectangle must lie inside the image, and the source rows must be
    // long enough for its width: both would otherwise read or write out of
    // bounds.
    if (size.width <= 0 || size.height <= 0 || rect.is_empty() || stride <= 0 || !data ||
        !whole.ContainsRect(rect) || static_cast<int64_t>(stride) < MinSourceStride(src_fmt, rect.width())) {
        VRL_LOGW("invalid param - this: %p, size: (%dx%d), rc: %s, data: %p, stride: %d", static_cast<void*>(this),
                 size.width, size.height, rect.to_string().c_str(), static_cast<const void*>(data), stride);
        return nullptr;
    }
    const bool supported = (src_fmt == OX_PIX_FMT_BGRA && (dst_fmt == OX_PIX_FMT_BGRA || dst_fmt == OX_PIX_FMT_YUV420P)) ||
                           (src_fmt == OX_PIX_FMT_NV12 && dst_fmt == OX_PIX_FMT_YUV420P);
    if (!supported) {
        VRL_LOGE("unsupport format - this: %p, src fmt: %d, dst fmt: %d", static_cast<void*>(this),
                 static_cast<int>(src_fmt), static_cast<int>(dst_fmt));
        VRL_LOGE("assertion failed: false");
        return nullptr;
    }
    // Converting the whole picture writes every byte of the image; otherwise
    // the border is filled and the rest starts as zeros.
    const auto contents = rect.equals(whole) ? CaptureImageBuffer::Contents::kUnset
                                             : CaptureImageBuffer::Contents::kZeroed;
    auto image = std::make_shared<CaptureImageBuffer>(dst_fmt, size.width, size.height, contents);
    if (!image->getRawBuffer()) {
        VRL_LOGW("invalid - this: %p, dst_size: %d, dst_fmt: %d, size: (%dx%d)", static_cast<void*>(this), 0,
                 static_cast<int>(dst_fmt), size.width, size.height);
        return nullptr;
    }
    uint8_t* planes[3] = {image->data(0), image->data(1), image->data(2)};
    int lines[3] = {image->stride(0), image->stride(1), image->stride(2)};
    FillImageBorder(size, rect, dst_fmt, planes, lines);

    const int w = rect.width(), h = rect.height();
    int rc = -1;
    if (dst_fmt == OX_PIX_FMT_BGRA) {
        // Address of the picture's first pixel: with left 80 and top 60 it is 60 rows down and 320
        // bytes in. Widening to size_t keeps the row product from overflowing int.
        uint8_t* p0 = planes[0] + static_cast<size_t>(rect.top()) * lines[0] + kBgraBytes * rect.left();
        // libyuv names ARGB after the little-endian 32-bit word, so in memory it is the B, G, R, A
        // order used here.
        rc = libyuv::ARGBCopy(data, stride, p0, lines[0], w, h);
    } else {
        uint8_t* p0 = planes[0] + static_cast<size_t>(rect.top()) * lines[0] + rect.left();
        // Chroma rows and columns are halves; rounding the luma offset down
        // keeps an odd top or left inside its chroma row.
        uint8_t* p1 = planes[1] + static_cast<size_t>(rect.top() / 2) * lines[1] + rect.left() / 2;
        uint8_t* p2 = planes[2] + static_cast<size_t>(rect.top() / 2) * lines[2] + rect.left() / 2;
        if (src_fmt == OX_PIX_FMT_BGRA) {
            // This conversion yields limited-range values, black becoming 16, 128, 128, which
            // matches the bars.
            rc = libyuv::ARGBToI420(data, stride, p0, lines[0], p1, lines[1], p2, lines[2], w, h);
        } else {
            // The chroma plane is taken to follow straight after h luma rows with the same stride:
            // at stride 640 and h 480 it starts 307200 bytes in. The caller's data must be laid
            // out that way, as no separate pointer is passed.
            rc = libyuv::NV12ToI420(data, stride, data + static_cast<size_t>(h) * stride, stride, p0, lines[0], p1,
                                    lines[1], p2, lines[2], w, h);
        }
    }
    // libyuv returns 0 on success; otherwise the unfinished image is freed as its shared pointer
    // goes out of scope.
    if (rc != 0) return nullptr;
    image->setTs(static_cast<uint64_t>(NowMs()));
    return image;
}

void VideoProcessor::FillImageBorder(const OXVideoSize& size, const DesktopRect& rect, OXPixelFormat dst_fmt,
                                     uint8_t* const* planes, const int* line_sizes) {
    // Comparing sizes is enough, since a rectangle inside the image and as large as it must cover
    // it. The caller has to ensure it lies inside: width - rect.right() becomes an unsigned memset
    // length, and a negative value would turn huge.
    if (rect.width() == size.width && rect.height() == size.height) return;
    const int width = size.width, height = size.height;
    if (dst_fmt == OX_PIX_FMT_YUV420P) {
        const int cw = (width + 1) / 2, ch = (height + 1) / 2;
        // A picture starting at the left edge gets bars above and below. For 640x480 with rows 60
        // to 419 used, luma rows 0-59 and 420-479 and chroma rows 0-29 and 210-239 are filled.
        if (rect.left() <= 0) {
            for (int y = 0; y < height; ++y)
                if (y < rect.top() || y >= rect.bottom()) std::memset(planes[0] + static_cast<size_t>(y) * line_sizes[0], kLumaBlack, width);
            for (int p = 1; p <= 2; ++p)
                for (int y = 0; y < ch; ++y)
                    if (y < rect.top() / 2 || y >= (rect.bottom() + 1) / 2)
                        std::memset(planes[p] + static_cast<size_t>(y) * line_sizes[p], kChromaNeutral, cw);
        } else {
            for (int y = 0; y < height; ++y) {
                uint8_t* row = planes[0] + static_cast<size_t>(y) * line_sizes[0];
                std::memset(row, kLumaBlack, rect.left());
                std::memset(row + rect.right(), kLumaBlack, width - rect.right());
            }
            // Rounding left down and right up keeps the bars off chroma samples that the picture
            // shares. For columns 80 to 559 of 640, cl is 40 and cr is 280, so 40 samples are
            // filled on each side.
            const int cl = rect.left() / 2, cr = (rect.right() + 1) / 2;
            for (int p = 1; p <= 2; ++p)
                for (int y = 0; y < ch; ++y) {
                    uint8_t* row = planes[p] + static_cast<size_t>(y) * line_sizes[p];
                    std::memset(row, kChromaNeutral, cl);
                    if (cr < cw) std::memset(row + cr, kChromaNeutral, cw - cr);
                }
        }
    } else if (dst_fmt == OX_PIX_FMT_BGRA) {
        if (rect.left() == 0) {
            for (int y = 0; y < height; ++y)
                if (y < rect.top() || y >= rect.bottom())
                    std::memset(planes[0] + static_cast<size_t>(y) * line_sizes[0], kBgraBlack,
                                static_cast<size_t>(width) * kBgraBytes);
        } else {
            // Side bars run the full height; lengths are in bytes, so a bar of 80 columns takes
            // 320.
            for (int y = 0; y < height; ++y) {
                uint8_t* row = planes[0] + static_cast<size_t>(y) * line_sizes[0];
                std::memset(row, kBgraBlack, static_cast<size_t>(rect.left()) * kBgraBytes);
                std::memset(row + static_cast<size_t>(rect.right()) * kBgraBytes, kBgraBlack,
                            static_cast<size_t>(width - rect.right()) * kBgraBytes);
            }
        }
    } else {
        VRL_LOGE("unsupport format - this: %p, dst fmt: %d", static_cast<void*>(this), static_cast<int>(dst_fmt));
        VRL_LOGE("assertion failed: false");
    }
}

bool VideoProcessor::SizesUsable(const OXVideoSize& src_size, const OXVideoSize& dst_size) {
    auto bad = [](const OXVideoSize& s) { return (s.width == 0 && s.height == 0) || s.width < 0 || s.height < 0; };
    // Both sizes are tested before returning, so one call logs every bad one. A size of 0x0, or
    // one with a negative side such as -1x1080, is refused.
    const bool bad_src = bad(src_size);
    const bool bad_dst = bad(dst_size);
    if (!bad_src && !bad_dst) return true;
    if (bad_src) VRL_LOGE("check failed: !src_size.isZero()");
    if (bad_dst) VRL_LOGE("check failed: !dest_size.isZero()");
    VRL_LOGE("invalid param - source size: (%dx%d), destination size: (%dx%d)", src_size.width, src_size.height,
             dst_size.width, dst_size.height);
    return false;
}
