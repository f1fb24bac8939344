/*
 * Reroutes a codec context's format and buffer callbacks to a decoder object kept in
 * context->opaque. prepare() has to run before FFmpeg negotiates a format; getFormat() then either
 * sets up a device and picks the hardware format or puts the context back on software. With
 * hardware chosen, ffmpeg_get_va_buffer2() backs each frame with a surface, and releaseSurface()
 * returns it when the last reference goes. copyToFrame() is a separate path that packs a picture's
 * planes into host memory and filters black pictures.
 */
#include "OXKit/ffmpeg_native/ffmpeg_hw_surface_decoder.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "OXKit/ffmpeg_native/CountingPictureAllocator.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr size_t kCopyBuffers = 2;
// The share of plane 0 tested for a black picture.
constexpr size_t kBlackTestShare = 4;
// Black pictures in a row that are dropped before one passes.
constexpr int kBlackFramesDropped = 2;
// Data pointer that mirrors the first one for the platform decoder.
constexpr int kSurfacePlane = 3;
const char* const kPlatformDecoderName = "VideoDecoderVideoToolbox";

ffmpeg_hw_surface_decoder* decoderOf(AVCodecContext* context) {
    return context ? static_cast<ffmpeg_hw_surface_decoder*>(context->opaque) : nullptr;
}

// Travels with a frame's buffer reference. The decoder is a plain pointer here, so it must outlive
// every reference to its surfaces.
struct ReleaseRequest {
    ffmpeg_hw_surface_decoder* decoder;
    void* opaque;
};

void releaseSurface(void* request, uint8_t* data) {
    const std::unique_ptr<ReleaseRequest> r(static_cast<ReleaseRequest*>(request));
    r->decoder->releaseBuffer(r->opaque, data);
}

}  // namespace

ffmpeg_hw_surface_decoder::ffmpeg_hw_surface_decoder(AVCodecContext* context, std::string name)
    : context_(context), name_(std::move(name)) {}

ffmpeg_hw_surface_decoder::~ffmpeg_hw_surface_decoder() = default;

bool ffmpeg_hw_surface_decoder::prepare() {
    if (context_ == nullptr) return false;
    vrl::decoder::CountingPictureAllocator::declareThreadSafe(context_);
    context_->opaque = this;
    // Saved on the first call only: a second prepare() would otherwise keep this decoder's own
    // hooks as the originals, and close() would restore those.
    if (!hooked_) {
        savedPixFmt_ = context_->pix_fmt;
        savedGetFormat_ = context_->get_format;
        savedGetBuffer2_ = context_->get_buffer2;
        hooked_ = true;
    }
    context_->get_format = ffmpeg_get_va_format;
    context_->get_buffer2 = ffmpeg_get_va_buffer2;
    return true;
}

bool ffmpeg_hw_surface_decoder::open() {
    if (!prepare()) return false;
    opened_ = true;
    return true;
}

void ffmpeg_hw_surface_decoder::close() {
    if (context_ != nullptr && hooked_) {
        context_->pix_fmt = static_cast<AVPixelFormat>(savedPixFmt_);
        context_->get_format = savedGetFormat_;
        context_->get_buffer2 = savedGetBuffer2_;
        // Another owner may have taken opaque since; its value then stays.
        if (context_->opaque == this) context_->opaque = nullptr;
        hooked_ = false;
    }
    opened_ = false;
}

// Changes only the buffer callback. close() does not clear savedGetBuffer2_, so this works both
// before and after unhooking.
AVPixelFormat ffmpeg_hw_surface_decoder::fallBackToSoftware(AVCodecContext* context, const AVPixelFormat* offered) {
    VRL_LOGW("hardware acceleration is not available for %s",
             context->codec ? context->codec->name : avcodec_get_name(context->codec_id));
    // The buffers the context had before it was hooked: the decoder's
    // counting ones.
    context->get_buffer2 = savedGetBuffer2_ ? savedGetBuffer2_ : avcodec_default_get_buffer2;
    return avcodec_default_get_format(context, offered);
}

AVPixelFormat ffmpeg_hw_surface_decoder::getFormat(AVCodecContext* context, const AVPixelFormat* offered) {
    bool hardwareOffered = false;
    bool oursOffered = false;
    for (const AVPixelFormat* f = offered; f && *f != AV_PIX_FMT_NONE; ++f) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*f);
        const bool hard = d && (d->flags & AV_PIX_FMT_FLAG_HWACCEL);
        VRL_LOGD("available %sware decoder output format %d (%s)", hard ? "hard" : "soft", static_cast<int>(*f),
                 d ? d->name : "?");
        hardwareOffered = hardwareOffered || hard;
        oursOffered = oursOffered || *f == vaPixelFormat();
    }
    // With no hardware on offer get_format stays hooked, so a later negotiation comes here again;
    // when only other hardware is offered, close() below unhooks the context until the next
    // prepare().
    if (!hardwareOffered) return fallBackToSoftware(context, offered);
    if (!oursOffered) {
        close();
        return fallBackToSoftware(context, offered);
    }
    const int w = codedWidth(context);
    const int h = codedHeight(context);
    // FFmpeg negotiates again when the stream's parameters change; with the same coded size and
    // profile and a device in place, the earlier set-up is reused.
    if (w == setupWidth_ && h == setupHeight_ && context->profile == setupProfile_ && context->hw_device_ctx) {
        return vaPixelFormat();
    }
    AVBufferRef* device = setup(context);
    if (device == nullptr) {
        if (name_ != kPlatformDecoderName) VRL_LOGW("acceleration setup failure");
        // close() put the context's own buffer callback back.
        close();
        return avcodec_default_get_format(context, offered);
    }
    // The old device goes only once the new one exists. The context owns the new reference from
    // here.
    av_buffer_unref(&context->hw_device_ctx);
    context->hw_device_ctx = device;
    setupWidth_ = w;
    setupHeight_ = h;
    setupProfile_ = context->profile;
    VRL_LOGD("Using %s for hardware decoding. %d\n", name_.c_str(), static_cast<int>(vaPixelFormat()));
    return vaPixelFormat();
}

void ffmpeg_hw_surface_decoder::resetCopyBuffer(size_t bytes) {
    if (!copyBuffers_.empty() && copyBuffers_.front().size() == bytes) return;
    copyBuffers_.clear();
    for (size_t i = 0; i < kCopyBuffers; ++i) copyBuffers_.emplace_back(bytes);
    copyIndex_ = 0;
}

shared_buffer ffmpeg_hw_surface_decoder::nextCopyBuffer(size_t bytes) {
    resetCopyBuffer(bytes);
    shared_buffer b = copyBuffers_[copyIndex_];
    // The index runs 0, 1, 0, so two pictures of equal size in a row go to different buffers.
    copyIndex_ = (copyIndex_ + 1) % copyBuffers_.size();
    return b;
}

std::shared_ptr<OXHardwareVideoImageBuffer> ffmpeg_hw_surface_decoder::copyToFrame(
    AVFrame* frame, const OXVideoSize& size, const OXPixelFormatEx& format, int surfaceHeight, uint8_t** planes,
    int* pitches, bool swapUV) {
    const int n = format.planeCount();
    if (n < 1 || planes == nullptr || pitches == nullptr || planes[0] == nullptr || pitches[0] <= 0) return nullptr;
    for (int p = 1; p < n; ++p) {
        if (pitches[p] <= 0) pitches[p] = format.bytesPerLine(pitches[0], 1);
        // Planes are taken to lie back to back: with a pitch of 1920 and a surface height of 1088,
        // plane 1 starts 1920 x 1088 = 2088960 bytes after plane 0. Plane 2 follows the chroma
        // rows of plane 1. This writes into the caller's arrays and must come before the swap,
        // since each address builds on the plane before.
        if (planes[p] == nullptr) {
            const int rows = p == 1 ? surfaceHeight : format.chromaHeight(surfaceHeight);
            planes[p] = planes[p - 1] + static_cast<ptrdiff_t>(pitches[p - 1]) * rows;
        }
    }
    if (n >= 3 && swapUV) {
        std::swap(planes[1], planes[2]);
        std::swap(pitches[1], pitches[2]);
    }
    if (copyMode_ == kCopyModeNone) return nullptr;
    auto image = std::make_shared<OXHardwareVideoImageBufferCopiedToHost>(size, format);
    image->setBytesPerLine(pitches);
    size_t total = 0;
    // The copy loop uses the same products, so the planes exactly fill the buffer; each source
    // plane must have that many readable bytes.
    for (int p = 0; p < n; ++p) {
        total += static_cast<size_t>(image->bytesPerLine(p)) * static_cast<size_t>(image->planeHeight(p));
    }
    if (total == 0) return nullptr;
    shared_buffer host = nextCopyBuffer(total);
    size_t offset = 0;
    for (int p = 0; p < n; ++p) {
        const size_t bytes = static_cast<size_t>(image->bytesPerLine(p)) * static_cast<size_t>(image->planeHeight(p));
        std::memcpy(host.data() + offset, planes[p], bytes);
        if (p == 0) {
            // Only plane 0 has been copied by now, so a dropped picture skips the rest. For a
            // plane of 1920 x 1080 bytes the test covers 2073600 / 4 = 518400.
            const bool black = IsBlackFrame(host.data(), static_cast<int32_t>(bytes / kBlackTestShare));
            if (black) {
                // The count before this picture decides: 0 and 1 drop it, 2 lets it through and
                // falls to the reset below, so in unbroken black every third picture passes.
                const int before = blackFrames_++;
                if (before < kBlackFramesDropped) {
                    VRL_LOGE("black frame %p, drop it - width: %d, height: %d", static_cast<void*>(frame),
                             size.width, size.height);
                    return nullptr;
                }
            }
            blackFrames_ = 0;
        }
        offset += bytes;
    }
    image->setHostBytes(shared_const_buffer(host));
    image->setTs(static_cast<uint64_t>(vrl::KitClock::wallMs()));
    image->setDisplayAspectRatio(getDAR(frame));
    return image;
}

float ffmpeg_hw_surface_decoder::getDAR(const AVFrame* frame) const {
    if (frame == nullptr || frame->height <= 0) return 0.0f;
    float dar = static_cast<float>(frame->width) / static_cast<float>(frame->height);
    // A numerator of 0 (unknown in FFmpeg) or 1 is passed over. A 720 x 576 frame with 64:45
    // samples gives 1.25 x 1.422 = 1.778, which is 16:9.
    if (frame->sample_aspect_ratio.num > 1) {
        dar *= static_cast<float>(av_q2d(frame->sample_aspect_ratio));
    } else if (context_ != nullptr && context_->sample_aspect_ratio.num > 1) {
        dar *= static_cast<float>(av_q2d(context_->sample_aspect_ratio));
    }
    return dar;
}

std::shared_ptr<OXHardwareVideoImageBuffer> ffmpeg_hw_surface_decoder::emptyFrame(const OXVideoSize& size) const {
    return std::make_shared<OXHardwareVideoImageBuffer>(size, OXPixelFormatEx(OXPixelFormatEx::Format_Invalid));
}

int ffmpeg_hw_surface_decoder::codedWidth(const AVCodecContext* context) {
    return context->coded_width > 0 ? context->coded_width : context->width;
}

int ffmpeg_hw_surface_decoder::codedHeight(const AVCodecContext* context) {
    return context->coded_height > 0 ? context->coded_height : context->height;
}

ffmpeg_hw_surface_decoder* ffmpeg_hw_surface_decoder::create_hw_decoder_videotoolbox(AVCodecContext*) {
    return nullptr;
}

bool ffmpeg_hw_surface_decoder::decodesOnHardwareDevice() { return false; }

AVPixelFormat ffmpeg_get_va_format(AVCodecContext* context, const AVPixelFormat* offered) {
    ffmpeg_hw_surface_decoder* decoder = decoderOf(context);
    if (decoder == nullptr) return avcodec_default_get_format(context, offered);
    return decoder->getFormat(context, offered);
}

int ffmpeg_get_va_buffer2(AVCodecContext* context, AVFrame* frame, int) {
    // Cleared first so that a failed call leaves no stale pointers in the frame.
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        frame->data[i] = nullptr;
        frame->linesize[i] = 0;
        frame->buf[i] = nullptr;
    }
    ffmpeg_hw_surface_decoder* decoder = decoderOf(context);
    if (decoder == nullptr || !decoder->getBuffer(&frame->opaque, &frame->data[0])) {
        VRL_LOGW("va->getBuffer failed");
        return -1;
    }
    frame->data[kSurfacePlane] = frame->data[0];
    // The reference owns the request from here; releaseSurface ends it.
    auto request = std::make_unique<ReleaseRequest>(ReleaseRequest{decoder, frame->opaque});
    frame->buf[0] = av_buffer_create(frame->data[0], 0, releaseSurface, request.get(), 0);
    // On failure the release callback does not run, so the surface is given back here and the
    // unique_ptr frees the request.
    if (frame->buf[0] == nullptr) {
        decoder->releaseBuffer(frame->opaque, frame->data[0]);
        return -1;
    }
    request.release();
    return 0;
}
