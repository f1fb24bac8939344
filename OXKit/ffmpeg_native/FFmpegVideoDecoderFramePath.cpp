// One decode task of FFmpegVideoDecoderImpl: parameter sets, context
// creation, sending and receiving, output images, errors and retries.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "OXKit/ffmpeg_native/DecoderErrorTable.h"
#include "OXKit/ffmpeg_native/FFmpegEncoderList.h"
#include "OXKit/ffmpeg_native/FFmpegVideoDecoderImpl.h"
#include "OXKit/ffmpeg_native/SpsPictureSize.h"
#include "VRLKit/DebugConfig/DebugConfig.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDataDirectory.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace {

constexpr uint32_t kNonKeyLogOneIn = 5;
constexpr uint32_t kFmtLogOneIn = 30;
constexpr int64_t kRetiredMinAgeMs = 10;
constexpr int64_t kRetiredSleepBelowMs = 4;
// A frame that keeps failing as a first frame is retried at most this often
// before the sender is asked for a new key frame.
constexpr int kMaxRetries = 16;
constexpr mode_t kDumpMode = 0600;
constexpr int kErrBytes = AV_ERROR_MAX_STRING_SIZE;
constexpr int kHwKindVideoToolbox = 0;

std::atomic<int> g_has265Encoder{-1};

std::string errText(int ret) {
    char buf[kErrBytes] = {0};
    av_strerror(ret, buf, sizeof(buf));
    return buf;
}

bool chance(unsigned one, unsigned n) { return vrl::Random::chance(one, n); }

std::vector<int> forced() { return vrl::decoder::forcedOutputFormats(); }

AVPixelFormat selectAcceptDecoderFmt(AVCodecContext* c, const AVPixelFormat* offered) {
    const std::vector<int> list = forced();
    if (list.empty()) {
        VRL_LOGD("no force output fmt set. using default decoder output fmt");
        return avcodec_default_get_format(c, offered);
    }
    for (size_t i = 0; i < list.size(); ++i) {
        for (const AVPixelFormat* p = offered; *p != AV_PIX_FMT_NONE; ++p) {
            if (*p == list[i]) {
                if (vrl::Random::chance(1, kFmtLogOneIn))
                    VRL_LOGI("(1/30) find matching decoder fmt as force ouput fmt idx %d: %d", static_cast<int>(i), *p);
                return *p;
            }
        }
    }
    VRL_LOGI("cannot find match force output fmt set in size %d. using default decoder output fmt. first decoder fmt "
             "given:%d",
             FFmpegVideoDecoderImpl::kMaxForcedFormats + 1, offered[0]);
    return avcodec_default_get_format(c, offered);
}

}  // namespace

void FFmpegVideoDecoderImpl::openDumpIfNeeded() {
    if (!DebugConfig::Instance().GetBool("DebugDecoderFile")) return;
    if (m_dump) return;
    const std::string dir = vrl::DataDirectory::get();
    if (dir.empty()) return;
    const std::string path = dir + std::to_string(uid()) + ".dec";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kDumpMode);
    if (fd < 0) return;
    m_dump = fdopen(fd, "wb");
    if (!m_dump) {
        ::close(fd);
        return;
    }
    // A dump records what a member sends: every one that starts is said
    // loudly. (A failed open is tried again at the next frame, unlogged.)
    VRL_LOGW("open output file for decoder input:%s", path.c_str());
}

void FFmpegVideoDecoderImpl::decodeTask(shared_const_buffer payload, std::shared_ptr<VRLVideoFrameContext> context) {
    openDumpIfNeeded();
    if (m_dump) std::fwrite(payload.data(), 1, payload.size(), m_dump);
    if (payload.empty()) return;

    const bool key = context && context->isIFrame();
    if (!key) askKeyFrameOnceRoomFrees();
    if (!m_codec_ctx && !key) {
        if (chance(1, kNonKeyLogOneIn))
            VRL_LOGW("first frame to decode should be iframe. but:%d. uid:%lld\n", context ? context->getFlags() : 0,
                     uid());
        return;
    }
    HEVC_CSD0_Info info;
    // A key frame whose parameter sets differ from the stream's starts a new
    // context; every other frame goes to the running one.
    bool newContext = false;
    if (key) {
        NALUnitUtil::splitInfoFromIFrame(payload.bytes(), payload.size(), info);
        newContext = !m_codec_ctx || info.combined() != m_csd0.combined();
    }

    const uint8_t* data = payload.bytes();
    size_t size = payload.size();
    std::vector<uint8_t> rewritten;
    if ((key ? info.lengthPrefixed : m_csd0.lengthPrefixed) && NALUnitUtil::isLengthPrefixed(data, size)) {
        // The sender's buffer may be shared with other receivers: rewrite a
        // private copy.
        rewritten.assign(data, data + size);
        NALUnitUtil::lengthPrefixToAnnexB(rewritten.data(), rewritten.size());
        data = rewritten.data();
    }
    // The bytes FFmpeg will get, with the codec that will read them.
    if (!unitsAllowed(data, size, key)) return;
    if (!picturesAllowed(data, size, newContext ? info.isH264 : m_video_codecID == AV_CODEC_ID_H264, key)) return;
    // An SPS within a running stream may announce larger pictures than its
    // context was made for; the context then holds them too.
    if (!newContext && !roomForPictures(std::max(m_frame_held, m_pictures->reserved()), key)) return;

    if (key) {
        if (m_codec_ctx && newContext) {
            const std::string before = m_csd0.combined();
            const std::string now = info.combined();
            VRL_LOGD("video format changed. rebuild decoder. last size:%d, curr size:%d, uid: %lld\n",
                     static_cast<int>(before.size()), static_cast<int>(now.size()), uid());
            drainPictures();
            invalidDecodeInThread(true);
        }
        m_csd0 = info;
        // A peer may flag any frame as a key frame: one line per interval.
        if (!m_csd0.hasSps() || !m_csd0.hasPps()) VRL_LOG_SAMPLED(VRL_LOGE, "wrong csd0. see detailed size before.");
    }
    if (!m_codec_ctx) {
        // Counted once the context it replaces has gone, so that its share
        // makes room for the new one.
        if (!roomForPictures(m_frame_held, key)) return;
        const int id = m_csd0.isH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
        if (id != m_video_codecID) m_codec = nullptr;
        m_video_codecID = id;
        if (!m_codec) {
            m_codec = avcodec_find_decoder(static_cast<AVCodecID>(m_video_codecID));
            if (!m_codec) VRL_LOGE("Codec not found m_video_codecID : %d\n", m_video_codecID);
        }
        if (vrl::decoder::hardwareSurfaceOutputAllowed() && !m_wait_output) {
            int has265 = g_has265Encoder.load();
            if (has265 == -1) {
                OX_listEncoders();
                has265 = has265Encoder.load() == 1 ? 1 : 0;
                g_has265Encoder.store(has265);
            }
            if (m_csd0.isH264 || has265 == 1) {
                m_hw_idx = 0;
                m_hw_kinds = {kHwKindVideoToolbox, -1};
            }
        }
        if (!createDecodeCont()) {
            VRL_LOGE("create decode context failed for uid:%lld\n", uid());
            return;
        }
        isHardwareDecoder(m_codec);
        VRL_LOGI("created decoder %s for uid:%lld. csd0 size:%d\n", m_codec ? m_codec->name : "", uid(),
                 static_cast<int>(m_csd0.combined().size()));
        if (m_pix_fmt >= 0) {
            if (!createConvertorIfNeed()) {
                VRL_LOGE("create output pixel format convertor failed for uid:%lld", uid());
                invalidDecodeInThread(false);
                return;
            }
            notifyFormat(false, payload.size());
        }
    }

    if (context) context->decodeMark = 1;
    realDecode(data, size, context, 0);
}

bool FFmpegVideoDecoderImpl::picturesAllowed(const uint8_t* data, size_t size, bool h264, bool key) {
    const NALUnitUtil::AnnouncedPictures announced = NALUnitUtil::announcedPictures(data, size, h264);
    // FFmpeg's own bound (max_pixels, set on every context) still holds for
    // an SPS this cannot read; the error table then gives up at once, as it
    // does for any first frame that brings its SPS along.
    m_frame_has_sps = announced.read + announced.unread > 0;
    m_frame_held = announced.largestHeldBytes;
    // The tables FFmpeg keeps per picture follow the stream's coding tree
    // blocks; an SPS not read counts as the smallest, which costs the most.
    if (announced.unread > 0) {
        m_allocator.setCodingTreeSize(0);
    } else if (announced.read > 0) {
        m_allocator.setCodingTreeSize(announced.smallestCodingTree);
    }
    const NALUnitUtil::PictureSize& largest = announced.largest;
    // Held as FFmpeg holds it, so that no size let through here is refused
    // there. The bytes bound the samples' room and the pictures FFmpeg keeps
    // within that size.
    if (largest.decoderArea() <= static_cast<uint64_t>(vrl::decoder::kMaxPicturePixels) &&
        announced.largestPictureBytes <= static_cast<uint64_t>(vrl::decoder::kMaxPictureBytes) &&
        announced.largestHeldBytes <= static_cast<uint64_t>(vrl::decoder::kMaxHeldPictureBytes)) {
        // The room a context takes: what such pictures really cost.
        if (announced.read > 0)
            m_frame_held = std::max(m_frame_held, vrl::decoder::CountingPictureAllocator::expectedBytes(h264, largest));
        return true;
    }
    // A peer sends such frames at its own rate: one line per interval.
    VRL_LOG_SAMPLED(VRL_LOGW,
                    "frame of uid %lld refused (key frame:%d): its parameter sets announce %llux%llu pictures of %llu "
                    "bytes, %llu bytes held, above %lld pixels, %lld bytes or %lld bytes held",
                    uid(), key ? 1 : 0, static_cast<unsigned long long>(largest.width),
                    static_cast<unsigned long long>(largest.height),
                    static_cast<unsigned long long>(announced.largestPictureBytes),
                    static_cast<unsigned long long>(announced.largestHeldBytes),
                    static_cast<long long>(vrl::decoder::kMaxPicturePixels),
                    static_cast<long long>(vrl::decoder::kMaxPictureBytes),
                    static_cast<long long>(vrl::decoder::kMaxHeldPictureBytes));
    // A running context goes on with the parameter sets it has. Without one
    // the decoder must not stay counted by the pool.
    if (!m_codec_ctx) invalidDecodeInThread(false);
    if (auto d = delegate()) d->decodeFailedNeedIFrame();
    return false;
}

bool FFmpegVideoDecoderImpl::unitsAllowed(const uint8_t* data, size_t size, bool key) {
    const uint64_t units = vrl::decoder::CountingPictureAllocator::unitsIn(data, size);
    if (units <= vrl::decoder::kMaxUnitsPerFrame) return true;
    // A peer sends such frames at its own rate: one line per interval.
    VRL_LOG_SAMPLED(VRL_LOGW, "frame of uid %lld refused (key frame:%d): it carries %llu NAL units, above %llu", uid(),
                    key ? 1 : 0, static_cast<unsigned long long>(units),
                    static_cast<unsigned long long>(vrl::decoder::kMaxUnitsPerFrame));
    if (!m_codec_ctx) invalidDecodeInThread(false);
    if (auto d = delegate()) d->decodeFailedNeedIFrame();
    return false;
}

bool FFmpegVideoDecoderImpl::roomForPictures(uint64_t bytes, bool key) {
    vrl::decoder::HeldPictureLedger& ledger = vrl::decoder::HeldPictureLedger::process();
    if (bytes == m_pictures->reserved() || m_pictures->reserve(bytes)) {
        stopWaitingForRoom();
        return true;
    }
    // A peer sends such frames at its own rate: one line per interval. Its
    // key frames would each be refused the same way until room frees, so
    // none is asked for before then.
    VRL_LOG_SAMPLED(VRL_LOGW,
                    "frame of uid %lld refused (key frame:%d): its pictures take %llu bytes held, and the decoders "
                    "of this process hold %llu of the %llu bytes they may hold together",
                    uid(), key ? 1 : 0, static_cast<unsigned long long>(bytes),
                    static_cast<unsigned long long>(ledger.held()), static_cast<unsigned long long>(ledger.total()));
    m_room_wanted = bytes;
    if (!m_codec_ctx) invalidDecodeInThread(false);
    // In line once its bytes went back, for the room it lacks; a stream
    // refused again keeps its place.
    m_waits_for_room.store(m_pictures->wait(bytes));
    return false;
}

bool FFmpegVideoDecoderImpl::refusedForRoom(bool key) {
    const uint64_t wanted = m_pictures->takeRefusal();
    if (wanted == 0) return false;
    // What the stream's pictures really take passed the decoder's bound or
    // the room the others leave, whatever its parameter sets announced.
    vrl::decoder::HeldPictureLedger& ledger = vrl::decoder::HeldPictureLedger::process();
    VRL_LOG_SAMPLED(VRL_LOGW,
                    "frame of uid %lld refused (key frame:%d): its pictures take %llu bytes held (at most %llu for "
                    "one decoder), and the decoders of this process hold %llu of the %llu bytes they may hold together",
                    uid(), key ? 1 : 0, static_cast<unsigned long long>(wanted),
                    static_cast<unsigned long long>(m_pictures->bound()),
                    static_cast<unsigned long long>(ledger.held()), static_cast<unsigned long long>(ledger.total()));
    m_room_wanted = wanted;
    invalidDecodeInThread(false);
    // In line for the room its pictures really take, as a stream refused on
    // what it announces waits for that; one past its own bound waits for
    // nothing the others can free.
    if (wanted <= m_pictures->bound()) m_waits_for_room.store(m_pictures->wait(wanted));
    return true;
}

void FFmpegVideoDecoderImpl::askKeyFrameOnceRoomFrees() {
    if (m_room_wanted == 0 || !m_pictures->hasRoomFor(m_room_wanted)) return;
    // The sender drops an ask that comes too soon after its last key frame:
    // asked again while the room waits for this stream and no key frame came.
    const int64_t now = vrl::KitClock::steadyMs();
    const bool again = m_room_asked_ms != kNeverAsked;
    if (again && now - m_room_asked_ms < vrl::decoder::kRoomAskAgainMs) return;
    m_room_asked_ms = now;
    if (again) {
        // A sender that never answers would have it said every second.
        VRL_LOG_SAMPLED(VRL_LOGI, "room for the pictures of uid %lld: no key frame came, asking again", uid());
    } else {
        VRL_LOGI("room for the pictures of uid %lld: asking for a key frame", uid());
    }
    if (auto d = delegate()) d->decodeFailedNeedIFrame();
}

void FFmpegVideoDecoderImpl::stopWaitingForRoom() {
    m_room_wanted = 0;
    m_room_asked_ms = kNeverAsked;
    m_pictures->stopWaiting();
    m_waits_for_room.store(false);
}

bool FFmpegVideoDecoderImpl::createDecodeCont() {
    const int64_t start = vrl::KitClock::steadyMs();
    for (;;) {
        m_codec = avcodec_find_decoder(static_cast<AVCodecID>(m_video_codecID));
        if (!m_codec) {
            VRL_LOGW("Codec not found video_codecID : %d\n", m_video_codecID);
            invalidDecodeInThread(false);
            return false;
        }
        AVCodecContext* c = avcodec_alloc_context3(m_codec);
        if (!c) {
            VRL_LOGE("Could not allocate video codec context\n");
            invalidDecodeInThread(false);
            return false;
        }
        c->max_pixels = vrl::decoder::kMaxPicturePixels;
        // Before a hardware surface decoder hooks the context: it puts this
        // callback back when it lets the context go.
        m_allocator.attach(c);
        m_codec_ctx = c;
        m_has_context.store(true);
        if (!m_counted) {
            m_pool->decoder_started();
            m_counted = true;
        }
        c->get_format = &selectAcceptDecoderFmt;
        c->opaque = this;
        const bool hwActive = !m_hw_kinds.empty() && m_hw_idx < static_cast<int>(m_hw_kinds.size()) &&
                              m_hw_kinds[static_cast<size_t>(m_hw_idx)] != -1;
        if (hwActive) {
            prepare_hw_output_decoder();
            if (m_hw_decoder && !m_hw_decoder->open()) m_hw_decoder->close();
        }
        const int ret = avcodec_open2(c, m_codec, nullptr);
        if (ret < 0) {
            if (hwActive) {
                VRL_LOGI("could not open decoder in hw_surface. try use other decoder. ret:%d, str:%s. idx:%d\n", ret,
                         errText(ret).c_str(), m_hw_idx);
                ++m_hw_idx;
                invalidDecodeInThread(true);
                continue;
            }
            VRL_LOGE("Could not open codec. %d. str:%s\n", ret, errText(ret).c_str());
            invalidDecodeInThread(false);
            sws_freeContext(m_sws_ctx);
            m_sws_ctx = nullptr;
            av_frame_free(&m_decoded_frame);
            return false;
        }
        m_width = c->width;
        m_height = c->height;
        m_pix_fmt = c->pix_fmt;
        m_bitrate = c->bit_rate;
        av_frame_free(&m_decoded_frame);
        m_decoded_frame = av_frame_alloc();
        if (!m_decoded_frame) {
            VRL_LOGE("Could not allocate video m_decoded_frame\n");
            invalidDecodeInThread(false);
            return false;
        }
        m_metrix->clearStopped();
        m_metrix->add(OXCodecCostTimeMetrix::kCreate, vrl::KitClock::steadyMs() - start);
        return true;
    }
}

void FFmpegVideoDecoderImpl::prepare_hw_output_decoder() {
    // The stream's once-a-second tick asks isHardwareAccelerated from another
    // thread while a new decode context (a size switch) replaces the surface
    // decoder: it reads the copy kept here, never the decoder itself.
    if (m_hw_decoder) {
        VRL_LOGE("should not happen: hw_decoder should be nullptr before we create it. but:%p\n",
                 static_cast<void*>(m_hw_decoder.get()));
        m_hw_accelerated.store(0);
        m_hw_decoder.reset();
    }
    if (m_hw_kinds[static_cast<size_t>(m_hw_idx)] == -1) {
        VRL_LOGE("should not happen: curr idx %d of try is invalid. should check before entry "
                 "prepare_hw_output_decoder.",
                 m_hw_idx);
        return;
    }
    m_hw_decoder.reset(ffmpeg_hw_surface_decoder::create_hw_decoder_videotoolbox(m_codec_ctx));
    if (m_hw_decoder) m_hw_accelerated.store(m_hw_decoder->is_hardware_surface_shared() ? 2 : 1);
}

bool FFmpegVideoDecoderImpl::createConvertorIfNeed() {
    sws_freeContext(m_sws_ctx);
    m_sws_ctx = nullptr;
    m_out_fmt = -1;
    const std::vector<int> list = forced();
    if (list.empty() || m_hw_decoder) return true;
    for (int f : list) {
        if (f == m_pix_fmt) return true;
    }
    int target = list.front();
    if (list.size() > 1) {
        std::vector<AVPixelFormat> l;
        for (int f : list) l.push_back(static_cast<AVPixelFormat>(f));
        l.push_back(AV_PIX_FMT_NONE);
        int loss = 0;
        target = avcodec_find_best_pix_fmt_of_list(l.data(), static_cast<AVPixelFormat>(m_pix_fmt), 1, &loss);
        if (target == AV_PIX_FMT_NONE) target = m_pix_fmt;
    }
    m_out_fmt = target;
    m_sws_ctx = sws_getContext(m_width, m_height, static_cast<AVPixelFormat>(m_pix_fmt), m_width, m_height,
                               static_cast<AVPixelFormat>(target), SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!m_sws_ctx) return false;
    VRL_LOGI("create decoder cont for %lld from fmt:%d to fmt:%d. decoder fmt:%d, equals:%d", uid(), m_pix_fmt, target,
             m_pix_fmt, target == m_pix_fmt ? 1 : 0);
    return true;
}

void FFmpegVideoDecoderImpl::makeSureOutputBufSize(size_t size) {
    for (auto& b : m_out_ring) {
        if (!b || b->size() != size) b = m_allocator.outputBuffer(size);
    }
}

std::shared_ptr<vrl::decoder::CountingPictureAllocator::Image> FFmpegVideoDecoderImpl::nextOutputBuffer(size_t size) {
    m_out_idx = (m_out_idx + 1) % m_out_ring.size();
    std::shared_ptr<vrl::decoder::CountingPictureAllocator::Image>& slot = m_out_ring[m_out_idx];
    // An image still held by a consumer keeps its buffer: writing the next
    // picture into it would tear the picture the consumer shows. The slot
    // gets a fresh buffer instead.
    if (!slot || slot.use_count() > 1 || slot->size() != size) slot = m_allocator.outputBuffer(size);
    return slot;
}

void FFmpegVideoDecoderImpl::notifyFormat(bool firstFrame, size_t payloadSize) {
    auto format = std::make_shared<VRLVideoFormat>();
    if (m_video_codecID == AV_CODEC_ID_H264) {
        format->codec = VIDEO_CODEC_H264;
    } else if (m_video_codecID == AV_CODEC_ID_HEVC) {
        format->codec = VIDEO_CODEC_H265;
    } else {
        VRL_LOGW("unknown video codec id:%d. name:%s\n", m_video_codecID, m_codec ? m_codec->name : "");
        format->codec = VIDEO_CODEC_H264;
    }
    format->size = OXVideoSize{m_width, m_height};
    format->producer = this;
    const int outFmt = m_sws_ctx && m_out_fmt >= 0 && !m_hw_decoder ? m_out_fmt : m_pix_fmt;
    if (firstFrame)
        VRL_LOGI("created video decoder %s for pixel format %d (out:%d) in size:%d*%d. uid:%lld. isIOS:%d. First frame "
                 "size:%d\n",
                 m_codec ? m_codec->name : "", m_pix_fmt, outFmt, m_width, m_height, uid(),
                 m_csd0.lengthPrefixed ? 1 : 0, static_cast<int>(payloadSize));
    else
        VRL_LOGI("created video decoder %s for pixel format %d (out: %d) in size:%d*%d. uid:%lld\n",
                 m_codec ? m_codec->name : "", m_pix_fmt, outFmt, m_width, m_height, uid());
    if (auto d = delegate()) d->onVideoFormatChange(format);
}

bool FFmpegVideoDecoderImpl::re_create_and_decode(const uint8_t* data, size_t size,
                                                  const std::shared_ptr<VRLVideoFrameContext>& context, int attempt) {
    if (!createDecodeCont()) {
        VRL_LOGE("create decode context failed for uid:%lld\n", uid());
        return false;
    }
    VRL_LOGI("created decoder %s for uid:%lld. csd0 size:%d. hw_decoder pt:%p\n", m_codec ? m_codec->name : "", uid(),
             static_cast<int>(m_csd0.combined().size()), static_cast<void*>(m_hw_decoder.get()));
    return realDecode(data, size, context, attempt + 1);
}

// One unit into the codec and every picture it has ready out of it.
bool FFmpegVideoDecoderImpl::realDecode(const uint8_t* data, size_t size,
                                        const std::shared_ptr<VRLVideoFrameContext>& context, int attempt) {
    if (size == 0 || !m_codec_ctx) return false;
    const int64_t t0 = vrl::KitClock::steadyMs();
    const bool first = m_pix_fmt == -1 || m_height == 0;
    const std::optional<int> sent = submitUnit(data, size, context);
    if (refusedForRoom(context && context->isIFrame())) return false;
    if (!sent) return false;
    if (*sent < 0) {
        const int ret = *sent;
        // The peer's bytes decide how often: one line per interval.
        VRL_LOG_SAMPLED(VRL_LOGW, "Error submitting the video packet to the decoder. ret:%d. uid:%lld. %s. isIFrame:%d",
                        ret, uid(), errText(ret).c_str(), first ? 1 : 0);
        if (ret == AVERROR_UNKNOWN && first) VRL_LOGE("Need handle unknown error when we submit frame to video decoder.");
        return actOnDecodeError(vrl::decoder::onSendError(ret, first, m_frame_has_sps, m_hw_decoder != nullptr,
                                                          m_fail_cnt, m_hw_idx, chance),
                                true, data, size, context, attempt);
    }
    return receivePictures(data, size, context, attempt, t0);
}

// Copies the unit into a packet that carries its context's stamp and sends
// it; the send's result, or nothing when no packet could be made.
std::optional<int> FFmpegVideoDecoderImpl::submitUnit(const uint8_t* data, size_t size,
                                                      const std::shared_ptr<VRLVideoFrameContext>& context) {
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return std::nullopt;
    int ret = av_new_packet(pkt, static_cast<int>(size));
    if (ret < 0) {
        av_packet_free(&pkt);
        return std::nullopt;
    }
    std::memcpy(pkt->data, data, size);
    pkt->pts = rememberContext(context);
    m_allocator.nextUnit(data, size);
    ret = avcodec_send_packet(m_codec_ctx, pkt);
    av_packet_free(&pkt);
    return ret;
}

// Every picture FFmpeg has ready is taken now: with B-frames a unit may
// complete none, or the pictures of earlier units.
bool FFmpegVideoDecoderImpl::receivePictures(const uint8_t* data, size_t size,
                                             const std::shared_ptr<VRLVideoFrameContext>& context, int attempt,
                                             int64_t t0) {
    int64_t t1 = vrl::KitClock::steadyMs();
    bool delivered = false;
    for (;;) {
        const int ret = avcodec_receive_frame(m_codec_ctx, m_decoded_frame);
        if (ret < 0) {
            if (refusedForRoom(context && context->isIFrame())) return delivered;
            if (delivered && (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)) return true;
            VRL_LOG_SAMPLED(VRL_LOGW, "Error during video decoding. ret:%d, uid:%lld. %s", ret, uid(),
                            errText(ret).c_str());
            const bool firstPicture = m_pix_fmt == -1 || m_height == 0;
            return actOnDecodeError(vrl::decoder::onReceiveError(ret, firstPicture, m_frame_has_sps,
                                                                 m_hw_decoder != nullptr, m_fail_cnt, m_hw_idx, chance),
                                    false, data, size, context, attempt) ||
                   delivered;
        }
        const std::shared_ptr<VRLVideoFrameContext> pictureContext = contextOfPicture(context);
        if (m_hw_decoder) return hardwarePicture(data, size, pictureContext, attempt);
        delivered = softwarePicture(pictureContext, size, t0, t1) || delivered;
        // A failed output may have closed the context.
        if (refusedForRoom(context && context->isIFrame()) || !m_codec_ctx) return delivered;
        t0 = t1 = vrl::KitClock::steadyMs();
    }
}

// What the error table chose for a failed send (`send`) or receive; true
// only when a retry with a new context decoded the unit.
bool FFmpegVideoDecoderImpl::actOnDecodeError(vrl::decoder::ErrorAction a, bool send, const uint8_t* data,
                                              size_t size, const std::shared_ptr<VRLVideoFrameContext>& context,
                                              int attempt) {
    using vrl::decoder::ErrorAction;
    auto askKeyFrame = [&] {
        if (auto d = delegate()) d->decodeFailedNeedIFrame();
    };
    switch (a) {
        case ErrorAction::kNothing: return false;
        case ErrorAction::kWaitOutput: m_wait_output = true; return false;
        case ErrorAction::kLimit:
        case ErrorAction::kLimitAskKeyFrame:
            VRL_LOGI("too many decode failure, invalid decoder. %lld\n", uid());
            invalidDecodeInThread(false);
            if (a == ErrorAction::kLimitAskKeyFrame) askKeyFrame();
            return false;
        case ErrorAction::kRestartAskKeyFrame:
            VRL_LOG_SAMPLED(VRL_LOGE,
                            "failed in soft decoder first frame decode. restart decoder and ask new iframe. fail cnt:%d",
                            m_fail_cnt);
            invalidDecodeInThread(false);
            askKeyFrame();
            return false;
        case ErrorAction::kRetry:
            if (attempt >= kMaxRetries) {
                VRL_LOGE("failed in soft decoder first frame decode. restart decoder and ask new iframe. fail "
                         "cnt:%d",
                         m_fail_cnt);
                invalidDecodeInThread(false);
                askKeyFrame();
                return false;
            }
            invalidDecodeInThread(true);
            if (send ? chance(4, 5) : chance(2, 3)) --m_fail_cnt;
            return re_create_and_decode(data, size, context, attempt);
    }
    return false;
}

void FFmpegVideoDecoderImpl::invalidDecodeInThread(bool keepPool) {
    if (!m_codec_ctx) {
        // A context closed to be replaced, by one that was then refused
        // or failed to open, leaves the decoder counted by the pool and
        // its share held.
        if (!keepPool) {
            m_pictures->release();
            for (auto& image : m_out_ring) image.reset();
            if (m_counted) {
                m_counted = false;
                m_pool->decoder_stopped();
            }
        }
        return;
    }
    if (m_hw_decoder) {
        m_hw_accelerated.store(0);
        m_hw_decoder->close();
        if (m_retired_hw_decoder) {
            const int64_t age = vrl::KitClock::steadyMs() - m_retired_ms;
            if (age <= kRetiredSleepBelowMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(kRetiredMinAgeMs - age));
        }
        m_retired_hw_decoder = std::move(m_hw_decoder);
        m_retired_ms = std::min(vrl::KitClock::steadyMs(), m_last_decode_ms + kRetiredMinAgeMs);
    }
    avcodec_free_context(&m_codec_ctx);
    m_allocator.detach();
    // The last picture goes with its context: its buffer returns to a pool
    // that is ending.
    if (m_decoded_frame) av_frame_unref(m_decoded_frame);
    m_has_context.store(false);
    m_held_contexts.clear();
    m_task_id.store(0);
    // A new context learns its picture again.
    m_pix_fmt = -1;
    m_height = 0;
    if (!keepPool) {
        m_pictures->release();
        // The output images go too; those an application still holds are
        // given back when it lets them go.
        for (auto& image : m_out_ring) image.reset();
        // A pending tick would keep the pool's loop, and so its threads,
        // alive after the last decoder let go of it.
        m_metrix->stop();
        if (m_counted) {
            m_counted = false;
            m_pool->decoder_stopped();
        }
        m_fail_cnt = 0;
    }
    m_avg_cost->store(-1);
}

extern "C" void ox_av_log_callback(void* avcl, int level, const char* fmt, va_list vl) {
    if (fmt == nullptr) {
        VRL_LOGE("av_log fmt char* is nullptr. level:%d, fmt:%p", level, static_cast<const void*>(fmt));
        return;
    }
    va_list copy;
    va_copy(copy, vl);
    av_log_default_callback(avcl, level, fmt, vl);
    static vrl::Mutex mutex;
    static int printPrefix VRL_GUARDED_BY(mutex) = 1;
    char line[4096];
    int ret = 0;
    {
        vrl::LockGuard lk(mutex);
        ret = av_log_format_line2(avcl, level, fmt, copy, line, sizeof(line), &printPrefix);
    }
    va_end(copy);
    if (ret < 0) {
        VRL_LOGW("failed to get av_log line. level:%d,fmt:%p", level, static_cast<const void*>(fmt));
        return;
    }
    const int pri = level <= AV_LOG_ERROR ? VRL_LOG_ERROR : level <= AV_LOG_WARNING ? VRL_LOG_WARN : VRL_LOG_INFO;
    VRL_LOG(pri, "%s", line);
}
