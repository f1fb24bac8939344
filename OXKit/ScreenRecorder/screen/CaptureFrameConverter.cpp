/*
 * Builds one output image from a captured frame in up to three steps: cursor blend, letterboxed
 * scaling, then conversion into a new CaptureImageBuffer. `src` and `src_stride` name the latest
 * pixels, so a step that is not needed costs no copy. Merge works with the settings of the last
 * successful ReInitialize. work_ and scaled_ are reused between calls, so two merges must not run
 * at once on one converter.
 */
#include "OXKit/ScreenRecorder/screen/CaptureFrameConverter.h"

#include <cstring>

#include <libyuv.h>

#include "OXKit/ScreenRecorder/screen/CaptureImageBuffer.h"
#include "OXKit/ScreenRecorder/screen/ImageUtils.h"
#include "VRLSdwan/Utils/KitClock.h"

namespace {
constexpr int kBgra = 4;
}  // namespace

bool CaptureFrameConverter::ReInitialize(OXPixelFormat input, OXPixelFormat output, const OXVideoSize& capture_size,
                                         const OXVideoSize& target_size) {
    // Everything is checked before anything is stored, so a refused call leaves the earlier
    // settings in force. capture_size is only checked; Merge takes the size from the frame itself.
    if (input != OX_PIX_FMT_BGRA || (output != OX_PIX_FMT_YUV420P && output != OX_PIX_FMT_BGRA)) return false;
    if (capture_size.width <= 0 || capture_size.height <= 0 || target_size.width <= 0 || target_size.height <= 0)
        return false;
    output_ = output;
    target_ = target_size;
    return true;
}

std::shared_ptr<OXVideoImageBuffer> CaptureFrameConverter::Merge(const DesktopFrame& frame, const MouseCursor* cursor,
                                                                 const DesktopVector& cursor_position) {
    const int w = frame.size().width(), h = frame.size().height();
    if (!frame.data() || w <= 0 || h <= 0 || target_.width <= 0 || target_.height <= 0) return nullptr;

    const uint8_t* src = frame.data();
    int src_stride = frame.stride();
    // Where the cursor image lands in frame pixels.
    DesktopRect cursor_rect;
    if (cursor && cursor->image()) {
        const float scale = frame.scale_factor();
        // Points become frame pixels before the hotspot, already in image pixels, is taken off:
        // position 110, frame left 10, scale 2 and hotspot 4 give 100 * 2 - 4 = 196.
        const DesktopVector in_frame(
            static_cast<int32_t>((cursor_position.x() - frame.top_left().x()) * scale) - cursor->hotspot().x(),
            static_cast<int32_t>((cursor_position.y() - frame.top_left().y()) * scale) - cursor->hotspot().y());
        cursor_rect = DesktopRect::MakeOriginSize(in_frame, cursor->image()->size());
        cursor_rect.IntersectWith(DesktopRect::MakeWH(w, h));
        if (!cursor_rect.is_empty()) {
            work_.resize(static_cast<size_t>(w) * kBgra * h);
            // The copy also packs the rows to w * 4 bytes, which is why src_stride changes with
            // src below.
            libyuv::ARGBCopy(src, src_stride, work_.data(), w * kBgra, w, h);
            // The first cursor pixel still visible after clipping: with in_frame.x at -3 the
            // clipped left is 0, and the blend starts at image column 3.
            const DesktopVector image_origin = cursor_rect.top_left().subtract(in_frame);
            ImageUtils::AlphaBlend(work_.data() + static_cast<size_t>(cursor_rect.top()) * w * kBgra +
                                       static_cast<size_t>(cursor_rect.left()) * kBgra,
                                   w * kBgra, cursor->image()->GetFrameDataAtPos(image_origin),
                                   cursor->image()->stride(), OXVideoSize{cursor_rect.width(), cursor_rect.height()});
            src = work_.data();
            src_stride = w * kBgra;
        }
    }
    if (w != target_.width || h != target_.height) {
        DesktopRect box;
        ImageUtils::CalcScaleRectangle(OXVideoSize{w, h}, target_, &box);
        const int stride = target_.width * kBgra;
        // Cleared for each frame, since the scaler writes only inside `box` and the margins would
        // otherwise keep old pixels.
        scaled_.assign(static_cast<size_t>(stride) * target_.height, 0);
        libyuv::ARGBScale(src, src_stride, w, h, scaled_.data() + static_cast<size_t>(box.top()) * stride +
                                                    static_cast<size_t>(box.left()) * kBgra,
                          stride, box.width(), box.height(), libyuv::kFilterBox);
        src = scaled_.data();
        src_stride = stride;
    }
    auto image = std::make_shared<CaptureImageBuffer>(output_, target_.width, target_.height);
    if (!image->getRawBuffer()) return nullptr;
    int rc = 0;
    if (output_ == OX_PIX_FMT_YUV420P) {
        // libyuv's ARGB names a little-endian word, so its bytes lie in memory as B, G, R, A, the
        // order of the captured frame.
        rc = libyuv::ARGBToI420(src, src_stride, image->data(0), image->stride(0), image->data(1), image->stride(1),
                                image->data(2), image->stride(2), target_.width, target_.height);
    } else {
        rc = libyuv::ARGBCopy(src, src_stride, image->data(0), image->stride(0), target_.width, target_.height);
    }
    if (rc != 0) return nullptr;
    image->setTs(static_cast<uint64_t>(vrl::KitClock::wallMs()));
    return image;
}
