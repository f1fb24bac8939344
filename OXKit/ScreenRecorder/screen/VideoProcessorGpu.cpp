/*
 * Draws each captured frame, the cursor and the exclusion patches through an image compositor,
 * then converts the composed BGRA picture to the output format on the CPU. Initialize fixes
 * formats and sizes and starts the compositor; Merge then runs once per frame: upload, cursor,
 * patches, read back, convert. If the compositor cannot start, a software processor is created,
 * and from then on it receives the Initialize, Merge and UnInitialize work. A frame whose size
 * differs from the configured source size is refused, so a size change needs ReInitialize first.
 */
#include "OXKit/ScreenRecorder/screen/VideoProcessorGpu.h"

#include "OXKit/ScreenRecorder/screen/ImageUtils.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
bool SameSize(const OXVideoSize& a, const OXVideoSize& b) { return a.width == b.width && a.height == b.height; }
bool SameSize(const OXVideoSize& a, const DesktopSize& b) { return a.width == b.width() && a.height == b.height(); }
DesktopSize ToDesktop(const OXVideoSize& s) { return DesktopSize(s.width, s.height); }
}  // namespace

VideoProcessorGpu::VideoProcessorGpu(bool hw_surface) : hw_surface_(hw_surface) {
    VRL_LOGI("this: %p, hw surface: %d", static_cast<void*>(this), hw_surface_ ? 1 : 0);
}

VideoProcessorGpu::~VideoProcessorGpu() {
    VRL_LOGI("[StatInfo] this: %p, hw buffer: %d, sw buffer: %d, scale: %d", static_cast<void*>(this), hw_count_,
             sw_count_, 0);
}

// Reads the formats and sizes from the members, so Initialize must have stored them before calling
// this. Dropping the compositor leaves one active engine, and Merge tests fallback_ first.
bool VideoProcessorGpu::StartFallback() {
    VRL_LOGW("GPU processor cannot start, the software processor takes over - this: %p", static_cast<void*>(this));
    compositor_.reset();
    fallback_ = std::make_unique<VideoProcessorLibYUV>();
    return fallback_->Initialize(src_fmt_, dst_fmt_, src_size_, dst_size_);
}

bool VideoProcessorGpu::Initialize(OXPixelFormat src_fmt, OXPixelFormat dst_fmt, const OXVideoSize& src_size,
                                   const OXVideoSize& dst_size) {
    // Refused sizes return before any member changes, so a direct call keeps the earlier setup.
    // Through ReInitialize the old setup has already been torn down by then.
    if (!SizesUsable(src_size, dst_size)) return false;
    src_fmt_ = src_fmt;
    dst_fmt_ = dst_fmt;
    src_size_ = src_size;
    dst_size_ = dst_size;
    // The rectangle is only logged in this class; the compositor is given the two sizes and not
    // this result.
    ImageUtils::CalcScaleRectangle(src_size, dst_size, &scale_rect_);
    // The fallback is permanent for this object: nothing resets fallback_, so later calls
    // reconfigure it and do not try the compositor again.
    if (fallback_) return fallback_->ReInitialize(src_fmt, dst_fmt, src_size, dst_size);
    compositor_ = ImageCompositor::Create();
    if (!compositor_) {
        VRL_LOGE("create compositor failed - this: %p", static_cast<void*>(this));
        return StartFallback();
    }
    if (!compositor_->Initialize(ToDesktop(src_size), ToDesktop(dst_size))) {
        VRL_LOGE("initialize compositor failed - this: %p, src size: %s, dest size: %s", static_cast<void*>(this),
                 ToDesktop(src_size).to_string().c_str(), ToDesktop(dst_size).to_string().c_str());
        return StartFallback();
    }
    compositor_->Clear();
    VRL_LOGI("this: %p, compositor: %p, src size: (%dx%d), dest size: (%dx%d), rect: %s", static_cast<void*>(this),
             static_cast<void*>(compositor_.get()), src_size.width, src_size.height, dst_size.width, dst_size.height,
             scale_rect_.to_string().c_str());
    return true;
}

bool VideoProcessorGpu::ReInitialize(OXPixelFormat src_fmt, OXPixelFormat dst_fmt, const OXVideoSize& src_size,
                                     const OXVideoSize& dst_size) {
    // Identical settings keep the running compositor or fallback, which makes repeated calls
    // cheap. After UnInitialize the stored sizes are 0x0, so usable sizes do not match here and a
    // full start follows.
    if (IsInitialized() && src_fmt == src_fmt_ && dst_fmt == dst_fmt_ && SameSize(src_size, src_size_) &&
        SameSize(dst_size, dst_size_))
        return true;
    UnInitialize();
    return Initialize(src_fmt, dst_fmt, src_size, dst_size);
}

// The fallback object is emptied but kept, so IsInitialized stays true when it exists. Without
// one, the missing compositor makes Merge return null until the next Initialize.
void VideoProcessorGpu::UnInitialize() {
    src_size_ = OXVideoSize{0, 0};
    dst_size_ = OXVideoSize{0, 0};
    compositor_.reset();
    if (fallback_) fallback_->UnInitialize();
}

std::shared_ptr<OXVideoImageBuffer> VideoProcessorGpu::Merge(std::shared_ptr<DesktopFrame>& frame,
                                                             WindowMergeInfo& merge_info,
                                                             std::unique_ptr<MouseCursor>& cursor,
                                                             DesktopVector& cursor_pos) {
    if (fallback_) return fallback_->Merge(frame, merge_info, cursor, cursor_pos);
    if (!frame || !frame->data()) {
        VRL_LOGE("invalid frame - this: %p", static_cast<void*>(this));
        return nullptr;
    }
    if (!compositor_ || !compositor_->IsInitialized()) {
        VRL_LOGE("invalid call - this: %p", static_cast<void*>(this));
        return nullptr;
    }
    if (!SameSize(src_size_, frame->size())) {
        VRL_LOGE("this: %p, src size: (%dx%d), frame size: (%dx%d)", static_cast<void*>(this), src_size_.width,
                 src_size_.height, frame->size().width(), frame->size().height());
        return nullptr;
    }
    const int64_t start = NowMs();
    if (!frame->Map()) return nullptr;
    compositor_->CopyFrame(frame.get());
    // With no patch and no cursor the paint steps are skipped. The three marks then stay equal to
    // start, so mouse and exclude add 0 and the whole time counts as scaling.
    const bool direct = merge_info.HasNoPatch() && !cursor;
    int64_t t1 = start, t2 = start, t3 = start;
    if (!direct) {
        t1 = NowMs();
        MergeMouse(*frame, cursor, cursor_pos);
        t2 = NowMs();
        // Patches come after the cursor and hide it where they overlap.
        MergeExclude(merge_info);
        t3 = NowMs();
    }
    // The mapping has to last this long because MergeMouse reads captured pixels from the frame as
    // well as CopyFrame.
    frame->Unmap();
    auto image = CreateHWVideoBuffer(compositor_->GetFrame());
    if (image) {
        const int64_t end = NowMs();
        ++stats_.frame_count;
        if (direct) ++stats_.only_scale_count;
        // Upload time appears only in the total. With start 100, t1 103, t2 104, t3 106 and end
        // 110, the total grows by 10, mouse by 1, exclude by 2 and scale by 4; the other 3 are
        // mapping and upload.
        stats_.total_duration += end - start;
        stats_.mouse_duration += t2 - t1;
        stats_.exclude_duration += t3 - t2;
        stats_.scale_duration += end - t3;
    }
    return image;
}

// Returns false when there is nothing to draw, which Merge ignores: the picture is still produced
// without a cursor. The blend happens in a small CPU patch that is then handed to the compositor.
bool VideoProcessorGpu::MergeMouse(const DesktopFrame& frame, const std::unique_ptr<MouseCursor>& cursor,
                                   const DesktopVector& cursor_pos) {
    if (!compositor_ || !cursor || !cursor->image()) return false;
    const DesktopFrame& img = *cursor->image();
    if (img.size().width() <= 0 || img.size().height() <= 0 || !img.data()) return false;
    // The test is on the pointer position alone. A pointer just outside the frame draws nothing,
    // even if its image would reach over the edge.
    if (!frame.rect().Contains(cursor_pos)) return false;
    const float s = frame.scale_factor();
    // The position is made relative to the frame and scaled to pixels, then the hotspot is
    // subtracted unscaled. Position (110, 60), frame corner (10, 10), scale 2 and hotspot (4, 4)
    // give (196, 96).
    const DesktopVector origin(
        static_cast<int32_t>(static_cast<float>(cursor_pos.x() - frame.top_left().x()) * s) - cursor->hotspot().x(),
        static_cast<int32_t>(static_cast<float>(cursor_pos.y() - frame.top_left().y()) * s) - cursor->hotspot().y());
    DesktopRect r = DesktopRect::MakeOriginSize(origin, img.size());
    // Clipping keeps the copy and the blend inside the frame. An origin of (-3, 5) with a 32x32
    // image leaves a 29x32 rectangle at (0, 5), and the blend then starts at image pixel (3, 0).
    r.IntersectWith(DesktopRect::MakeSize(frame.size()));
    if (r.is_empty()) return false;
    // Only the pixels under the cursor are touched on the CPU.
    BasicDesktopFrame patch(r.size());
    // The background comes from the captured frame, so the cursor's translucent pixels mix with
    // what was really under them.
    patch.CopyPixelsFrom(frame, r.top_left(), DesktopRect::MakeSize(r.size()));
    ImageUtils::AlphaBlend(patch.data(), patch.stride(), img.GetFrameDataAtPos(r.top_left().subtract(origin)),
                           img.stride(), OXVideoSize{r.width(), r.height()});
    // The target rectangle is in captured-frame pixels, not output pixels.
    compositor_->CopyRect(&patch, DesktopRect::MakeSize(r.size()), r);
    return true;
}

// Entry i of the index list goes with entry i of both rectangle lists, and one image may be used
// by several entries. With two images and indexes 0, 2, 0, the middle entry is skipped and image 0
// is pasted twice. True means patches were present, not that one was drawn.
bool VideoProcessorGpu::MergeExclude(const WindowMergeInfo& merge_info) {
    if (!compositor_ || merge_info.HasNoPatch()) return false;
    for (size_t i = 0; i < merge_info.image_indexes.size(); ++i) {
        // The lists come from the excluder: any may be shorter than the
        // index list, and an index may name no image.
        if (i >= merge_info.src_rects.size() || i >= merge_info.dst_rects.size()) break;
        const int index = merge_info.image_indexes[i];
        if (index < 0 || static_cast<size_t>(index) >= merge_info.images.size()) continue;
        const DesktopFrame* patch = merge_info.images[index].get();
        if (!patch || !patch->data()) continue;
        compositor_->CopyRect(patch, merge_info.src_rects[i], merge_info.dst_rects[i]);
    }
    return true;
}

std::shared_ptr<OXVideoImageBuffer> VideoProcessorGpu::CreateHWVideoBuffer(const std::shared_ptr<DesktopFrame>& frame) {
    if (!frame) {
        VRL_LOGE("invalid frame - this: %p", static_cast<void*>(this));
        return nullptr;
    }
    // No hardware capture surface exists here, whatever hw_surface_ asks.
    return CreateSWVideoBuffer(frame);
}

// Converts the composed BGRA picture at its full output size to dst_fmt_. Unmap is paired only
// with a Map that succeeded, and sw_count_ counts only images that were really made.
std::shared_ptr<OXVideoImageBuffer> VideoProcessorGpu::CreateSWVideoBuffer(const std::shared_ptr<DesktopFrame>& frame) {
    if (!frame) {
        VRL_LOGE("invalid frame - this: %p", static_cast<void*>(this));
        return nullptr;
    }
    const bool mapped = frame->Map();
    auto image = CreateVideoBuffer(dst_size_, DesktopRect::MakeWH(dst_size_.width, dst_size_.height), frame->data(),
                                   frame->stride(), OX_PIX_FMT_BGRA, dst_fmt_);
    if (mapped) frame->Unmap();
    if (image) ++sw_count_;
    return image;
}
