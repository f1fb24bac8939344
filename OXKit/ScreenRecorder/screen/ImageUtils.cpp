/*
 * Computes where a scaled picture sits inside a target, and paints directly into caller-owned rows
 * of four-byte pixels. No state is kept between calls. DrawRectangle is four DrawLine calls, so
 * the clipping and argument checks for both sit in DrawLine. Strides are in bytes, and row offsets
 * are widened before multiplying so that large images do not overflow int.
 */
#include "OXKit/ScreenRecorder/screen/ImageUtils.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {
constexpr int kOpaque = 255;
constexpr int kBytesPerPixel = 4;
// Fill the whole target once the scaled side covers this share of it.
constexpr int kLetterboxTallPercent = 97;
constexpr int kLetterboxWidePercent = 98;
// Half a side times 200 over the full side is the covered share in percent: half 281 of 1000 gives
// 56.
constexpr int kPercentTwice = 200;
}  // namespace

void ImageUtils::CalcScaleRectangle(const OXVideoSize& src, const OXVideoSize& dst, DesktopRect* out) {
    if (src == dst) {
        *out = DesktopRect(0, 0, src.width, src.height);
        return;
    }
    if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0) {
        *out = DesktopRect(0, 0, dst.width, dst.height);
        return;
    }
    const float src_aspect = static_cast<float>(src.width) / static_cast<float>(src.height);
    const float dst_aspect = static_cast<float>(dst.width) / static_cast<float>(dst.height);
    if (src_aspect > dst_aspect) {
        // The product needs 64 bits, as two int sides can overflow. Halving now and doubling later
        // keeps the side even: 1920x1080 into 1000x1000 gives 562, half 281, 56 percent, then top
        // 218 and bottom 780.
        const int half = static_cast<int>(static_cast<int64_t>(src.height) * dst.width / src.width) / 2;
        if (half * kPercentTwice / dst.height <= kLetterboxTallPercent) {
            const int top = ((dst.height - 2 * half) / 4) * 2;
            *out = DesktopRect(0, top, dst.width, top + 2 * half);
        } else {
            *out = DesktopRect(0, 0, dst.width, dst.height);
        }
        return;
    }
    const int half = static_cast<int>(static_cast<int64_t>(src.width) * dst.height / src.height) / 2;
    // Percentages are truncated integers, so this test and the one above both switch to the full
    // target from 98 up. 1000x1000 into 1920x1080 gives half 540, 56 percent, left 420 and right
    // 1500.
    if (half * kPercentTwice / dst.width < kLetterboxWidePercent) {
        const int left = ((dst.width - 2 * half) / 4) * 2;
        *out = DesktopRect(left, 0, left + 2 * half, dst.height);
    } else {
        *out = DesktopRect(0, 0, dst.width, dst.height);
    }
}

void ImageUtils::AlphaBlend(uint8_t* dest, int dest_stride, const uint8_t* src, int src_stride,
                            const OXVideoSize& size) {
    if (size.width <= 0 || size.height <= 0 || !dest || !src) return;
    for (int y = 0; y < size.height; ++y) {
        uint8_t* d = dest + static_cast<ptrdiff_t>(y) * dest_stride;
        const uint8_t* s = src + static_cast<ptrdiff_t>(y) * src_stride;
        for (int x = 0; x < size.width; ++x, d += kBytesPerPixel, s += kBytesPerPixel) {
            const int a = s[3];
            if (a == 0) continue;
            if (a == kOpaque) {
                // All four bytes are copied, so the alpha byte becomes 255 here, while blended
                // pixels keep theirs.
                std::memcpy(d, s, kBytesPerPixel);
                continue;
            }
            // The source colour already carries its alpha: 50 at alpha 128 over 200 gives 200 *
            // 127 / 255 = 99, plus 50 = 149.
            for (int c = 0; c < 3; ++c) {
                // A cursor whose colour exceeds its alpha (not premultiplied)
                // would wrap around; it saturates instead.
                const int v = d[c] * (kOpaque - a) / kOpaque + s[c];
                d[c] = static_cast<uint8_t>(std::min(v, kOpaque));
            }
        }
    }
}

void ImageUtils::DrawLine(uint8_t* data, int stride, const OXVideoSize& frame_size, const DesktopVector& from,
                          const DesktopVector& to, int thickness, uint32_t colour) {
    if (!data || stride <= 0 || frame_size.width <= 0 || frame_size.height <= 0 || thickness <= 0) return;
    if (from == to || (from.x() != to.x() && from.y() != to.y())) return;
    // An even thickness grows to the next odd one to stay centred: 4 becomes 5, two pixels either
    // side.
    const int half = (thickness | 1) / 2;
    int x0, x1, y0, y1;
    // Both ends are included. A line wholly outside the frame leaves the first bound above the
    // last, so the loops draw nothing.
    if (from.y() == to.y()) {
        x0 = std::max(std::min(from.x(), to.x()), 0);
        x1 = std::min(std::max(from.x(), to.x()), frame_size.width - 1);
        y0 = std::max(from.y() - half, 0);
        y1 = std::min(from.y() + half, frame_size.height - 1);
    } else {
        x0 = std::max(from.x() - half, 0);
        x1 = std::min(from.x() + half, frame_size.width - 1);
        y0 = std::max(std::min(from.y(), to.y()), 0);
        y1 = std::min(std::max(from.y(), to.y()), frame_size.height - 1);
    }
    for (int y = y0; y <= y1; ++y) {
        uint8_t* row = data + static_cast<ptrdiff_t>(y) * stride;
        for (int x = x0; x <= x1; ++x) std::memcpy(row + kBytesPerPixel * x, &colour, kBytesPerPixel);
    }
}

void ImageUtils::DrawRectangle(uint8_t* data, int stride, const OXVideoSize& frame_size, const DesktopRect& rect,
                               int thickness, uint32_t colour) {
    // A rect of zero width loses its horizontal sides, since DrawLine skips single points, and
    // keeps the vertical ones.
    const DesktopVector tl(rect.left(), rect.top()), tr(rect.right(), rect.top());
    const DesktopVector br(rect.right(), rect.bottom()), bl(rect.left(), rect.bottom());
    DrawLine(data, stride, frame_size, tl, tr, thickness, colour);
    DrawLine(data, stride, frame_size, tr, br, thickness, colour);
    DrawLine(data, stride, frame_size, br, bl, thickness, colour);
    DrawLine(data, stride, frame_size, bl, tl, thickness, colour);
}
