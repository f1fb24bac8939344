/*
 * Builds the output picture entirely on the CPU with libyuv. Merge picks the cheapest of three
 * paths: convert the captured frame directly, scale it directly, or copy it into a working frame,
 * paint the cursor and patches there and then convert or scale that. Scaling writes into a canvas
 * of the output size that Initialize allocates and later frames reuse. MergeMouse and MergeExclude
 * paint on the working frame, so they have an effect only once Merge has filled it.
 */
#include "OXKit/ScreenRecorder/screen/VideoProcessorLibYUV.h"

#include <libyuv.h>

#include "OXKit/ScreenRecorder/screen/ImageUtils.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr int kBgraBytes = 4;

bool SameSize(const OXVideoSize& a, const OXVideoSize& b) { return a.width == b.width && a.height == b.height; }
bool SameSize(const OXVideoSize& a, const DesktopSize& b) { return a.width == b.width() && a.height == b.height(); }
}  // namespace

VideoProcessorLibYUV::VideoProcessorLibYUV() { VRL_LOGI("this: %p", static_cast<void*>(this)); }

VideoProcessorLibYUV::~VideoProcessorLibYUV() { VRL_LOGI("this: %p", static_cast<void*>(this)); }

bool VideoProcessorLibYUV::Initialize(OXPixelFormat src_fmt, OXPixelFormat dst_fmt, const OXVideoSize& src_size,
                                      const OXVideoSize& dst_size) {
    if (!SizesUsable(src_size, dst_size)) return false;
    src_fmt_ = src_fmt;
    dst_fmt_ = dst_fmt;
    src_size_ = src_size;
    dst_size_ = dst_size;
    ImageUtils::CalcScaleRectangle(src_size, dst_size, &scale_rect_);
    // The canvas holds one BGRA picture of the output size: 1920x1080 takes 8,294,400 bytes. The
    // casts make the product size_t arithmetic rather than int. Zero filling matters because
    // ScaleImage writes only inside scale_rect_, so the bars keep these zeros and no older picture
    // shows through after a change of size.
    canvas_.assign(static_cast<size_t>(dst_size.width) * kBgraBytes * static_cast<size_t>(dst_size.height), 0);
    return true;
}

bool VideoProcessorLibYUV::ReInitialize(OXPixelFormat src_fmt, OXPixelFormat dst_fmt, const OXVideoSize& src_size,
                                        const OXVideoSize& dst_size) {
    // IsInitialized is always true here, so the comparisons decide. After UnInitialize the stored
    // sizes are 0x0 and do not match usable ones, which leads to a real Initialize.
    if (IsInitialized() && src_fmt == src_fmt_ && dst_fmt == dst_fmt_ && SameSize(src_size, src_size_) &&
        SameSize(dst_size, dst_size_))
        return true;
    UnInitialize();
    return Initialize(src_fmt, dst_fmt, src_size, dst_size);
}

void VideoProcessorLibYUV::UnInitialize() {
    src_size_ = OXVideoSize{0, 0};
    dst_size_ = OXVideoSize{0, 0};
    work_.reset();
    // Swapping with a temporary gives the memory back, which clear() would not guarantee. The
    // empty canvas also makes ScaleImage return null until the next Initialize.
    std::vector<uint8_t>().swap(canvas_);
}

std::shared_ptr<OXVideoImageBuffer> VideoProcessorLibYUV::Merge(std::shared_ptr<DesktopFrame>& frame,
                                                                WindowMergeInfo& merge_info,
                                                                std::unique_ptr<MouseCursor>& cursor,
                                                                DesktopVector& cursor_pos) {
    if (!frame || !frame->data()) {
        VRL_LOGE("invalid frame - this: %p, frame: %p", static_cast<void*>(this), static_cast<void*>(frame.get()));
        return nullptr;
    }
    // The later steps take the row width and height from src_size_, so a frame of another size
    // would be read with the wrong geometry. This also stops real frames after UnInitialize, when
    // src_size_ is 0x0.
    if (!SameSize(src_size_, frame->size())) {
        VRL_LOGE("this: %p, src size: (%dx%d), frame size: (%dx%d)", static_cast<void*>(this), src_size_.width,
                 src_size_.height, frame->size().width(), frame->size().height());
        return nullptr;
    }
    const int w = src_size_.width, h = src_size_.height;
    const int64_t start = NowMs();
    std::shared_ptr<OXVideoImageBuffer> image;
    // Equal sizes and nothing to paint: the captured pixels are converted in place, with neither
    // the working copy nor the canvas.
    if (SameSize(src_size_, dst_size_) && merge_info.HasNoPatch() && !cursor) {
        if (!frame->Map()) return nullptr;
        image = CreateVideoBuffer(dst_size_, DesktopRect::MakeWH(w, h), frame->data(), frame->stride(),
                                  OX_PIX_FMT_BGRA, dst_fmt_);
        frame->Unmap();
        if (image) {
            ++stats_.frame_count;
            ++stats_.only_scale_count;
            stats_.total_duration += NowMs() - start;
        }
        return image;
    }
    // A frame with too short a stride does not enter here; it falls through to the check below
    // that logs and refuses it. For a width of 1366 the stride must be at least 5464 bytes.
    if (merge_info.HasNoPatch() && !cursor && frame->stride() >= w * kBgraBytes) {
        // Nothing to paint: the working copy exists only to keep paint out
        // of the shared captured frame, so scale straight from it.
        if (!frame->Map()) return nullptr;
        image = ScaleImage(frame->data(), frame->stride());
        frame->Unmap();
        if (image) {
            const int64_t end = NowMs();
            ++stats_.frame_count;
            stats_.total_duration += end - start;
            stats_.scale_duration += end - start;
        }
        return image;
    }
    // The working frame is kept between calls and rebuilt only when the frame size changes, which
    // saves an allocation per picture.
    if (!work_ || !work_->size().equals(frame->size())) {
        VRL_LOGI("this: %p, src_frame: %p, frame size: %s", static_cast<void*>(this), static_cast<void*>(work_.get()),
                 frame->size().to_string().c_str());
        work_ = std::make_unique<BasicDesktopFrame>(frame->size());
        work_->set_top_left(frame->top_left());
    }
    // A captured stride shorter than a row would make the copy read past
    // the frame's pixels.
    if (frame->stride() < w * kBgraBytes) {
        VRL_LOGE("invalid frame - this: %p, frame: %p", static_cast<void*>(this), static_cast<void*>(frame.get()));
        return nullptr;
    }
    if (!frame->Map()) return nullptr;
    work_->DesktopFrame::CopyOf(*frame);  // the static CopyOf of the subclass would make a new frame
    // From here on only the working copy is read, so the captured frame can be released before
    // painting and scaling.
    frame->Unmap();
    const int64_t t1 = NowMs();
    // The cursor is painted before the patches, so a patch covers the cursor where they overlap.
    MergeMouse(cursor, cursor_pos);
    const int64_t t2 = NowMs();
    MergeExclude(merge_info);
    const int64_t t3 = NowMs();
    if (SameSize(src_size_, dst_size_)) {
        image = CreateVideoBuffer(dst_size_, DesktopRect::MakeWH(w, h), work_->data(), work_->stride(),
                                  OX_PIX_FMT_BGRA, dst_fmt_);
    } else {
        image = ScaleImage(work_->data(), work_->stride());
    }
    if (image) {
        const int64_t end = NowMs();
        ++stats_.frame_count;
        // The four parts add up to the total. With start 100, t1 104, t2 105, t3 107 and end 115,
        // copy is 4, mouse 1, exclude 2 and scale 8, together 15.
        stats_.total_duration += end - start;
        stats_.copy_duration += t1 - start;
        stats_.mouse_duration += t2 - t1;
        stats_.exclude_duration += t3 - t2;
        stats_.scale_duration += end - t3;
    }
    return image;
}

// Blends the cursor straight into the working frame. False means nothing was drawn, and Merge
// carries on regardless.
bool VideoProcessorLibYUV::MergeMouse(const std::unique_ptr<MouseCursor>& cursor, const DesktopVector& cursor_pos) {
    if (!work_ || !cursor || !cursor->image()) return false;
    const DesktopFrame& img = *cursor->image();
    if (img.size().width() <= 0 || img.size().height() <= 0 || !img.data()) return false;
    if (!work_->rect().Contains(cursor_pos)) return false;
    const float s = work_->scale_factor();
    // The hotspot is taken off after scaling, so that the hotspot and not the image corner lands
    // on the pointer. Position (30, 20) in a frame at (0, 0) with scale 1.5 and hotspot (2, 3)
    // gives (43, 27).
    const DesktopVector origin(
        static_cast<int32_t>(static_cast<float>(cursor_pos.x() - work_->top_left().x()) * s) - cursor->hotspot().x(),
        static_cast<int32_t>(static_cast<float>(cursor_pos.y() - work_->top_left().y()) * s) - cursor->hotspot().y());
    DesktopRect r = DesktopRect::MakeOriginSize(origin, img.size());
    // Limits the blend to pixels that exist. In a frame 1920 wide, a 32 pixel wide cursor starting
    // at x 1910 keeps its first 10 columns.
    r.IntersectWith(DesktopRect::MakeSize(work_->size()));
    if (r.is_empty()) return false;
    // Subtracting the origin turns the clipped corner into a position inside the cursor image, so
    // a cursor cut at the left or top starts at its first visible pixel.
    ImageUtils::AlphaBlend(work_->GetFrameDataAtPos(r.top_left()), work_->stride(),
                           img.GetFrameDataAtPos(r.top_left().subtract(origin)), img.stride(),
                           OXVideoSize{r.width(), r.height()});
    return true;
}

bool VideoProcessorLibYUV::MergeExclude(const WindowMergeInfo& merge_info) {
    if (merge_info.HasNoPatch() || !work_) return false;
    const DesktopRect frame_rect = DesktopRect::MakeSize(work_->size());
    for (size_t i = 0; i < merge_info.image_indexes.size(); ++i) {
        // The lists come from the excluder: any of them may be shorter than
        // the index list, and an index may name no image.
        if (i >= merge_info.src_rects.size() || i >= merge_info.dst_rects.size()) break;
        // A bad index skips just this entry, while a missing rectangle ends the loop, since later
        // entries would lack one too.
        const int index = merge_info.image_indexes[i];
        if (index < 0 || static_cast<size_t>(index) >= merge_info.images.size()) continue;
        const DesktopFrame* patch = merge_info.images[index].get();
        if (!patch || !patch->data() || patch->stride() < patch->size().width() * kBgraBytes) continue;
        const DesktopRect& src = merge_info.src_rects[i];
        const DesktopRect& dst = merge_info.dst_rects[i];
        // Patches are pasted without scaling: the position comes from dst, the size from src. A
        // 200x100 source with dst at (50, 40) covers x 50 to 250 and y 40 to 140, whatever the
        // size of dst.
        const DesktopRect placed = DesktopRect::MakeXYWH(dst.left(), dst.top(), src.width(), src.height());
        // Both rectangles must fit completely, because ARGBCopy does no clipping. In a frame 1920
        // wide, a 200 wide patch placed at x 1800 would end at 2000, so it is skipped whole and
        // not cut.
        if (src.is_empty() || !DesktopRect::MakeSize(patch->size()).ContainsRect(src) ||
            !frame_rect.ContainsRect(placed))
            continue;
        libyuv::ARGBCopy(patch->GetFrameDataAtPos(src.top_left()), patch->stride(),
                         work_->GetFrameDataAtPos(placed.top_left()), work_->stride(), src.width(), src.height());
    }
    return true;
}

// Expects BGRA pixels of src_size_ and puts them into scale_rect_ on the canvas, then converts the
// whole canvas, bars included.
std::shared_ptr<OXVideoImageBuffer> VideoProcessorLibYUV::ScaleImage(const uint8_t* data, int stride) {
    if (canvas_.empty() || !data) return nullptr;
    const int canvas_stride = dst_size_.width * kBgraBytes;
    // Address of the rectangle's first pixel. With an output 1920 wide the stride is 7680, so left
    // 240 and top 2 give 2 * 7680 + 240 * 4 = 16320 bytes.
    uint8_t* target = canvas_.data() + static_cast<size_t>(scale_rect_.top()) * canvas_stride +
                      static_cast<size_t>(scale_rect_.left()) * kBgraBytes;
    // The output can be larger than the source while the picture itself keeps its size; a plain
    // copy is then enough and avoids filtering.
    if (src_size_.width == scale_rect_.width() && src_size_.height == scale_rect_.height()) {
        libyuv::ARGBCopy(data, stride, target, canvas_stride, src_size_.width, src_size_.height);
    } else {
        libyuv::ARGBScale(data, stride, src_size_.width, src_size_.height, target, canvas_stride, scale_rect_.width(),
                          scale_rect_.height(), libyuv::kFilterBox);
    }
    return CreateVideoBuffer(dst_size_, DesktopRect::MakeWH(dst_size_.width, dst_size_.height), canvas_.data(),
                             canvas_stride, OX_PIX_FMT_BGRA, dst_fmt_);
}
