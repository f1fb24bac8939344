#pragma once
// A captured image: 32-bit pixels (blue, green, red, alpha) with a size, a
// row stride that may exceed 4 x width, the region that changed since the
// previous frame and where the image sits on the desktop. The base owns no
// pixels; each kind decides where they live.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/DesktopRegion.h"

class DesktopFrame {
public:
    static constexpr int kBytesPerPixel = 4;
    // What buffer() refers to.
    // 3: an owning copy of a server image; 4: a shared-memory segment of the server.
    enum BufferType : int { kBufferMemory = 0, kBufferImage = 3, kBufferXShm = 4 };
    static constexpr int kStandardDpi = 96;

    virtual ~DesktopFrame() = default;
    DesktopFrame(const DesktopFrame&) = delete;
    DesktopFrame& operator=(const DesktopFrame&) = delete;

    virtual int buffer_type() const { return kBufferMemory; }
    virtual void* buffer() const { return nullptr; }
    virtual bool Map() { return true; }
    virtual bool Unmap() { return true; }

    uint8_t* data() const { return data_; }
    int32_t stride() const { return stride_; }
    const DesktopSize& size() const { return size_; }

    const DesktopRegion& updated_regionForTesting() const { return updated_region_; }
    DesktopRegion* mutable_updated_region() { return &updated_region_; }
    const DesktopVector& top_left() const { return top_left_; }
    void set_top_left(const DesktopVector& p) { top_left_ = p; }
    const DesktopVector& dpi() const { return dpi_; }
    void set_dpi(const DesktopVector& dpi) { dpi_ = dpi; }
    int64_t capture_time_ms() const { return capture_time_ms_; }
    void set_capture_time_ms(int64_t ms) { capture_time_ms_ = ms; }
    uint32_t capturer_id() const { return capturer_id_; }
    void set_capturer_id(uint32_t id) { capturer_id_ = id; }
    const std::vector<uint8_t>& icc_profile() const { return icc_profile_; }
    void set_icc_profile(std::vector<uint8_t> p) { icc_profile_ = std::move(p); }

    uint8_t* GetFrameDataAtPos(const DesktopVector& pos) const;
    // Copies only when dest_rect lies inside this frame; never clips.
    void CopyPixelsFrom(const uint8_t* src, int32_t src_stride, const DesktopRect& dest_rect);
    void CopyPixelsFrom(const DesktopFrame& src, const DesktopVector& src_pos, const DesktopRect& dest_rect);
    // Pixels and frame information, only between frames of one size.
    void CopyOf(const DesktopFrame& frame);
    void CopyFrameInfoFrom(const DesktopFrame& other);
    void MoveFrameInfoFrom(DesktopFrame* other);
    // Copies where the two frames overlap on the desktop.
    void CopyIntersectingPixelsFrom(const DesktopFrame& other, double horizontal_scale, double vertical_scale);
    float scale_factor() const;
    // The frame's rectangle on the desktop in points.
    DesktopRect rect() const;
    std::string to_string() const;

protected:
    DesktopFrame(DesktopSize size, int32_t stride, uint8_t* data);
    void set_data(uint8_t* data) { data_ = data; }

private:
    uint8_t* data_;
    int32_t stride_;
    DesktopSize size_;
    DesktopRegion updated_region_;
    DesktopVector top_left_;
    DesktopVector dpi_;
    int64_t capture_time_ms_ = 0;
    uint32_t capturer_id_ = 0;
    std::vector<uint8_t> icc_profile_;
};

// A frame over its own heap pixels (stride exactly 4 x width). The pixels
// are not cleared; whoever makes one fills it before it is read.
class BasicDesktopFrame : public DesktopFrame {
public:
    explicit BasicDesktopFrame(DesktopSize size);
    ~BasicDesktopFrame() override;
    // A new frame with a copy of the pixels and the frame information.
    static std::unique_ptr<BasicDesktopFrame> CopyOf(const DesktopFrame& frame);
    // A frame whose pixels are all zero (black, transparent).
    static std::unique_ptr<BasicDesktopFrame> CreateZeroed(DesktopSize size);

private:
    std::unique_ptr<uint8_t[]> pixels_;
};
