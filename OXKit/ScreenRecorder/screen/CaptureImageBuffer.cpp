/*
 * Allocates one block for an image and points the planes and strides into it. The constructor
 * raises the software reference count and the destructor lowers it again.
 */
#include "OXKit/ScreenRecorder/screen/CaptureImageBuffer.h"

namespace {
constexpr int kBgraBytes = 4;
}  // namespace

CaptureImageBuffer::CaptureImageBuffer(OXPixelFormat format, int width, int height, Contents contents)
    : format_(format), size_{width, height} {
    ref_count_[kRefSw].fetch_add(1);
    if (width > 0 && height > 0) {
        const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
        const auto allocate = [&](size_t n) {
            // Zeroing a 1080p picture costs as much as converting into it.
            bytes_.reset(contents == Contents::kZeroed ? new uint8_t[n]() : new uint8_t[n]);
            byteCount_ = n;
            return bytes_.get();
        };
        if (format == OX_PIX_FMT_YUV420P) {
            // Rounding up keeps the last odd column and row in the chroma: 5x3 has 3x2 chroma
            // planes, so 15 + 2 * 6 = 27 bytes, with the planes at offsets 0, 15 and 21.
            const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
            planes_[0] = allocate(w * h + 2 * cw * ch);
            strides_[0] = width;
            strides_[1] = strides_[2] = static_cast<int32_t>(cw);
            planes_[1] = planes_[0] + w * h;
            planes_[2] = planes_[1] + cw * ch;
        } else if (format == OX_PIX_FMT_BGRA) {
            planes_[0] = allocate(w * kBgraBytes * h);
            strides_[0] = width * kBgraBytes;
        }
    }
    valid_ = true;
}

CaptureImageBuffer::~CaptureImageBuffer() { ref_count_[kRefSw].fetch_sub(1); }
