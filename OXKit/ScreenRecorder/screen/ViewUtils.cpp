/*
 * Takes a picture of one of the application's windows and turns it into a timestamped I420 image
 * of a requested size. The two-step GrabView checks its arguments, fetches the BGRA snapshot
 * through the one-argument overload and passes it to SnapshotToI420. That function converts
 * directly when sizes match and otherwise scales onto a grey canvas first.
 */
#include "OXKit/ScreenRecorder/screen/ViewUtils.h"

#include <libyuv.h>

#include <vector>

#include "OXKit/ScreenRecorder/screen/CaptureImageBuffer.h"
#include "OXKit/ScreenRecorder/screen/ImageUtils.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr int kBgraBytes = 4;
// Every byte of the bars' canvas: a mid-grey.
constexpr uint8_t kBarGrey = 128;

// The pointer is a window id in disguise and must not be dereferenced.
unsigned long WindowOf(void* view) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(view)); }
}  // namespace

std::unique_ptr<DesktopFrame> GrabView(void* view) {
    if (!view) {
        VRL_LOGE("invalid param - ns_view: %p", view);
        return nullptr;
    }
    return CreateX11ViewSnapshot(WindowOf(view));
}

// Writes to size only on success, so a caller's earlier value survives a failure.
bool GetViewSize(void* view, OXVideoSize& size) {
    int w = 0, h = 0;
    if (!view || !GetX11ViewSize(WindowOf(view), &w, &h)) {
        VRL_LOGE("invalid view");
        return false;
    }
    size.width = w;
    size.height = h;
    return true;
}

bool SnapshotToI420(const DesktopFrame& frame, const OXVideoSize& dst_size, std::shared_ptr<OXVideoImageBuffer>& out) {
    // Emptied before any check, so each failing return leaves the caller without a stale image.
    out.reset();
    const int fw = frame.size().width(), fh = frame.size().height();
    // A stride shorter than a full row would let libyuv read beyond the pixels, so such a frame is
    // refused before anything is allocated.
    if (dst_size.width <= 0 || dst_size.height <= 0 || fw <= 0 || fh <= 0 || !frame.data() ||
        frame.stride() < fw * kBgraBytes)
        return false;
    auto image = std::make_shared<CaptureImageBuffer>(OX_PIX_FMT_YUV420P, dst_size.width, dst_size.height);
    if (!image->getRawBuffer()) return false;
    int rc = 0;
    if (fw == dst_size.width && fh == dst_size.height) {
        rc = libyuv::ARGBToI420(frame.data(), frame.stride(), image->data(0), image->stride(0), image->data(1),
                                image->stride(1), image->data(2), image->stride(2), fw, fh);
    } else {
        DesktopRect rect;
        ImageUtils::CalcScaleRectangle(OXVideoSize{fw, fh}, dst_size, &rect);
        const int canvas_stride = dst_size.width * kBgraBytes;
        std::vector<uint8_t> canvas(static_cast<size_t>(canvas_stride) * dst_size.height, kBarGrey);
        // Start of the picture inside the canvas; what lies outside the rectangle stays grey. With
        // a 640 wide output the stride is 2560, so left 80 and top 0 start at byte 320.
        uint8_t* target = canvas.data() + static_cast<size_t>(rect.top()) * canvas_stride +
                          static_cast<size_t>(rect.left()) * kBgraBytes;
        rc = libyuv::ARGBScale(frame.data(), frame.stride(), fw, fh, target, canvas_stride, rect.width(),
                               rect.height(), libyuv::kFilterLinear);
        // libyuv returns 0 on success. After a failed scale the canvas is not converted, and the
        // scaling error is what the check below sees.
        if (rc == 0)
            rc = libyuv::ARGBToI420(canvas.data(), canvas_stride, image->data(0), image->stride(0), image->data(1),
                                    image->stride(1), image->data(2), image->stride(2), dst_size.width,
                                    dst_size.height);
    }
    if (rc != 0) return false;
    // Wall-clock milliseconds taken after the conversion, not at the moment of the snapshot.
    image->setTs(static_cast<uint64_t>(vrl::KitClock::wallMs()));
    out = image;
    return true;
}

bool GrabView(void* view, OXVideoSize& dst_size, std::shared_ptr<OXVideoImageBuffer>& out) {
    out.reset();
    // One side of 0 or a negative side would size the canvas from nothing.
    if (!view || dst_size.width <= 0 || dst_size.height <= 0) {
        VRL_LOGE("invalid param - ns_view: %p, dst_size: (%dx%d)", view, dst_size.width, dst_size.height);
        return false;
    }
    // Selects the one-argument overload, which returns the raw snapshot or null.
    std::unique_ptr<DesktopFrame> frame = GrabView(view);
    if (!frame) {
        VRL_LOGE("invalid param - ns_view: %p, dst_size: (%dx%d)", view, dst_size.width, dst_size.height);
        return false;
    }
    if (!SnapshotToI420(*frame, dst_size, out)) {
        VRL_LOGE("CreateFromCGImage failed - frame: %p, image: %p", static_cast<void*>(nullptr),
                 static_cast<void*>(frame.get()));
        return false;
    }
    return true;
}
