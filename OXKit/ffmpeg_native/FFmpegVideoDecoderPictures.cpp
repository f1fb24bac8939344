// The pictures one FFmpegVideoDecoderImpl hands out. A unit's picture may
// come out after later units (B-frames are sent before the pictures they
// show after), so each packet carries a time stamp under which the decoder
// keeps the unit's context; a picture takes back the context of the unit it
// came from, with that unit's time stamp, flags and transform.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "OXKit/base/FFMpegVideoImageBuffer.h"
#include "OXKit/ffmpeg_native/FFmpegVideoDecoderImpl.h"
#include "VRLKit/Video/OXPixelFormatAV.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// Contexts kept for units whose pictures have not come out. More than any
// stream's reordering needs; units that never give a picture (refused, or
// cut short) are forgotten oldest first beyond it.
constexpr size_t kMaxHeldContexts = 64;
// Compared with width times height using >=, so a 640x360 picture, at 230400, falls just below it.
// It decides whether a failed surface setup is logged and has no say in what is done about it.
constexpr int64_t kLargePicture = 230401;

}  // namespace

// The returned number must travel as the packet's pts, because contextOfPicture looks the context
// up by the pts of the decoded frame. Numbers rise by one per unit, so the lowest key is the
// oldest: storing a 65th context drops the one stored longest ago.
int64_t FFmpegVideoDecoderImpl::rememberContext(std::shared_ptr<VRLVideoFrameContext> context) {
    const int64_t pts = ++m_next_pts;
    m_held_contexts.emplace(pts, std::move(context));
    if (m_held_contexts.size() > kMaxHeldContexts) m_held_contexts.erase(m_held_contexts.begin());
    return pts;
}

// An entry is given out once and then erased, so a second picture with the same pts gets the
// fallback. The fallback also serves pictures whose context was evicted or whose pts was not
// issued here.
std::shared_ptr<VRLVideoFrameContext> FFmpegVideoDecoderImpl::contextOfPicture(
    const std::shared_ptr<VRLVideoFrameContext>& fallback) {
    const auto it = m_held_contexts.find(m_decoded_frame->pts);
    if (it == m_held_contexts.end()) return fallback;
    // Moved out before the erase, which destroys the map's entry.
    std::shared_ptr<VRLVideoFrameContext> context = std::move(it->second);
    m_held_contexts.erase(it);
    return context;
}

// Records what the decoded frame really is and rebuilds the converter when this is the first
// picture or something changed. False means the decoder has been invalidated, so the caller must
// stop using the picture.
bool FFmpegVideoDecoderImpl::takePictureFormat(bool first, size_t payloadSize) {
    // Has to be worked out before the fields below are overwritten, or a change could not be seen.
    const bool changed = m_width != m_decoded_frame->width || m_height != m_decoded_frame->height ||
                         m_pix_fmt != m_decoded_frame->format;
    m_width = m_decoded_frame->width;
    m_height = m_decoded_frame->height;
    m_pix_fmt = m_decoded_frame->format;
    m_bitrate = m_codec_ctx->bit_rate;
    if (!first && !changed) return true;
    // A picture whose size or format moved without new parameter sets would
    // not fit the converter or the output buffers made for the old.
    if (!createConvertorIfNeed()) {
        VRL_LOGE("create output pixel format convertor failed for uid:%lld", uid());
        invalidDecodeInThread(false);
        return false;
    }
    notifyFormat(true, payloadSize);
    return true;
}

// The caller passes t0 and t1 as the times around sending the packet; t2, taken on entry, closes
// the receive stage. The picture is then converted, copied or left empty, and handed to the
// delegate together with its context.
bool FFmpegVideoDecoderImpl::softwarePicture(const std::shared_ptr<VRLVideoFrameContext>& context, size_t payloadSize,
                                             int64_t t0, int64_t t1) {
    const int64_t t2 = vrl::KitClock::steadyMs();
    // Read before takePictureFormat fills in both fields; afterwards a first picture would look
    // like any other.
    const bool first = m_pix_fmt == -1 || m_height == 0;
    if (!takePictureFormat(first, payloadSize)) return false;
    const int64_t t3 = vrl::KitClock::steadyMs();
    m_last_decode_ms = t3;
    const bool notToScreen = context && context->flagNotRenderToScreen();

    std::shared_ptr<OXVideoImageBuffer> image;
    bool converted = false;
    const OXPixelFormat kitFmtOf = vrl::fromAVPixelFormat(static_cast<AVPixelFormat>(m_pix_fmt));
    // A picture not meant for the screen skips conversion and copying. The delegate still gets an
    // image with format, size and time stamp, but an empty buffer.
    if (notToScreen) {
        image = std::make_shared<FFMpegVideoImageBuffer>(shared_const_buffer::EMPTY(), kitFmtOf,
                                                         OXVideoSize{m_width, m_height}, 1);
    } else if (m_sws_ctx && m_out_fmt != m_pix_fmt) {
        // Alignment 1 means rows without padding: a 640x360 YUV420P picture needs 640 * 360 * 3 /
        // 2 = 345600 bytes. The same alignment is used when the planes are laid out below, so the
        // size and the layout agree.
        const int need = av_image_get_buffer_size(static_cast<AVPixelFormat>(m_out_fmt), m_width, m_height, 1);
        if (need <= 0) return false;
        if (first) makeSureOutputBufSize(static_cast<size_t>(need));
        const auto buf = nextOutputBuffer(static_cast<size_t>(need));
        if (!buf) return false;
        uint8_t* dst[4] = {nullptr};
        int dstStride[4] = {0};
        int ret = av_image_fill_arrays(dst, dstStride, buf->data(), static_cast<AVPixelFormat>(m_out_fmt), m_width,
                                       m_height, 1);
        if (ret < 0) {
            VRL_LOGE("Could not av_image_fill_arrays s. ret:%d\n", ret);
            return false;
        }
        // The destination was laid out with the picture's own width and height. The result is the
        // number of rows written, so zero counts as a failure too.
        ret = sws_scale(m_sws_ctx, m_decoded_frame->data, m_decoded_frame->linesize, 0, m_height, dst, dstStride);
        if (ret <= 0) {
            VRL_LOGE("error sws_scale:%d\n", ret);
            return false;
        }
        // The shared pointer points at the bytes but shares ownership of buf, so the output buffer
        // stays alive as long as the image's data is held.
        image = std::make_shared<FFMpegVideoImageBuffer>(
            shared_const_buffer(std::shared_ptr<const void>(buf, buf->data()), buf->data(), buf->size()),
            vrl::fromAVPixelFormat(static_cast<AVPixelFormat>(m_out_fmt)), OXVideoSize{m_width, m_height}, 1);
        converted = true;
    } else {
        const int need = av_image_get_buffer_size(static_cast<AVPixelFormat>(m_pix_fmt), m_width, m_height, 1);
        if (need <= 0) {
            VRL_LOGE("Should not happen: out yuvsize is 0. pix fmt:%d, width:%d, height:%d", m_pix_fmt, m_width,
                     m_height);
            return false;
        }
        if (first) makeSureOutputBufSize(static_cast<size_t>(need));
        const auto buf = nextOutputBuffer(static_cast<size_t>(need));
        if (!buf) return false;
        // The pixels must leave the decoded frame, since the next receive reuses it. The copy also
        // drops the padding its linesize may include.
        const int ret = av_image_copy_to_buffer(buf->data(), need, m_decoded_frame->data, m_decoded_frame->linesize,
                                                static_cast<AVPixelFormat>(m_pix_fmt), m_width, m_height, 1);
        if (ret < 0) {
            VRL_LOGW("Error during copy decoded buf. ret:%d, uid:%lld\n", ret, uid());
            return false;
        }
        image = std::make_shared<FFMpegVideoImageBuffer>(
            shared_const_buffer(std::shared_ptr<const void>(buf, buf->data()), buf->data(), buf->size()), kitFmtOf,
            OXVideoSize{m_width, m_height}, 1);
    }
    if (image && context) image->setTs(static_cast<uint64_t>(context->timestamp));
    const int64_t t4 = vrl::KitClock::steadyMs();
    if (auto d = delegate()) d->decodeOutput(image, context);
    const int64_t t5 = vrl::KitClock::steadyMs();
    // Say t0 to t5 are 100, 102, 105, 115, 117 and 118 on a first picture: send 2, receive 3, copy
    // 2, callback 1 + 10 for the format setup, total 18. On later pictures t3 - t2 shows up in the
    // total alone.
    m_metrix->add(OXCodecCostTimeMetrix::kSend, t1 - t0);
    m_metrix->add(OXCodecCostTimeMetrix::kRecv, t2 - t1);
    m_metrix->add(converted ? OXCodecCostTimeMetrix::kConv : OXCodecCostTimeMetrix::kCopy, t4 - t3);
    m_metrix->add(OXCodecCostTimeMetrix::kCallback, (t5 - t4) + (first ? t3 - t2 : 0));
    m_metrix->add(OXCodecCostTimeMetrix::kTotal, t5 - t0);
    m_wait_output = false;
    return true;
}

// data and size are the compressed unit itself, kept at hand so that it can be decoded again if
// this surface decoder fails on its first picture.
bool FFmpegVideoDecoderImpl::hardwarePicture(const uint8_t* data, size_t size,
                                             const std::shared_ptr<VRLVideoFrameContext>& context, int attempt) {
    const bool first = m_pix_fmt == -1 || m_height == 0;
    if (!takePictureFormat(first, size)) return false;
    m_last_decode_ms = vrl::KitClock::steadyMs();
    const bool notToScreen = context && context->flagNotRenderToScreen();
    m_hw_decoder->setNotRenderToScreen(notToScreen);
    const std::shared_ptr<OXVideoImageBuffer> image =
        m_hw_decoder->outputFrame(m_decoded_frame, m_pix_fmt, m_width, m_height);
    // A picture not meant for the screen counts as delivered without an image, so its absence is
    // not mistaken for a failed setup. While paused the delegate is not called, yet the result
    // stays the same.
    const bool delivered = image || notToScreen;
    if (delivered && !m_paused.load()) {
        if (auto d = delegate()) d->decodeOutput(notToScreen ? nullptr : image, context);
    }
    // A missing image after the first picture returns false but keeps the decoder. On the first
    // picture it means the surface setup failed, and the code below gives this decoder up.
    if (!first || delivered) {
        if (first)
            VRL_LOGI("hardware surface decoder setup successfully and decoded first frame. %s. uid:%lld. %p,%p\n",
                     m_hw_decoder->name().c_str(), uid(), static_cast<void*>(m_hw_decoder.get()),
                     static_cast<void*>(m_codec_ctx));
        m_wait_output = false;
        return delivered;
    }
    if (static_cast<int64_t>(m_width) * m_height >= kLargePicture)
        VRL_LOGI("hardware surface decoder setup failed: %s. See previous log to get detail. hw_context:%p. Try "
                 "other decoder. idx:%d\n",
                 m_hw_decoder->name().c_str(), static_cast<void*>(m_codec_ctx), m_hw_idx);
    invalidDecodeInThread(true);
    ++m_hw_idx;
    // The key frame has already gone by, so decoding this unit again could not start a new
    // decoder. The delegate is asked for a new key frame instead of retrying.
    if (m_wait_output) {
        VRL_LOGE("Failed in decoder first frame decode but now we already passed iframe. Restart decoder and ask "
                 "new iframe. fail cnt:%d",
                 m_fail_cnt);
        invalidDecodeInThread(false);
        if (auto d = delegate()) d->decodeFailedNeedIFrame();
        return false;
    }
    return re_create_and_decode(data, size, context, attempt);
}

// Sending a null packet puts the codec into draining, after which it takes no more input. This is
// therefore for a context about to be replaced.
void FFmpegVideoDecoderImpl::drainPictures() {
    // A surface decoder hands out its pictures only on its own first-frame
    // path; its context is replaced as it is.
    if (!m_codec_ctx || !m_decoded_frame || m_hw_decoder || avcodec_send_packet(m_codec_ctx, nullptr) < 0) return;
    int drained = 0;
    // The context is tested again on each turn because softwarePicture can invalidate the decoder
    // when a format change cannot be handled.
    while (m_codec_ctx && avcodec_receive_frame(m_codec_ctx, m_decoded_frame) >= 0) {
        const int64_t t0 = vrl::KitClock::steadyMs();
        // A picture without a remembered context goes out with none. Passing t0 twice records a
        // send time of zero, as no packet was sent for it.
        if (softwarePicture(contextOfPicture(nullptr), 0, t0, t0)) ++drained;
        // The context is replaced next; the new one takes its own room.
        if (m_pictures->takeRefusal() != 0) break;
    }
    if (drained > 0) VRL_LOGI("delivered %d pictures the replaced decoder still held. uid:%lld", drained, uid());
}
