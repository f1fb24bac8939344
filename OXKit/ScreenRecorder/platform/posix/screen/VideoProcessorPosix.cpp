/*
 * Scales a decoded frame into the middle of a larger prepared frame and copies the result out as
 * one tightly packed image. Initialize works out the picture's rectangle, makes a scaler for just
 * that rectangle and fills the target frame once; Process then scales over the rectangle and
 * leaves the bars alone. The scaler, frame and rectangle belong to one set of sizes and formats,
 * so a change goes through UnInitialize and a fresh Initialize. Nothing here locks, so a set-up
 * change must not overlap Process.
 */
#include "OXKit/ScreenRecorder/platform/posix/screen/VideoProcessorPosix.h"

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "OXKit/base/FFMpegVideoImageBuffer.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/shared_buffer.h"

namespace {
constexpr uint8_t kBlackLuma = 0;
constexpr uint8_t kNeutralChroma = 128;
constexpr int kChromaPlanes = 3;
}  // namespace

VideoProcessorPosix::~VideoProcessorPosix() { UnInitialize(); }

DesktopRect VideoProcessorPosix::ScaleRectangle(const OXVideoSize& src, const OXVideoSize& dst) {
    if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0) return DesktopRect();
    const float src_ratio = static_cast<float>(src.width) / static_cast<float>(src.height);
    const float dst_ratio = static_cast<float>(dst.width) / static_cast<float>(dst.height);
    if (src_ratio > dst_ratio) {
        // A wider source fills the width: 1920x1080 into 640x480 gives 1080 * 640 / 1920 = 360
        // rows with a top of 60. The product is taken in 64 bits so that large sizes cannot
        // overflow it.
        const int scaled = static_cast<int>(static_cast<int64_t>(src.height) * dst.width / src.width);
        // The margin is rounded up to an even number (61 becomes 62) because Process halves it for
        // the half-size chroma planes. The picture still fits, as the rounded margin does not
        // exceed the rows left over.
        const int top = ((dst.height - scaled) / 2 + 1) & ~1;
        return DesktopRect::MakeLTRB(0, top, dst.width, scaled + top);
    }
    const int scaled = static_cast<int>(static_cast<int64_t>(src.width) * dst.height / src.height);
    const int left = ((dst.width - scaled) / 2 + 1) & ~1;
    return DesktopRect::MakeLTRB(left, 0, scaled + left, dst.height);
}

void VideoProcessorPosix::CalcScaleRectangle(DesktopRect& rect) const { rect = ScaleRectangle(src_size_, dst_size_); }

bool VideoProcessorPosix::Initialize(OXPixelFormat src, OXPixelFormat dst, const OXVideoSize& src_size,
                                     const OXVideoSize& dst_size) {
    if (src == OX_PIX_FMT_NONE || dst == OX_PIX_FMT_NONE || src_size.isEmpty() || dst_size.isEmpty()) return false;
    if (dst != OX_PIX_FMT_YUV420P) VRL_LOGI("invalid dst format - %d", static_cast<int>(dst));
    src_format_ = src;
    dst_format_ = dst;
    src_size_ = src_size;
    dst_size_ = dst_size;
    return InitSWScale();
}

bool VideoProcessorPosix::ReInitialize(OXPixelFormat src, OXPixelFormat dst, const OXVideoSize& src_size,
                                       const OXVideoSize& dst_size) {
    // A failed set-up leaves sws_ null, so the same arguments are tried again rather than taken as
    // done.
    if (IsInitialized() && src == src_format_ && dst == dst_format_ && src_size == src_size_ &&
        dst_size == dst_size_) {
        return true;
    }
    UnInitialize();
    return Initialize(src, dst, src_size, dst_size);
}

void VideoProcessorPosix::UnInitialize() {
    UninitSWScale();
    src_format_ = -1;
    dst_format_ = -1;
    src_size_ = OXVideoSize{};
    dst_size_ = OXVideoSize{};
}

void VideoProcessorPosix::UninitSWScale() {
    // Both free calls accept null, so this also clears a half-made set-up and may run twice.
    sws_freeContext(sws_);
    sws_ = nullptr;
    av_frame_free(&frame_);
}

bool VideoProcessorPosix::InitSWScale() {
    rect_ = ScaleRectangle(src_size_, dst_size_);
    if (rect_.is_empty()) return false;
    sws_ = sws_getContext(src_size_.width, src_size_.height, static_cast<AVPixelFormat>(src_format_), rect_.width(),
                          rect_.height(), static_cast<AVPixelFormat>(dst_format_), SWS_BICUBIC, nullptr, nullptr,
                          nullptr);
    frame_ = av_frame_alloc();
    if (!sws_ || !frame_) {
        UninitSWScale();
        return false;
    }
    frame_->format = dst_format_;
    frame_->width = dst_size_.width;
    frame_->height = dst_size_.height;
    if (av_frame_get_buffer(frame_, 0) < 0) {
        UninitSWScale();
        return false;
    }
    // The bars keep what is written here; only the picture is scaled over it.
    if (dst_format_ == OX_PIX_FMT_YUV420P) {
        // A line can be longer than the picture is wide, so whole lines are filled. Chroma rows
        // round up, 241 for a height of 481, and need 128 for grey: zero would tint the bars
        // green.
        std::memset(frame_->data[0], kBlackLuma, static_cast<size_t>(frame_->linesize[0]) * dst_size_.height);
        for (int plane = 1; plane < kChromaPlanes; ++plane) {
            std::memset(frame_->data[plane], kNeutralChroma,
                        static_cast<size_t>(frame_->linesize[plane]) * ((dst_size_.height + 1) / 2));
        }
    } else {
        std::memset(frame_->data[0], 0, static_cast<size_t>(frame_->linesize[0]) * dst_size_.height);
    }
    return true;
}

bool VideoProcessorPosix::Process(AVFrame* frame, std::shared_ptr<FFMpegVideoImageBuffer>& out) {
    // Cleared first, so that a caller who gets false does not keep the previous image.
    out.reset();
    if (!frame || !IsInitialized()) return false;
    uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
    const int pixel_bytes = dst_format_ == OX_PIX_FMT_YUV420P ? 1 : 4;
    // First byte of the picture inside the full frame: with left 0, top 60 and lines of 640 bytes
    // it is byte 38400.
    planes[0] = frame_->data[0] + static_cast<size_t>(rect_.left()) * pixel_bytes +
                static_cast<size_t>(rect_.top()) * frame_->linesize[0];
    if (dst_format_ == OX_PIX_FMT_YUV420P) {
        for (int plane = 1; plane < kChromaPlanes; ++plane) {
            planes[plane] = frame_->data[plane] + rect_.left() / 2 +
                            static_cast<size_t>(rect_.top()) * frame_->linesize[plane] / 2;
        }
    }
    // The line sizes are those of the whole frame, so each scaled row lands between the side bars.
    // The frame must have the source height given at set-up.
    const int ret = sws_scale(sws_, frame->data, frame->linesize, 0, src_size_.height, planes, frame_->linesize);
    if (ret <= 0) {
        VRL_LOGE("sws_scale failed: %d", ret);
        return false;
    }
    // Alignment 1 leaves out the line padding: 640x480 in YUV420P takes 460800 bytes.
    const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(dst_format_), dst_size_.width,
                                              dst_size_.height, 1);
    if (size < 1) {
        VRL_LOGE("av_image_get_buffer_size failed: %d", size);
        return false;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    if (av_image_copy_to_buffer(bytes.data(), size, frame_->data, frame_->linesize,
                                static_cast<AVPixelFormat>(dst_format_), dst_size_.width, dst_size_.height, 1) < 0) {
        return false;
    }
    out = std::make_shared<FFMpegVideoImageBuffer>(shared_const_buffer(bytes), static_cast<OXPixelFormat>(dst_format_),
                                                   dst_size_, 1);
    // The stamp is the time of conversion, not the frame's own time.
    out->setTs(static_cast<uint64_t>(vrl::KitClock::wallMs()));
    return true;
}
