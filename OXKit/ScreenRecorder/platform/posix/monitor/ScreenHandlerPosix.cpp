/*
 * Takes snapshots by pulling one BGRA frame from the shared capturer and saving it as two files,
 * the second scaled to the thumbnail size. Init has to succeed first, since it obtains the
 * capturer and works out that size; without a capturer grapScreen returns false. The capturer is
 * given back through destroy, which does nothing when there is none, so the destructor can call it
 * after an explicit call or a failed Init.
 */
#include "OXKit/ScreenRecorder/platform/posix/monitor/ScreenHandlerPosix.h"

#include "OXKit/ScreenRecorder/screen/ImageFiles.h"
#include "OXKit/base/FFMpegVideoImageBuffer.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr int kBgraBytes = 4;
}  // namespace

std::shared_ptr<ScreenHandler> ScreenHandlerPosix::init(const std::string& name, int width, int height) {
    auto handler = std::make_shared<ScreenHandlerPosix>();
    if (!handler->Init(name, width, height)) return nullptr;
    return handler;
}

ScreenHandlerPosix::ScreenHandlerPosix() : source_(std::make_unique<ScreenSourcePosix>()) {
    // Snapshots are written by the image-file writer from 32-bit pixels; a
    // frame rate of 0 makes every grab read the screen afresh.
    source_->pixel_format_ = OX_PIX_FMT_BGRA;
    source_->fps_ = 0;
    VRL_LOGI("ScreenHandlerPosix ctor\n");
}

ScreenHandlerPosix::~ScreenHandlerPosix() {
    destroy();
    VRL_LOGI("ScreenHandlerPosix dtor\n");
}

bool ScreenHandlerPosix::Init(const std::string&, int width, int height) {
    if (!source_->Initialize()) return false;
    capturer_ = ScreenCaptureManagerPosix::Get(source_);
    if (!capturer_) return false;
    int thumb_width = 0;
    int thumb_height = 0;
    // This has to follow the Get call above, which fills in origin_size_ from the running
    // capturer.
    ScreenHandler::CalcImageSize(source_->origin_size_.width, source_->origin_size_.height, width, height,
                                 thumb_width, thumb_height);
    source_->dest_size_ = OXVideoSize{width, height};
    thumb_size_ = OXVideoSize{thumb_width, thumb_height};
    return true;
}

bool ScreenHandlerPosix::SelectWindow(int64_t) {
    VRL_LOGE("not implement!");
    return false;
}

bool ScreenHandlerPosix::SelectScreen(int64_t) {
    VRL_LOGE("not implement!");
    return false;
}

bool ScreenHandlerPosix::grapScreen(const std::string& path, const std::string& thumb_path) {
    if (!capturer_ || !capturer_->IsCreated()) return false;
    std::shared_ptr<FFMpegVideoImageBuffer> image;
    if (!capturer_->Grab(source_, image) || !image) return false;
    const OXVideoSize size = image->getImageSize();
    const uint8_t* pixels = image->getRawBuffer();
    // Widened to 64 bits before multiplying, so large sizes do not overflow int. A 1920x1080 image
    // needs 1920 * 4 * 1080 = 8294400 bytes; a smaller buffer is refused, as the writers below are
    // given only a pointer and a stride.
    const uint64_t needed = static_cast<uint64_t>(size.width) * kBgraBytes * static_cast<uint64_t>(size.height);
    if (!pixels || image->getPixelFormat() != OX_PIX_FMT_BGRA || image->getRawBufferSize() < needed) return false;
    const int stride = size.width * kBgraBytes;
    const bool saved = image_files::SaveImage(path, pixels, stride, DesktopSize(size.width, size.height));
    // The thumbnail is attempted even when the full image could not be saved, so one file may
    // exist although the result is false.
    const bool thumb_saved = image_files::SaveScaledImage(thumb_path, thumb_size_, size, pixels, stride);
    VRL_LOGI("save image: %d, save thumbnail image: %d\n", saved ? 1 : 0, thumb_saved ? 1 : 0);
    return saved && thumb_saved;
}

void ScreenHandlerPosix::destroy() {
    if (!capturer_) return;
    ScreenCaptureManagerPosix::Release(capturer_, source_);
    capturer_.reset();
}
