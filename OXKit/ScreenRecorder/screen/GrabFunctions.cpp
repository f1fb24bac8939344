/*
 * Takes single images of a window or screen through a capturer that lives for one call, and turns
 * them into owned frames or files. GrabImage does the capture, and GrabNativeImage and
 * GrabImageToFile build on it. Before pixels are copied or saved, BgraPixels checks the format and
 * that the buffer is long enough for the stated size. Cut-outs go through the GrabRegion that
 * returns a frame, and the overload taking a path saves that frame. Failure comes back as null or
 * false, never as an exception raised here.
 */
#include "OXKit/ScreenRecorder/screen/GrabFunctions.h"

#include <cstring>

#include "OXKit/ScreenRecorder/screen/ImageFiles.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr int kBgraBytes = 4;
// A one-shot grab takes exactly one image.
constexpr int kGrabFrameRate = 1;

// Destroys the grab's session whatever the outcome.
class OneShotCapturer {
public:
    // The null argument and kGrabOnce set the capturer up for a single grab.
    OneShotCapturer() : capturer_(std::make_shared<ScreenCaptureImpl>(nullptr, ScreenCaptureImpl::kGrabOnce)) {}
    // Running this in the destructor covers the early returns in GrabImage, so a failed selection
    // or session is torn down too.
    ~OneShotCapturer() { capturer_->destroyCaptureSession(); }
    // A copy would share the same capturer, and its session would then be destroyed twice.
    OneShotCapturer(const OneShotCapturer&) = delete;
    OneShotCapturer& operator=(const OneShotCapturer&) = delete;
    ScreenCaptureImpl* operator->() { return capturer_.get(); }

private:
    std::shared_ptr<ScreenCaptureImpl> capturer_;
};

// Falls back to tightly packed rows when the image reports no positive stride: a width of 100 with
// stride 0 gives 400 bytes.
int RowBytes(const OXVideoImageBuffer& image) {
    const int stride = image.stride(0);
    return stride > 0 ? stride : image.getImageSize().width * kBgraBytes;
}

// The BGRA pixels of an image that holds them all, else null.
const uint8_t* BgraPixels(const OXVideoImageBuffer& image) {
    if (image.getPixelFormat() != OX_PIX_FMT_BGRA || !image.getRawBuffer()) return nullptr;
    const OXVideoSize size = image.getImageSize();
    if (size.width <= 0 || size.height <= 0) return nullptr;
    // The last row needs only its pixels, not its padding. For 100x3 with a stride of 512 that is
    // 512 * 2 + 400 = 1424 bytes, not 1536. The casts keep the product in 64 bits.
    const uint64_t needed = static_cast<uint64_t>(RowBytes(image)) * static_cast<uint64_t>(size.height - 1) +
                            static_cast<uint64_t>(size.width) * kBgraBytes;
    if (image.getRawBufferSize() < needed) return nullptr;
    return image.getRawBuffer();
}
}  // namespace

// The order matters: the target is selected first, format and rate are set before the session is
// created, and the size is set once the session exists.
std::shared_ptr<OXVideoImageBuffer> GrabImage(bool is_window, int64_t id) {
    OneShotCapturer capturer;
    const bool selected =
        is_window ? capturer->SelectWindow(static_cast<long>(id)) : capturer->SelectScreen(static_cast<long>(id));
    if (!selected) {
        VRL_LOGE("select target failed - window: %d, id: %p", is_window ? 1 : 0, reinterpret_cast<void*>(id));
        return nullptr;
    }
    capturer->setCapturePixelFormat(OX_PIX_FMT_BGRA);
    capturer->setCaptureFrameRate(kGrabFrameRate);
    if (!capturer->createCaptureSession(nullptr)) {
        VRL_LOGE("grab image failed - window: %d, id: %p", is_window ? 1 : 0, reinterpret_cast<void*>(id));
        return nullptr;
    }
    // Asks for output at the size the capturer itself reports, so no other size is requested.
    capturer->setCaptureVideoSize(capturer->getCaptureVideoSize());
    std::shared_ptr<OXVideoImageBuffer> image;
    // A grab that reports success but leaves the image empty counts as a failure.
    if (!capturer->Grab(image) || !image) {
        VRL_LOGE("grab image failed - window: %d, id: %p", is_window ? 1 : 0, reinterpret_cast<void*>(id));
        return nullptr;
    }
    return image;
}

std::shared_ptr<OXVideoImageBuffer> ScreenShot(int64_t screen) { return GrabImage(false, screen); }

OXPlatformImage GrabNativeImage(bool is_window, int64_t id) {
    auto image = GrabImage(is_window, id);
    if (!image) return nullptr;
    const OXVideoSize size = image->getImageSize();
    // Asks for the whole image as the region, so the format, length and bounds checks apply here
    // as well.
    return GrabRegion(image, 0, 0, size.width, size.height);
}

bool GrabImageToFile(const std::string& path, bool is_window, int64_t id) {
    auto image = GrabImage(is_window, id);
    if (!image) return false;
    const uint8_t* pixels = BgraPixels(*image);
    const OXVideoSize size = image->getImageSize();
    // The null test comes first, so SaveImage is never reached without checked pixels. They are
    // written straight from the grabbed buffer, with no copy in between.
    if (!pixels || !image_files::SaveImage(path, pixels, RowBytes(*image), DesktopSize(size.width, size.height))) {
        VRL_LOGE("path: %s, window: %d, id: %lld", path.c_str(), is_window ? 1 : 0, static_cast<long long>(id));
        return false;
    }
    return true;
}

OXPlatformImage GrabRegion(const std::shared_ptr<OXVideoImageBuffer>& image, int x, int y, int width, int height) {
    // A null image is refused without a log line, while the refusals below each log their reason.
    if (!image) return nullptr;
    if (width <= 0 || height <= 0) {
        VRL_LOGE("get pic buffer failed.....");
        return nullptr;
    }
    const uint8_t* pixels = BgraPixels(*image);
    if (!pixels) {
        VRL_LOGE("invalid image - format: %d", static_cast<int>(image->getPixelFormat()));
        return nullptr;
    }
    const OXVideoSize size = image->getImageSize();
    // Compared in 64 bits so that x + width cannot wrap.
    if (x < 0 || y < 0 || static_cast<int64_t>(x) + width > size.width ||
        static_cast<int64_t>(y) + height > size.height) {
        VRL_LOGE("region outside the image - (%d, %d) %dx%d in %dx%d", x, y, width, height, size.width, size.height);
        return nullptr;
    }
    auto region = std::make_shared<BasicDesktopFrame>(DesktopSize(width, height));
    const int src_stride = RowBytes(*image);
    for (int row = 0; row < height; ++row) {
        // Copied row by row because the two strides can differ. With x = 10, y = 5 and a source
        // stride of 7680, the first row starts at byte 5 * 7680 + 40 = 38440.
        std::memcpy(region->data() + static_cast<size_t>(row) * region->stride(),
                    pixels + static_cast<size_t>(y + row) * src_stride + static_cast<size_t>(x) * kBgraBytes,
                    static_cast<size_t>(width) * kBgraBytes);
    }
    return region;
}

bool GrabRegion(const std::string& path, const std::shared_ptr<OXVideoImageBuffer>& image, int x, int y, int width,
                int height) {
    OXPlatformImage region = GrabRegion(image, x, y, width, height);
    if (!region) return false;
    // Uses the stride of the new frame, not that of the source image.
    return image_files::SaveImage(path, region->data(), region->stride(), region->size());
}
