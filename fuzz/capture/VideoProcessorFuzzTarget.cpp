// The software video processor's geometry: source and output sizes, a row
// stride that may be shorter than a row, a cursor anywhere with any hotspot,
// exclusion patches whose lists disagree in length, whose indexes name no
// image and whose rectangles leave the image or the frame. Nothing may be
// read or written outside the buffers (AddressSanitizer) and the processor
// must answer every input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "OXKit/ScreenRecorder/screen/VideoProcessorLibYUV.h"

namespace {

constexpr int kMaxSide = 4100;
constexpr int64_t kMaxPixels = 1 << 20;
constexpr int kMaxPatches = 4;
constexpr int kBgra = 4;

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t Next(uint32_t limit) {
        uint32_t v = 0;
        for (int i = 0; i < 2; ++i) v = (v << 8) | (pos_ < size_ ? data_[pos_++] : 0);
        return limit == 0 ? 0 : v % limit;
    }
    int Side() { return 1 + static_cast<int>(Next(kMaxSide)); }
    int Coord(int range) { return static_cast<int>(Next(static_cast<uint32_t>(2 * range + 1))) - range; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A frame over a buffer of exactly stride x height bytes, whatever the
// stride says about the width.
class LooseFrame : public DesktopFrame {
public:
    LooseFrame(DesktopSize size, int32_t stride)
        : DesktopFrame(size, stride, nullptr),
          bytes_(static_cast<size_t>(stride > 0 ? stride : 0) * static_cast<size_t>(size.height()), 0x7F) {
        set_data(bytes_.empty() ? nullptr : bytes_.data());
    }

private:
    std::vector<uint8_t> bytes_;
};

std::shared_ptr<DesktopFrame> Image(Reader& in) {
    const int w = 1 + static_cast<int>(in.Next(64)), h = 1 + static_cast<int>(in.Next(64));
    auto f = std::make_shared<BasicDesktopFrame>(DesktopSize(w, h));
    std::memset(f->data(), 0x55, static_cast<size_t>(f->stride()) * h);
    return f;
}

DesktopRect Rect(Reader& in, int range) {
    return DesktopRect::MakeXYWH(in.Coord(range), in.Coord(range), static_cast<int>(in.Next(static_cast<uint32_t>(range))),
                                 static_cast<int>(in.Next(static_cast<uint32_t>(range))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const int sw = in.Side(), sh = in.Side(), dw = in.Side(), dh = in.Side();
    if (static_cast<int64_t>(sw) * sh > kMaxPixels || static_cast<int64_t>(dw) * dh > kMaxPixels) return 0;
    const int stride = sw * kBgra + in.Coord(8) * kBgra + static_cast<int>(in.Next(4));
    const OXPixelFormat dst_fmt = in.Next(2) ? OX_PIX_FMT_YUV420P : OX_PIX_FMT_BGRA;

    std::shared_ptr<DesktopFrame> frame = std::make_shared<LooseFrame>(DesktopSize(sw, sh), stride);
    WindowMergeInfo info;
    const int patches = static_cast<int>(in.Next(kMaxPatches + 1));
    for (int i = 0; i < patches; ++i) {
        info.images.push_back(Image(in));
        // The lists may run short of each other.
        if (in.Next(8)) info.image_indexes.push_back(in.Coord(kMaxPatches));
        if (in.Next(8)) info.src_rects.push_back(Rect(in, 80));
        if (in.Next(8)) info.dst_rects.push_back(Rect(in, sw + 80));
        info.reserved.push_back(0);
        info.window_ids.push_back(i);
        info.alpha_flags.push_back(false);
    }
    std::unique_ptr<MouseCursor> cursor;
    if (in.Next(2)) {
        auto* image = new BasicDesktopFrame(DesktopSize(1 + static_cast<int>(in.Next(48)), 1 + static_cast<int>(in.Next(48))));
        std::memset(image->data(), 0xC0, static_cast<size_t>(image->stride()) * image->size().height());
        cursor = std::make_unique<MouseCursor>(image, DesktopVector(in.Coord(64), in.Coord(64)));
    }
    DesktopVector pos(in.Coord(sw + 64), in.Coord(sh + 64));

    VideoProcessorLibYUV processor;
    if (!processor.Initialize(OX_PIX_FMT_BGRA, dst_fmt, OXVideoSize{sw, sh}, OXVideoSize{dw, dh})) return 0;
    processor.Merge(frame, info, cursor, pos);
    // The conversion on its own, with a rectangle and stride from the input.
    const DesktopRect rect = Rect(in, dw);
    if (frame->data())
        processor.CreateVideoBuffer(OXVideoSize{dw, dh}, rect, frame->data(), stride, OX_PIX_FMT_BGRA, dst_fmt);
    return 0;
}
