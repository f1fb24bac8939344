/*
 * Copies 32-bit pixels between frames or from raw memory, and works out where a frame lies on the
 * desktop. Positions become addresses through GetFrameDataAtPos; the rectangle copies check bounds
 * first and copy nothing when a check fails. The base class only points at pixels, while the basic
 * kind allocates them and hands the pointer over once it exists. Frame information is copied
 * separately from pixels, and the updated region goes with neither.
 */
#include "OXKit/ScreenRecorder/screen/DesktopFrame.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <sstream>

#include <libyuv.h>

#include "VRLSdwan/Utils/OXAssert.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

// `data` may be null here; a subclass that owns its pixels supplies them later through set_data. A
// zero extent is accepted.
DesktopFrame::DesktopFrame(DesktopSize size, int32_t stride, uint8_t* data)
    : data_(data), stride_(stride), size_(size) {
    OX_ASSERT(size_.width() >= 0);
    OX_ASSERT(size_.height() >= 0);
}

// Does no bounds check, so callers must. The stride is widened before multiplying so a tall frame
// does not overflow 32 bits. With stride 7680, position (10, 2) is 15360 + 40 = 15400 bytes in.
uint8_t* DesktopFrame::GetFrameDataAtPos(const DesktopVector& pos) const {
    return data_ + static_cast<ptrdiff_t>(stride_) * pos.y() + kBytesPerPixel * pos.x();
}

// Checks only the destination: `src` must hold dest_rect.height() rows, src_stride bytes apart.
void DesktopFrame::CopyPixelsFrom(const uint8_t* src, int32_t src_stride, const DesktopRect& dest_rect) {
    const DesktopRect frame_rect = DesktopRect::MakeSize(size_);
    if (!frame_rect.ContainsRect(dest_rect)) {
        VRL_LOGW("rect1: %s, dest_rect: %s", frame_rect.to_string().c_str(), dest_rect.to_string().c_str());
        return;
    }
    libyuv::ARGBCopy(src, src_stride, GetFrameDataAtPos(dest_rect.top_left()), stride_, dest_rect.width(),
                     dest_rect.height());
}

// The source rectangle takes its size from dest_rect and is checked here; the overload called at
// the end checks the destination.
void DesktopFrame::CopyPixelsFrom(const DesktopFrame& src, const DesktopVector& src_pos, const DesktopRect& dest_rect) {
    const DesktopRect src_frame = DesktopRect::MakeSize(src.size());
    const DesktopRect src_rect = DesktopRect::MakeOriginSize(src_pos, dest_rect.size());
    if (!src_frame.ContainsRect(src_rect)) {
        VRL_LOGW("rect1: %s, rect2: %s", src_frame.to_string().c_str(), src_rect.to_string().c_str());
        return;
    }
    CopyPixelsFrom(src.GetFrameDataAtPos(src_pos), src.stride(), dest_rect);
}

void DesktopFrame::CopyOf(const DesktopFrame& frame) {
    if (!size_.equals(frame.size())) {
        VRL_LOGW("this size: %s, frame size: %s", size_.to_string().c_str(), frame.size().to_string().c_str());
        return;
    }
    libyuv::ARGBCopy(frame.data(), frame.stride(), data_, stride_, size_.width(), size_.height());
    CopyFrameInfoFrom(frame);
}

// The updated region is left alone, so a caller that needs it must carry it over itself.
void DesktopFrame::CopyFrameInfoFrom(const DesktopFrame& other) {
    dpi_ = other.dpi_;
    capture_time_ms_ = other.capture_time_ms_;
    capturer_id_ = other.capturer_id_;
    top_left_ = other.top_left_;
    icc_profile_ = other.icc_profile_;
}

// Copies, so `other` keeps its values, the ICC profile included.
void DesktopFrame::MoveFrameInfoFrom(DesktopFrame* other) { CopyFrameInfoFrom(*other); }

// Example at scale 1: this frame is 100x100 at (0,0), the other 50x50 at (-20,10). The overlap is
// (0,10)-(30,60), and the copy starts at (20,0) in the other frame, because its first 20 columns
// lie left of this one.
void DesktopFrame::CopyIntersectingPixelsFrom(const DesktopFrame& other, double horizontal_scale,
                                              double vertical_scale) {
    DesktopRect r = other.rect();
    DesktopVector offset = other.top_left().subtract(top_left_);
    if (horizontal_scale != 1.0 || vertical_scale != 1.0) {
        // Scales the distance between the two corners: at scale 2 an offset of 10 gains 10 and
        // becomes 20.
        const DesktopVector d(RoundHalfAwayFromZero((horizontal_scale - 1) * offset.x()),
                              RoundHalfAwayFromZero((vertical_scale - 1) * offset.y()));
        r.Translate(d);
        offset = offset.add(d);
    }
    r.IntersectWith(rect());
    if (r.is_empty()) return;
    r.Translate(-top_left_);
    CopyPixelsFrom(other, DesktopVector(std::max(-offset.x(), 0), std::max(-offset.y(), 0)), r);
}

// 192 dpi on both axes gives 2. Unset or unequal dpi gives 1, so the result is never zero and
// rect() can divide by it.
float DesktopFrame::scale_factor() const {
    if (dpi_.x() == dpi_.y() && dpi_.x() != 0) return static_cast<float>(dpi_.x()) / kStandardDpi;
    return 1.0f;
}

// Only the size is divided by the scale, dropping fractions: 2880 pixels at 192 dpi span 1440
// points. The corner is used as stored.
DesktopRect DesktopFrame::rect() const {
    const float scale = scale_factor();
    return DesktopRect::MakeXYWH(top_left_.x(), top_left_.y(), static_cast<int32_t>(size_.width() / scale),
                                 static_cast<int32_t>(size_.height() / scale));
}

std::string DesktopFrame::to_string() const {
    std::ostringstream s;
    s << "size: " << size_.to_string() << ", stride: " << stride_ << ", data: " << static_cast<const void*>(data_)
      << ", top left: " << top_left_.to_string() << ", buffer type: " << buffer_type()
      << ", buffer: " << buffer();
    return s.str();
}

namespace {
size_t BasicBytes(const DesktopSize& size) {
    if (size.width() <= 0 || size.height() <= 0) return 0;
    return static_cast<size_t>(size.width()) * DesktopFrame::kBytesPerPixel * static_cast<size_t>(size.height());
}
}  // namespace

// The base is built before pixels_ exists, so it starts with null and gets the pointer in the
// body. An empty size allocates zero bytes and has stride 0.
BasicDesktopFrame::BasicDesktopFrame(DesktopSize size)
    : DesktopFrame(size, kBytesPerPixel * std::max(size.width(), 0), nullptr),
      pixels_(new uint8_t[BasicBytes(size)]) {
    set_data(pixels_.get());
}

BasicDesktopFrame::~BasicDesktopFrame() = default;

// The strides may differ: row padding in the source is not carried into the copy.
std::unique_ptr<BasicDesktopFrame> BasicDesktopFrame::CopyOf(const DesktopFrame& frame) {
    auto copy = std::make_unique<BasicDesktopFrame>(frame.size());
    libyuv::ARGBCopy(frame.data(), frame.stride(), copy->data(), copy->stride(), frame.size().width(),
                     frame.size().height());
    copy->CopyFrameInfoFrom(frame);
    return copy;
}

std::unique_ptr<BasicDesktopFrame> BasicDesktopFrame::CreateZeroed(DesktopSize size) {
    auto frame = std::make_unique<BasicDesktopFrame>(size);
    const size_t bytes = BasicBytes(size);
    if (bytes > 0) std::memset(frame->data(), 0, bytes);
    return frame;
}
