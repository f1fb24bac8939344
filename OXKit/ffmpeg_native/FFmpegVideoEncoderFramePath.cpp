// The per-frame half of FFmpegVideoEncoderImpl: admission, adaptation to the
// encoder, conversion, key frames, sending and receiving, output with SEI,
// and draining.
#include <chrono>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libswscale/swscale.h>
}

#include "OXKit/ffmpeg_native/FFmpegEncoderList.h"
#include "OXKit/ffmpeg_native/FFmpegVideoEncoderImpl.h"
#include "VRLKit/Video/OXPixelFormatAV.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

constexpr uint8_t kSeiUuid[16] = {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7,
                                  0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xdf};
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr uint8_t kSeiNalHeader = 0x06;
constexpr uint8_t kSeiByte = 0xFF;
constexpr int kSeiSizeStep = 255;
constexpr uint8_t kRbspTrailing = 0x80;
// Pixels of tolerance, used twice: fitSize keeps an even image's own size when it is this close to
// the fitted one, and followSourceSize accepts an image this much smaller than the output.
constexpr int kFitSlack = 8;
constexpr int kFitMultiple = 8;
// Both limits are held against the same m_fail_cnt but compared differently: encoding gives up
// when the count reaches 6, draining when it passes 10.
constexpr int kMaxFailures = 6;
constexpr int kMaxFlushFailures = 10;
// The OneIn values are odds for a random draw, so a lasting fault replaces the encoder now and
// then rather than on each frame.
constexpr uint32_t kHwSkipOneIn = 15;
constexpr uint32_t kConvResetOneIn = 30;
constexpr uint32_t kFailCountOneIn = 2;
constexpr uint32_t kWaitResetOneIn = 4;
constexpr int64_t kSlowAfterCreateMs = 10;
// Image time stamps are unsigned; the remainder by this keeps them non-negative once they are
// signed.
constexpr int64_t kTsModulo = INT64_MAX;
const AVRational kMs{1, 1000};
// The three waits follow one another, so flush warns after 1 and 4 seconds and stops waiting after
// 30.
constexpr auto kFlushWait1 = std::chrono::seconds(1);
constexpr auto kFlushWait2 = std::chrono::seconds(3);
constexpr auto kFlushWait3 = std::chrono::seconds(26);

// For v of zero or more: with m 8, 1081 becomes 1088 and 1080 stays 1080.
int roundUp(int v, int m) { return (v + m - 1) / m * m; }

bool isSoftCountedError(int ret) { return ret == AVERROR(EINVAL) || ret == AVERROR(ENOMEM); }

std::string errText(int ret) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(ret, buf, sizeof(buf));
    return buf;
}

}  // namespace

// Builds a complete SEI unit, start code included, ready to be spliced into a packet. An empty
// result means there is nothing to insert: another codec, another kind, or no data.
std::string FFmpegVideoEncoderImpl::GenerateSDIPayload(int codecId, int kind, const shared_const_buffer& data) {
    if (codecId != AV_CODEC_ID_H264 || kind != kSeiUserData || data.empty()) return std::string();
    // The payload size counts the UUID, the data and the zero byte after it. For 300 bytes of data
    // it is 300 + 16 + 1 = 317, written below as one 0xFF and then 62.
    const size_t n = data.size() + sizeof(kSeiUuid) + 1;
    std::string rbsp;
    rbsp.reserve(n + n / kSeiSizeStep + 4);
    rbsp.push_back(static_cast<char>(kSeiUserData));
    for (size_t i = 0; i < n / kSeiSizeStep; ++i) rbsp.push_back(static_cast<char>(kSeiByte));
    // Written even when the remainder is 0, because a byte below 0xFF is what ends the size: 510
    // is coded as FF FF 00.
    rbsp.push_back(static_cast<char>(n % kSeiSizeStep));
    rbsp.append(reinterpret_cast<const char*>(kSeiUuid), sizeof(kSeiUuid));
    rbsp.append(data.data(), data.size());
    // This zero is part of the counted payload. The 0x80 after it is not: it carries the stop bit
    // that closes the unit.
    rbsp.push_back('\0');
    rbsp.push_back(static_cast<char>(kRbspTrailing));
    // Start code and header go in directly, outside the escaping below; escaped, the start code
    // would no longer be one.
    std::string unit(reinterpret_cast<const char*>(kStartCode), sizeof(kStartCode));
    unit.push_back(static_cast<char>(kSeiNalHeader));
    // Side data with 00 00 0x in it must not end the unit early or fake a
    // start code: emulation prevention keeps the stream decodable.
    NALUnitUtil::appendWithEmulationPrevention(unit, reinterpret_cast<const uint8_t*>(rbsp.data()), rbsp.size());
    return unit;
}

// Keeps the image's shape inside the output size: one side of out stays and the other is computed
// and rounded up to a multiple of 8. A 1920x1080 image with a 1280x1280 output gives 1280x720.
OXVideoSize FFmpegVideoEncoderImpl::fitSize(OXVideoSize image, OXVideoSize out) {
    // Guards the divisions below, and lets an unset output size take the image's.
    if (image.width <= 0 || image.height <= 0 || out.width <= 0 || out.height <= 0) return image;
    const double r = static_cast<double>(image.width) / image.height;
    OXVideoSize fit = out;
    if (r > static_cast<double>(out.width) / out.height)
        fit.height = roundUp(static_cast<int>(out.width / r), kFitMultiple);
    else
        fit.width = roundUp(static_cast<int>(r * out.height), kFitMultiple);
    const bool even = image.width % 2 == 0 && image.height % 2 == 0;
    // Being close on one side is enough. A 1284x724 image with a 1280x720 output fits to 1280x720,
    // differs by 4, and so is encoded at 1284x724 without scaling.
    if (even && (std::abs(image.width - fit.width) <= kFitSlack || std::abs(image.height - fit.height) <= kFitSlack))
        return image;
    return fit;
}

// Runs on the caller's thread: it decides whether the image is admitted, ties its bytes to an
// owner and queues encodeTask. A refused image is dropped without a report to the caller.
void FFmpegVideoEncoderImpl::encode(std::shared_ptr<OXVideoImageBuffer> image,
                                    std::shared_ptr<VRLVideoFrameContext> context, int seiType,
                                    shared_const_buffer seiPayload) {
    if (m_paused.load() || !image) return;
    if (!delegate()) {
        VRL_LOGI("no video encode delegate set. skip encode. uid:%lld. isThumb:%d\n", uid(),
                 m_owner->isThumb.load() ? 1 : 0);
        return;
    }
    const int unfinished = m_unfinished.load();
    // With a limit of 2, an image is still admitted while two tasks are unfinished and dropped at
    // three. This keeps a slow encoder from piling up images.
    if (unfinished > m_max_delay_tasks.load()) {
        VRL_LOGW("Unfinished video encoding task > %d: %d. skip current encode. this:%p. uid:%lld. isThumb:%d\n",
                 m_max_delay_tasks.load(), unfinished, static_cast<void*>(this), uid(), m_owner->isThumb.load() ? 1 : 0);
        return;
    }
    shared_const_buffer bytes;
    // A DMA image has no bytes to read here, so bytes stays empty and the task has to go by the
    // image's format.
    const uint8_t* raw = image->isDMA() ? nullptr : image->getRawBuffer();
    const size_t size = raw ? static_cast<size_t>(image->getRawBufferSize()) : 0;
    // Bytes the hardware owns are wrapped from pointer and size. In the other case the buffer
    // shares ownership of the image, so the bytes outlive the caller's own reference while the
    // task waits.
    if (raw && image->isHardwareOwnedBuffer())
        bytes = shared_const_buffer(raw, size);
    else if (raw)
        bytes = shared_const_buffer(std::shared_ptr<const void>(image, raw), raw, size);
    runTask([this, bytes, image, context, seiType, seiPayload] {
        return encodeTask(bytes, image, context, seiType, seiPayload);
    });
}

// One image through the encoder, as a list of steps: the encoder and its
// converter are first brought in line with the image, then it is encoded.
int FFmpegVideoEncoderImpl::encodeTask(shared_const_buffer bytes, std::shared_ptr<OXVideoImageBuffer> image,
                                       std::shared_ptr<VRLVideoFrameContext> context, int kind,
                                       shared_const_buffer side) {
    // Asked again because the delegate may have gone between queueing and running.
    if (!delegate()) return 0;
    if (m_frame_idx.load() == 0) VRL_LOGI("First frame enter encode task");

    const OXVideoSize imgSize = image->getImageSize();
    // A DMA image is taken as VideoToolbox whatever format it reports; other images name the
    // format they offer to an encoder.
    const int fmt = image->isDMA() ? vrl::toAVPixelFormat(OX_PIX_FMT_VIDEOTOOLBOX)
                                   : vrl::toAVPixelFormat(image->getPixelFormatForEncoder());
    if (fmt == AV_PIX_FMT_NONE) {
        VRL_LOGE("cannot encode image of unknown format %d", static_cast<int>(image->getPixelFormat()));
        return 0;
    }
    m_src_fmt = fmt;
    int wanted = 0;
    // This loop form is a scoped lock used throughout the class: the body runs once with m_mutex
    // held, and setUnlock ends it.
    for (NLock lk(m_mutex); lk; lk.setUnlock()) wanted = getFormatMostSuitable(fmt, m_expected_fmt, m_codec_ctx);

    // The order matters. The first three steps may drop the encoder and change the expected format
    // or output size, and ensureEncoder then builds a new one from the values they leave behind,
    // so the same image can still be encoded.
    matchEncoderToInput(fmt, wanted, imgSize);
    followSourceSize(wanted, imgSize);
    prepareConverter(fmt, imgSize);
    // Returning here keeps the context of an image that cannot be encoded out of the pending
    // queue.
    if (!ensureEncoder()) return 0;
    const bool forced = takeForcedKeyFrame();
    const int64_t ts = frameTimestamp(*image, context);
    // Queued after frameTimestamp, which may fill in the time stamp the queue is searched by, and
    // before encoding, since after_encode takes contexts out of it.
    if (context) {
        vrl::LockGuard lk(m_pending_mutex);
        m_pending_ctx.push_back(context);
    }
    encodeFrame(fmt, bytes, ts, forced, context, kind, side);
    return 0;
}

// An encoder made for another format or output size is replaced; without an
// encoder the wanted format, and the image's size when none is set, are
// what the next one is made for.
void FFmpegVideoEncoderImpl::matchEncoderToInput(int fmt, int wanted, OXVideoSize imgSize) {
    if (hasEncoder()) {
        OXVideoSize ctxSize;
        int ctxFmt = -1;
        for (NLock lk(m_mutex); lk; lk.setUnlock()) {
            if (m_codec_ctx) {
                ctxSize = OXVideoSize{m_codec_ctx->width, m_codec_ctx->height};
                ctxFmt = m_codec_ctx->pix_fmt;
            }
        }
        // The encoder stays when the output size equals its own and the wanted format is either
        // the expected one or the one it was really opened with. Setting the output to 640x360
        // while the encoder runs at 1280x720 replaces it.
        if (!((wanted == m_expected_fmt || wanted == ctxFmt) && outSize() == ctxSize)) {
            VRL_LOGI("input video stream differ. need re-create encoder. need fmt:%d, curr:%d, img:%d. need video "
                     "size:%d*%d, last output:%d*%d\n",
                     wanted, m_expected_fmt, fmt, outSize().width, outSize().height, ctxSize.width, ctxSize.height);
            invalidEncodeInThread();
            m_expected_fmt = wanted;
        }
    } else {
        m_expected_fmt = wanted;
        // A width of zero stands for an output size not set yet.
        if (outSize().width == 0) setOutSize(imgSize);
    }
}

// A new source size frees the converter, and resizes the output when the
// image no longer fits it or is smaller than it.
void FFmpegVideoEncoderImpl::followSourceSize(int wanted, OXVideoSize imgSize) {
    // A bypass invalidation clears the source size from its own thread.
    OXVideoSize lastSrc;
    for (NLock lk(m_mutex); lk; lk.setUnlock()) lastSrc = m_src_size;
    if (imgSize == lastSrc) return;
    for (NLock lk(m_mutex); lk; lk.setUnlock()) {
        if (m_sws_ctx) {
            VRL_LOGI("encoder input size changed from %d*%d to %d*%d. free converter first.", m_src_size.width,
                     m_src_size.height, imgSize.width, imgSize.height);
            // The converter was built for the old source size and would misread the rows of the
            // new one. prepareConverter makes another if the encoder survives.
            sws_freeContext(m_sws_ctx);
            m_sws_ctx = nullptr;
        }
        m_src_size = imgSize;
    }
    const OXVideoSize out = outSize();
    const OXVideoSize fit = fitSize(imgSize, out);
    if (fit != out) {
        VRL_LOGW("encode video size from %d*%d to %d*%d. Force re-create encoder", out.width, out.height, fit.width,
                 fit.height);
        invalidEncodeInThread();
        m_expected_fmt = wanted;
        setOutSize(fit);
        // Stored again because an invalidation clears the source size; left empty, it would make
        // the next image look like a change of size.
        for (NLock lk(m_mutex); lk; lk.setUnlock()) m_src_size = imgSize;
    }
    // Read again, since the step above may have set a new output size.
    const OXVideoSize now = outSize();
    // Avoids enlarging small images. A 320x180 image fits a 640x360 output by shape, so the step
    // above leaves it alone, but 320 is below 632 and the output becomes 320x180. A difference of
    // exactly 8 is tolerated.
    if (imgSize.width < now.width - kFitSlack || imgSize.height < now.height - kFitSlack) {
        VRL_LOGW("input video size %d*%d less than output size: %d*%d. Force re-create encoder", imgSize.width,
                 imgSize.height, now.width, now.height);
        invalidEncodeInThread();
        m_expected_fmt = wanted;
        setOutSize(imgSize);
        for (NLock lk(m_mutex); lk; lk.setUnlock()) m_src_size = imgSize;
    }
}

// A converter that is not needed any more goes; a missing one is made, and
// an encoder that cannot have one is replaced.
void FFmpegVideoEncoderImpl::prepareConverter(int fmt, OXVideoSize imgSize) {
    // Nothing to match a converter against until an encoder exists.
    if (!hasEncoder()) return;
    bool failed = false;
    for (NLock lk(m_mutex); lk; lk.setUnlock()) {
        // Once size and format both match, the image's bytes can be used as they are, but
        // fillEncodeFrame takes that path only when no converter is left.
        if (m_sws_ctx && imgSize == outSize() && fmt == m_codec_ctx->pix_fmt) {
            sws_freeContext(m_sws_ctx);
            m_sws_ctx = nullptr;
        }
        // Also reached when no converter is needed, even right after one was freed, so
        // create_sws_context must report success in that case or the encoder would be dropped for
        // it.
        if (!m_sws_ctx) failed = !create_sws_context(fmt);
    }
    // ensureEncoder runs next in the same task and makes the replacement.
    if (failed) invalidEncodeInThread();
}

// Creates the encoder when there is none; false when that failed.
bool FFmpegVideoEncoderImpl::ensureEncoder() {
    if (hasEncoder()) return true;
    const int64_t start = vrl::KitClock::steadyMs();
    bool created = false;
    for (NLock lk(m_mutex); lk; lk.setUnlock()) {
        created = createEncodeCont(outSize());
        // A pending request is dropped because a new encoder begins with a key frame by itself.
        m_force_iframe.store(false);
    }
    if (!created) {
        VRL_LOGE("create encode context failed\n");
        return false;
    }
    const int64_t createdMs = vrl::KitClock::steadyMs();
    // Called after the lock is released, with the times before and after creation.
    afterCreated(start, createdMs);
    const int64_t after = vrl::KitClock::steadyMs() - createdMs;
    if (after >= kSlowAfterCreateMs)
        VRL_LOGW("after create encode takes more than 10ms: %lld. total:%lld", static_cast<long long>(after),
                 static_cast<long long>(vrl::KitClock::steadyMs() - start));
    return true;
}

// A requested key frame is forced unless the encoder still waits for one.
bool FFmpegVideoEncoderImpl::takeForcedKeyFrame() {
    bool forced = false;
    int waitingIframes = 0;
    // after_encode raises this count while a forced key frame is overdue and resets it when one
    // arrives.
    for (NLock lk(m_mutex); lk; lk.setUnlock()) waitingIframes = m_wait_iframe_cnt;
    // When the request is granted the flag stays set, because chooseFrameType still has to read
    // it. When refused, it is cleared here so that chooseFrameType does not force the frame after
    // all.
    if (m_force_iframe.load()) {
        if (waitingIframes < 1) {
            forced = true;
        } else {
            VRL_LOGI("encoder of %lld thumb:%d is in waiting iframe state. %d. skip current force iframe.", uid(),
                     m_owner->isThumb.load() ? 1 : 0, waitingIframes);
            m_force_iframe.store(false);
        }
    }
    return forced;
}

// The frame's timestamp: the image's, else its context's, else now; a
// context without one takes it.
int64_t FFmpegVideoEncoderImpl::frameTimestamp(OXVideoImageBuffer& image,
                                               const std::shared_ptr<VRLVideoFrameContext>& context) {
    // Zero means the image has no time stamp, so a value that reduces to zero is treated as
    // missing too.
    int64_t ts = static_cast<int64_t>(image.getTs() % static_cast<uint64_t>(kTsModulo));
    if (ts == 0) {
        if (context && context->timestamp > 0) {
            ts = context->timestamp;
        } else {
            ts = vrl::KitClock::wallMs();
            // Written back so that find_and_pop_frame_context can match the packet to this context
            // later.
            if (context) context->timestamp = ts;
        }
    } else if (context && context->timestamp == 0) {
        context->timestamp = ts;
    }
    return ts;
}

// Encodes under the lock and hands the packet on; one that did not come
// out is released.
void FFmpegVideoEncoderImpl::encodeFrame(int fmt, const shared_const_buffer& bytes, int64_t ts, bool forced,
                                         const std::shared_ptr<VRLVideoFrameContext>& context, int kind,
                                         const shared_const_buffer& side) {
    // The lock is held through the delegate's encodeOutput as well, since after_encode calls it.
    // Work done in that callback delays other users of m_mutex.
    for (NLock lk(m_mutex); lk; lk.setUnlock()) {
        if (!m_codec_ctx) return;
        bool markedForced = forced;
        if (realEncode(fmt, bytes.bytes(), bytes.size(), ts, &markedForced)) {
            after_encode(ts, forced, context, kind, side);
        } else if (m_encode_pkt && m_encode_pkt->data) {
            av_packet_unref(m_encode_pkt);
        }
    }
}

// One frame into the codec and its packet out, as a list of steps; the
// time of each stage goes to the cost metrics.
bool FFmpegVideoEncoderImpl::realEncode(int format, const uint8_t* data, size_t length, int64_t pts, bool* forced) {
    const int64_t t0 = vrl::KitClock::steadyMs();
    AVCodecContext* c = m_codec_ctx;
    AVFrame* f = m_encode_frame;
    if (!c || !f || !m_encode_pkt) return false;
    if (!encodableInput(format, data, length)) return false;
    bool converted = false;
    if (!fillEncodeFrame(format, data, c, f, converted)) return false;
    const int64_t t1 = vrl::KitClock::steadyMs();
    chooseFrameType(c, f, forced);
    // The codec counts in its own time base: at 1/90000, 40 ms becomes 3600. after_encode converts
    // back the same way. A time stamp of zero is replaced by the current time.
    f->pts = av_rescale_q(pts == 0 ? vrl::KitClock::wallMs() : pts, kMs, c->time_base);
    m_encode_pkt->dts = f->pts;

    const int sent = avcodec_send_frame(c, f);
    const int64_t t2 = vrl::KitClock::steadyMs();
    if (!acceptSendResult(sent, c, f)) return false;

    // At most one packet is taken for each frame sent. If the codec delays its output, this packet
    // belongs to an earlier frame, and what is still held at the end comes out in flushInThread.
    const int ret = avcodec_receive_packet(c, m_encode_pkt);
    const int64_t t3 = vrl::KitClock::steadyMs();
    if (m_metrix) {
        m_metrix->add(converted ? OXCodecCostTimeMetrix::kConv : OXCodecCostTimeMetrix::kCopy, t1 - t0);
        m_metrix->add(OXCodecCostTimeMetrix::kSend, t2 - t1);
        m_metrix->add(OXCodecCostTimeMetrix::kRecv, t3 - t2);
        m_metrix->add(OXCodecCostTimeMetrix::kTotal, t3 - t0);
    }
    if (!acceptEncodedPacket(ret)) return false;
    // Counts packets that came out, not frames sent, so the index stays at zero while a delaying
    // codec has yet to produce its first packet.
    m_frame_idx.fetch_add(1);
    return true;
}

// A hardware buffer cannot be read here, and the image's bytes must cover
// its format and size.
bool FFmpegVideoEncoderImpl::encodableInput(int format, const uint8_t* data, size_t length) {
    if (isHardwarePixelFormat(format)) {
        VRL_LOGE("hardware video buffer to encode isn't OXHardwareVideoImageBuffer. Cannot process.%lld,%s", uid(),
                 thumbText());
        return false;
    }
    // Measured with unpadded rows at the source size: a 1280x720 NV12 image must bring at least
    // 1382400 bytes. A shorter one would be read past its end.
    const int need = av_image_get_buffer_size(static_cast<AVPixelFormat>(format), m_src_size.width, m_src_size.height, 1);
    if (data == nullptr || need <= 0 || length < static_cast<size_t>(need)) {
        // The image's bytes are shorter than its format and size need.
        VRL_LOGE("image bytes %zu short of %d for %d*%d fmt:%d. skip frame", length, need, m_src_size.width,
                 m_src_size.height, format);
        return false;
    }
    return true;
}

// Points the frame at the image's bytes when they fit the encoder as they
// are, else converts them into the frame; `converted` tells which.
bool FFmpegVideoEncoderImpl::fillEncodeFrame(int format, const uint8_t* data, AVCodecContext* c, AVFrame* f,
                                             bool& converted) {
    const OXVideoSize out = OXVideoSize{c->width, c->height};
    // No pixels are copied on this path. The frame's planes point into the image's bytes, which
    // encodeTask keeps alive until the encoding call is over.
    if (format == c->pix_fmt && m_src_size == out && !m_sws_ctx) {
        const int ret = av_image_fill_arrays(f->data, f->linesize, data, static_cast<AVPixelFormat>(format), c->width,
                                             c->height, 1);
        if (ret < 0) {
            VRL_LOGE("Could not av_image_fill_arrays. ret:%d\n", ret);
            return false;
        }
    } else if (m_sws_ctx) {
        if (!convertIntoFrame(format, data, c, f)) return false;
        converted = true;
    } else {
        refuseUnconvertible(format, c);
        return false;
    }
    return true;
}

// Scales the image's bytes into the converter's buffer behind the frame.
bool FFmpegVideoEncoderImpl::convertIntoFrame(int format, const uint8_t* data, AVCodecContext* c, AVFrame* f) {
    uint8_t* src[4] = {nullptr};
    int srcStride[4] = {0};
    int ret = av_image_fill_arrays(src, srcStride, data, static_cast<AVPixelFormat>(format), m_src_size.width,
                                   m_src_size.height, 1);
    if (ret < 0) {
        VRL_LOGE("Could not av_image_fill_arrays i . ret:%d\n", ret);
        return false;
    }
    // Unlike the source, whose rows are packed, the output uses m_line_align, and m_conv_buf must
    // be large enough for that layout at the encoder's size.
    ret = av_image_fill_arrays(f->data, f->linesize, m_conv_buf.data(), c->pix_fmt, c->width, c->height,
                               m_line_align);
    if (ret < 0) {
        VRL_LOGE("Could not av_image_fill_arrays o. ret:%d\n", ret);
        return false;
    }
    // The whole source height is passed in one slice. Fewer than one output row means nothing
    // usable was written.
    ret = sws_scale(m_sws_ctx, src, srcStride, 0, m_src_size.height, f->data, f->linesize);
    if (ret < 1) {
        VRL_LOGE("error sws_scale:%d. input data: %p, line:%d, output data:%p, line:%d\n", ret,
                 static_cast<const void*>(src[0]), srcStride[0], static_cast<void*>(f->data[0]), f->linesize[0]);
        return false;
    }
    return true;
}

// No converter and a format the encoder does not take: the frame is
// skipped, and now and then the encoder is replaced.
void FFmpegVideoEncoderImpl::refuseUnconvertible(int format, AVCodecContext* c) {
    // A hardware format was expected but readable bytes arrived. About 14 times in 15 the frame is
    // just skipped, in case suitable images return; otherwise the encoder is dropped.
    if (isHardwarePixelFormat(m_expected_fmt)) {
        if (!vrl::Random::chance(1, kHwSkipOneIn)) {
            VRL_LOGW("Cannot handle src img format %d when encoder need a hardware pixel fmt: %d. Try skip this "
                     "frame.",
                     format, m_expected_fmt);
        } else {
            VRL_LOGW("Cannot handle src img format %d when encoder need a hardware pixel fmt: %d. Invalid encoder "
                     "and clean expected pixel fmt to none.",
                     format, m_expected_fmt);
            invalidEncodeInThread();
            // Forgetting the expected format lets the next image choose one afresh instead of
            // being held to the hardware format.
            m_expected_fmt = -1;
        }
    } else {
        VRL_LOGE("cannot handle src img format:%d. need:%d when convert context is NULL.\n", format, c->pix_fmt);
        if (vrl::Random::chance(1, kConvResetOneIn)) invalidEncodeInThread();
    }
}

// A requested key frame is forced on the codec past the first frame;
// otherwise the codec chooses the frame's type.
void FFmpegVideoEncoderImpl::chooseFrameType(AVCodecContext* c, AVFrame* f, bool* forced) {
    // An index of zero means no packet has come out yet. The encoder opens with a key frame
    // anyway, so forcing one would gain nothing.
    if (m_force_iframe.load() && m_frame_idx.load() != 0) {
        const bool r = force_encode_iframe_hw(c, f, static_cast<EncoderType>(m_encoder_type.load()));
        VRL_LOGI("force_encode_iframe_hw %s result: %d, size: %dx%d, gop size: %d, frame rate: %d, bitrate: %lld, max "
                 "bitrate: %lld",
                 m_codec ? m_codec->name : "", r ? 1 : 0, c->width, c->height, c->gop_size, m_fps.load(),
                 static_cast<long long>(c->bit_rate), static_cast<long long>(c->rc_max_rate));
        *forced = true;
    } else {
        // The same frame object is used again for later images, so a key frame type left from a
        // forced one would force the following frames too.
        f->key_frame = 0;
        f->pict_type = AV_PICTURE_TYPE_NONE;
    }
    // The request is used up on both paths, including when it was ignored before the first packet.
    m_force_iframe.store(false);
}

// False when the frame was not taken; an end of stream, or failures past
// the limit, replace the encoder.
bool FFmpegVideoEncoderImpl::acceptSendResult(int ret, AVCodecContext* c, AVFrame* f) {
    if (ret == AVERROR_EOF) {
        VRL_LOGE("EOF return as sending the m_encode_frame to the encoder. uid:%lld. WILL reset encoder.", uid());
        invalidEncodeInThread();
        return false;
    }
    // The codec's input is full. This frame is dropped rather than sent again, and it does not
    // count as a failure.
    if (ret == AVERROR(EAGAIN)) return false;
    if (ret < 0) {
        countFailure(ret);
        VRL_LOGE("Error sending the m_encode_frame to the encoder. ret:%d(%s), uid:%lld, this: %p, context: %p, frame: "
                 "%p, ",
                 ret, errText(ret).c_str(), uid(), static_cast<void*>(this), static_cast<void*>(c),
                 static_cast<void*>(f));
        VRL_LOGW("this: %p, data: (%p,%p,%p), stride:(%d,%d,%d), size:(%dx%d), format: %d, pts: %lld",
                 static_cast<void*>(this), static_cast<void*>(f->data[0]), static_cast<void*>(f->data[1]),
                 static_cast<void*>(f->data[2]), f->linesize[0], f->linesize[1], f->linesize[2], f->width, f->height,
                 f->format, static_cast<long long>(f->pts));
        // The count is shared with the receiving side, so failures of both kinds together can
        // reach the limit.
        if (m_fail_cnt >= kMaxFailures) {
            VRL_LOGW("too many encoder failure, invalid encoder. %lld, this: %p, context: %p", uid(),
                     static_cast<void*>(this), static_cast<void*>(c));
            invalidEncodeInThread();
        }
        return false;
    }
    return true;
}

// False when no packet came out; an end of stream, or failures past the
// limit, replace the encoder.
bool FFmpegVideoEncoderImpl::acceptEncodedPacket(int ret) {
    if (ret == AVERROR_EOF) {
        VRL_LOGE("EOF return as receiving the m_encode_pkt from the encoder. uid:%lld. WILL reset encoder.", uid());
        invalidEncodeInThread();
        return false;
    }
    // Normal for a codec that looks ahead: the frame was taken, and its packet will come with a
    // later one.
    if (ret == AVERROR(EAGAIN)) {
        VRL_LOGD("waiting more input before output\n");
        return false;
    }
    if (ret < 0 || m_encode_pkt->size <= 0) {
        // An empty packet without an error code is rejected but leaves the count as it was.
        if (ret < 0) countFailure(ret);
        VRL_LOGE("Error encoding video frame. ret:%d. %s. size:%d\n", ret, errText(ret).c_str(), m_encode_pkt->size);
        if (m_fail_cnt >= kMaxFailures) {
            VRL_LOGI("too many encoder failure, invalid encoder. %lld\n", uid());
            invalidEncodeInThread();
        }
        return false;
    }
    return true;
}

void FFmpegVideoEncoderImpl::countFailure(int ret) {
    // Invalid-argument and out-of-memory errors count about half the time, so it takes roughly
    // twelve of them to reach a limit of 6. Other errors count each time.
    if (!isSoftCountedError(ret) || vrl::Random::chance(1, kFailCountOneIn)) ++m_fail_cnt;
}

// Finds the context whose time is nearest the packet's and discards older ones passed on the way,
// such as those of frames that gave no packet. It relies on contexts being queued in time order.
// Null is returned when none is pending.
std::shared_ptr<VRLVideoFrameContext> FFmpegVideoEncoderImpl::find_and_pop_frame_context(int64_t t) {
    vrl::LockGuard lk(m_pending_mutex);
    std::shared_ptr<VRLVideoFrameContext> c;
    while (!m_pending_ctx.empty() && !c) {
        c = m_pending_ctx.front();
        m_pending_ctx.pop_front();
    }
    if (!c) return nullptr;
    // With 100, 140 and 180 queued, a packet at 150 moves from 100 to 140 and stops there, as 10
    // is less than 30. At 170 it goes on to 180. A first context already at or past t is returned
    // as it is.
    while (c->timestamp < t && !m_pending_ctx.empty()) {
        const std::shared_ptr<VRLVideoFrameContext>& n = m_pending_ctx.front();
        if (!n) break;
        if (n->timestamp > t && t - c->timestamp <= n->timestamp - t) break;
        // Copied before the pop, because n refers to the queue's own front element.
        c = n;
        m_pending_ctx.pop_front();
    }
    return c;
}

// Turns the packet in m_encode_pkt into output and releases it. It must run with m_mutex held
// while draining or encoding, and may itself invalidate the encoder, so callers have to check
// m_codec_ctx again before using it.
void FFmpegVideoEncoderImpl::after_encode(int64_t, bool forced, std::shared_ptr<VRLVideoFrameContext> context,
                                          int kind, const shared_const_buffer& side) {
    AVCodecContext* c = m_codec_ctx;
    AVPacket* pkt = m_encode_pkt;
    if (!c || !pkt) return;
    const int64_t ptsMs = av_rescale_q(pkt->pts, c->time_base, kMs);
    const int64_t dtsMs = av_rescale_q(pkt->dts, c->time_base, kMs);
    // The packet may belong to an earlier image than the one just sent, so a pending context wins
    // over the one passed in, which serves when the queue has none.
    if (auto found = find_and_pop_frame_context(ptsMs)) context = found;
    if (!context) context = std::make_shared<VRLVideoFrameContext>();

    const std::string sei = GenerateSDIPayload(m_video_codecID.load(), kind, side);
    int offset = 0;
    if (!sei.empty()) {
        HEVC_CSD0_Info info;
        NALUnitUtil::splitInfoFromIFrame(pkt->data, static_cast<size_t>(pkt->size), info);
        // Where the slice data begins. The SEI has to stand before the slices but after any
        // parameter sets in front of them.
        offset = info.sliceOffset;
    }

    const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    if (key) {
        context->setFlag(VRLVideoFrameFlagIFrame);
        const OXVideoSize s{c->width, c->height};
        VRL_LOGI("encoder of %lld %s output Iframe. isForceIframe:%d, wait iframe cnt:%d, frame idx:%lld, size:%d, "
                 "lastIframe:%lld, size: (%dx%d), bitrate: %lld, max bitrate: %lld. cate:%s",
                 uid(), thumbText(), forced ? 1 : 0, m_wait_iframe_cnt, static_cast<long long>(m_frame_idx.load()),
                 pkt->size, static_cast<long long>(m_last_iframe_ms.load()), s.width, s.height,
                 static_cast<long long>(c->bit_rate), static_cast<long long>(c->rc_max_rate),
                 Corbalith::codecName(m_codec_category.load()));
        m_last_iframe_ms.store(vrl::KitClock::steadyMs());
        m_wait_iframe_cnt = 0;
    } else if (forced || m_wait_iframe_cnt > 0) {
        // The old value is compared, so with a limit of 2 the first two packets that are not key
        // frames are accepted and the third triggers the measures below.
        const int before = m_wait_iframe_cnt++;
        const int limit = wait_iframe_buffer_cnt(c, static_cast<EncoderType>(m_encoder_type.load()));
        if (before >= limit) {
            VRL_LOGW("encoder of %lld %s output pframe when we set forceIframe. frame idx:%lld, size:%d, "
                     "lastIframe:%lld. flag:%d. wait cnt:%d,max_wait_cnt:%d",
                     uid(), thumbText(), static_cast<long long>(m_frame_idx.load()), pkt->size,
                     static_cast<long long>(m_last_iframe_ms.load()), pkt->flags, m_wait_iframe_cnt, limit);
            // While draining, the context is already going away.
            if (!m_draining && (vrl::Random::chance(1, kWaitResetOneIn) || m_frame_idx.load() == 1)) {
                // Released before the encoder goes, and the method returns at once, because pkt
                // and c belong to what is being torn down. This packet is not delivered.
                av_packet_unref(pkt);
                invalidEncodeInThread();
                return;
            }
            m_force_iframe.store(true);
        }
    }

    if (auto d = delegate()) {
        std::string out;
        out.reserve(static_cast<size_t>(pkt->size) + sei.size());
        const char* p = reinterpret_cast<const char*>(pkt->data);
        if (sei.empty()) {
            out.assign(p, static_cast<size_t>(pkt->size));
        } else if (offset < 1) {
            // With no offset found the SEI simply leads the packet. Otherwise it is spliced in:
            // for a 1000-byte packet, an offset of 40 and a 60-byte SEI, the output is 40 + 60 +
            // 960 = 1060 bytes.
            out = sei;
            out.append(p, static_cast<size_t>(pkt->size));
        } else {
            out.assign(p, static_cast<size_t>(offset));
            out += sei;
            out.append(p + offset, static_cast<size_t>(pkt->size - offset));
        }
        shared_const_buffer buf(out);
        // The dump receives the same bytes as the delegate, SEI included.
        if (m_dump) std::fwrite(out.data(), 1, out.size(), m_dump);
        d->encodeOutput(buf, context, ptsMs, dtsMs);
    }
    av_packet_unref(pkt);
}

// Blocks the caller until the worker has drained the encoder or the waits run out. It must not be
// called on the worker, which would then wait for a task queued behind itself.
void FFmpegVideoEncoderImpl::flush(int interval, int countLimit) {
    // The codec opens on the worker, inside the first image's task, and a slow
    // open can outlast a short recording. The drain then queues behind that
    // open, so images already handed over still come out before the stop.
    if (!hasEncoder() && !taskPending()) return;
    runTask([this, interval, countLimit] {
        for (NLock lk(m_mutex); lk; lk.setUnlock()) {
            if (!m_codec_ctx) return 0;
            // Pausing makes encode refuse further images, so none is queued behind the drain.
            pause(true);
            const int n = flushInThread(interval, countLimit, true);
            VRL_LOGI("encoder %lld %s flushed %d frames. %p,%p", uid(), thumbText(), n, static_cast<void*>(this),
                     static_cast<void*>(m_owner));
            // A drained codec accepts no more frames, so it has to be replaced before encoding can
            // go on.
            invalidEncodeInThread();
        }
        return 0;
    });
    std::shared_future<int> last;
    {
        // The future is copied under the lock and waited for outside it, so that the wait does not
        // hold up others who need the task lock.
        vrl::LockGuard lk(m_task_mutex);
        last = m_last_task;
    }
    if (!last.valid()) {
        VRL_LOGE("Video Encoder flush task is invalid.%p.%p\n", static_cast<void*>(this), static_cast<void*>(m_owner));
        return;
    }
    if (last.wait_for(kFlushWait1) == std::future_status::ready) return;
    VRL_LOGE("Too long to wait Video Encoder flush task to finish.%p.%p\n", static_cast<void*>(this),
             static_cast<void*>(m_owner));
    if (last.wait_for(kFlushWait2) == std::future_status::ready) return;
    VRL_LOGE("Hang.... Too long to wait Video Encoder flush task to finish.%p.%p\n", static_cast<void*>(this),
             static_cast<void*>(m_owner));
    if (last.wait_for(kFlushWait3) == std::future_status::ready) return;
    VRL_LOGE("!!!Hang.... Too long to wait Video Encoder flush task to finish!!! %p.%p\n", static_cast<void*>(this),
             static_cast<void*>(m_owner));
}

// A limit of -1 means no limit. Unforced, a positive limit is the number of packets delivered: 3
// counts down to 1 and stops after the third. Forced, reading goes on to the end of the stream; a
// positive limit then affects pacing alone, while zero discards the packets.
int FFmpegVideoEncoderImpl::flushInThread(int interval, int limit, bool force) {
    closeDump();
    VRL_LOGI("this: %p, interval: %d, cnt_limit: %d", static_cast<void*>(this), interval, limit);
    if (!m_codec_ctx || !m_encode_pkt) return 0;
    // A null frame tells the codec that no more input follows. End of stream as the answer means
    // it was already told, which is no error here.
    int ret = avcodec_send_frame(m_codec_ctx, nullptr);
    if (ret < 0 && ret != AVERROR_EOF) {
        VRL_LOGW("Error flush the encoder. ret:%d, uid:%lld. %s\n", ret, uid(), errText(ret).c_str());
        if (!force) return 0;
    }
    if (limit != -1 && limit <= 0 && !force) {
        m_frame_idx.store(-1);
        return 0;
    }
    int received = 0;
    // Keeps after_encode from invalidating the encoder over an overdue key frame while this loop
    // is still reading from it.
    m_draining = true;
    while (limit == -1 || limit > 0 || force) {
        if (!m_codec_ctx) {
            m_draining = false;
            VRL_LOGW("invalid encode context or destroying - this: %p, context: %p, destroying: %d",
                     static_cast<void*>(this), static_cast<void*>(m_codec_ctx), m_destroying.load() ? 1 : 0);
            return received;
        }
        // During destruction the pauses are dropped to finish quickly. A forced drain gets limit
        // 1, so remaining packets are still delivered, without pacing.
        if (m_destroying.load()) {
            interval = 0;
            if (force) limit = 1;
        }
        const int64_t start = vrl::KitClock::steadyMs();
        ret = avcodec_receive_packet(m_codec_ctx, m_encode_pkt);
        if (ret == AVERROR_EOF) {
            VRL_LOGI("safely flushed all. flushed cnt:%d", received);
            break;
        }
        if (ret == AVERROR(EAGAIN)) {
            VRL_LOGW("Waiting more input before output, but we are in flush\n");
            break;
        }
        if (ret < 0) {
            countFailure(ret);
            if (m_fail_cnt > kMaxFlushFailures) {
                VRL_LOGE("Too many encode fail %d in flush. skip flush. uid:%lld", m_fail_cnt, uid());
                break;
            }
        }
        // The loop tries again after a pause. Errors are bounded by the failure count above.
        if (ret < 0 || m_encode_pkt->size <= 0) {
            VRL_LOGE("Error encoding video frame. ret:%d. %s. size:%d\n", ret, errText(ret).c_str(), m_encode_pkt->size);
            std::this_thread::sleep_for(std::chrono::milliseconds(interval));
            continue;
        }
        m_frame_idx.fetch_add(1);
        ++received;
        if (limit == -1 || limit > 0) {
            // The empty context is a fallback for when no pending one is left; kind 0 with no data
            // adds no SEI.
            after_encode(start, false, std::make_shared<VRLVideoFrameContext>(), 0, shared_const_buffer());
        } else {
            av_packet_unref(m_encode_pkt);
        }
        if (limit == 1 && !force) break;
        if (limit > 1) {
            --limit;
            // Spreads packets evenly by subtracting the time already spent: with an interval of 40
            // ms and 15 ms used, it sleeps 25. There is no pause once the limit is down to 1.
            const int64_t rest = interval - (vrl::KitClock::steadyMs() - start);
            if (limit > 1 && rest > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rest));
        }
    }
    m_draining = false;
    m_frame_idx.store(-1);
    // Counts discarded packets as well as delivered ones.
    return received;
}
