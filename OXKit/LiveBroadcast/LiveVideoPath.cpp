/*
 * Turns source images into H.264 frames and hands them to a sink. FrameReady remembers each image,
 * sheds some under lag and gives the rest to the encoder, whose output comes back through
 * encodeOutput. A still picture takes another way in: SelectPicture only stores it as the last
 * image, and interpolate, which also covers a silent source, submits it. The last image and the
 * encoder pointer are shared between threads under mutex_, while times and counters are atomics.
 * initEncoder must run on an object already held by a shared_ptr; without an encoder, images are
 * remembered but not encoded.
 */
#include "OXKit/LiveBroadcast/LiveVideoPath.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "OXKit/base/FFMpegVideoImageBuffer.h"
#include "OXKit/ffmpeg_native/FFmpegVideoEncoderImpl.h"
#include "VRLKit/Video/VRLVideoEncoder.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr uint64_t kEncoderUid = 1;
constexpr int kShortGopSeconds = 2;
constexpr int kLongGopSeconds = 10;
constexpr int64_t kMsPerSecond = 1000;
// A key frame is asked for once a group's time times this has passed.
constexpr int64_t kKeyFrameLateNum = 3;
constexpr int64_t kKeyFrameLateDen = 2;
// Ample for the message: 14 fixed characters, at most 20 for a 64-bit number and the terminator
// make 35 bytes, so snprintf does not truncate.
constexpr int kSeiTextBytes = 128;
constexpr uint16_t kRepeatFlag = 2;
// One image in this many passes at lag levels 1, 2 and 3.
constexpr int kKeepOneIn[] = {1, 3, 6, 12};
constexpr int kI420 = 0;
// Formats a still picture may be read from (FFmpeg's demuxer names).
constexpr const char* kPictureFormats = "image2,png_pipe,jpeg_pipe,bmp_pipe";

// Decodes the first picture of a local file into I420 at width x height.
shared_const_buffer readPicture(const std::string& path, int width, int height) {
    AVFormatContext* input = nullptr;
    AVDictionary* options = nullptr;
    // A picture path reaches files only, and only picture demuxers.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kPictureFormats, 0);
    // The explicit scheme keeps a file name with a colon in it from being read as a protocol name;
    // a path that already has it is left alone.
    const std::string url = path.compare(0, 5, "file:") == 0 ? path : "file:" + path;
    const int opened = avformat_open_input(&input, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    // avformat_open_input frees the context itself when it fails, so there is nothing to close
    // here.
    if (opened < 0) return {};
    shared_const_buffer out;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const int stream = avformat_find_stream_info(input, nullptr) >= 0
                           ? av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                           : -1;
    const AVCodec* decoder =
        stream >= 0 ? avcodec_find_decoder(input->streams[stream]->codecpar->codec_id) : nullptr;
    // The conditions run in order and stop at the first failure; whatever was made by then goes to
    // the shared cleanup below, which accepts pointers still null, and the result stays empty.
    if (decoder != nullptr && packet != nullptr && frame != nullptr && (codec = avcodec_alloc_context3(decoder)) &&
        avcodec_parameters_to_context(codec, input->streams[stream]->codecpar) >= 0 &&
        avcodec_open2(codec, decoder, nullptr) >= 0) {
        bool got = false;
        while (!got && av_read_frame(input, packet) >= 0) {
            if (packet->stream_index == stream && avcodec_send_packet(codec, packet) >= 0) {
                got = avcodec_receive_frame(codec, frame) >= 0;
            }
            av_packet_unref(packet);
        }
        // A decoder may hold its only picture back until it knows the input has ended; the null
        // packet tells it so.
        if (!got && avcodec_send_packet(codec, nullptr) >= 0) got = avcodec_receive_frame(codec, frame) >= 0;
        // Alignment 1 packs the planes without row padding: 1280x720 takes 1280 * 720 * 3 / 2 =
        // 1382400 bytes. A size that is not positive gives a negative result and so no picture.
        const int size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1);
        SwsContext* scaler =
            got && size > 0 ? sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                             width, height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr)
                            : nullptr;
        if (scaler != nullptr) {
            auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(size));
            uint8_t* planes[4] = {};
            int strides[4] = {};
            av_image_fill_arrays(planes, strides, bytes->data(), AV_PIX_FMT_YUV420P, width, height, 1);
            // The picture is stretched to the push size; its aspect ratio is not kept.
            sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
            sws_freeContext(scaler);
            out = shared_const_buffer(*bytes);
        }
    }
    avcodec_free_context(&codec);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&input);
    return out;
}

}  // namespace

LiveVideoPath::LiveVideoPath(Sink sink) : sink_(std::move(sink)) {}

LiveVideoPath::~LiveVideoPath() { releaseEncoder(); }

std::shared_ptr<VRLVideoEncoder> LiveVideoPath::encoder() {
    vrl::LockGuard lock(mutex_);
    return encoder_;
}

int LiveVideoPath::pendingEncodesForTesting() {
    auto enc = encoder();
    return enc ? enc->getPendingTasks() : 0;
}

bool LiveVideoPath::initEncoder(const Settings& s) {
    auto encoder = VRLVideoEncoder::init(&FFmpegVideoEncoderImplFactory);
    if (!encoder || !encoder->hasImpl()) {
        VRL_LOGI("error m_video_encoder nullptr\n");
        return false;
    }
    videoType_.store(s.videoType);
    frameRate_.store(s.frameRate);
    encoder->setDelegate(shared_from_this());
    encoder->uid.store(kEncoderUid);
    encoder->isThumb.store(false);
    const int gopSeconds = s.shortGop ? kShortGopSeconds : kLongGopSeconds;
    encoder->setGopSize(gopSeconds * s.frameRate);
    // A short group gives 2 * 1000 * 3 / 2 = 3000 ms and a long one 15000 ms; the -1 below means
    // no key frame has been seen yet.
    keyFrameDueMs_.store(gopSeconds * kMsPerSecond * kKeyFrameLateNum / kKeyFrameLateDen);
    lastKeyMs_.store(-1);
    encoder->setVideoCodecCategory(VIDEO_CODEC_H264);
    encoder->setAverageBitRate(static_cast<uint32_t>(s.bitrate));
    encoder->setMaxBitRate(static_cast<uint32_t>(2 * s.bitrate));
    if (s.videoType != kCameraType) encoder->setVideoContentType(VIDEO_CONTENT_SCREEN);
    encoder->setExpectedFrameRate(static_cast<uint32_t>(s.frameRate));
    encoder->setOutputSize(OXVideoSize{s.width, s.height});
    encoder->prepareEncodeContext(static_cast<OXPixelFormat>(kI420), OXVideoSize{s.width, s.height});
    {
        // Published only once fully set up, so an image arriving meanwhile finds the old encoder
        // or none, not a half-configured one.
        vrl::LockGuard lock(mutex_);
        encoder_ = encoder;
    }
    VRL_LOGI("video encoder set ,Gop : %d,VideoCodec :%d,AverageBitRate %d,MaxBitRate %d,fps %d",
             encoder->getGopSize(), static_cast<int>(VIDEO_CODEC_H264), s.bitrate, 2 * s.bitrate, s.frameRate);
    return true;
}

void LiveVideoPath::releaseEncoder() {
    std::shared_ptr<VRLVideoEncoder> encoder;
    {
        // Taken out under the lock but shut down outside it, so image threads are not blocked
        // meanwhile and find no encoder.
        vrl::LockGuard lock(mutex_);
        encoder.swap(encoder_);
    }
    if (encoder) {
        encoder->handleEnterBackground();
        encoder->resetDelegate();
    }
}

void LiveVideoPath::FrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                               std::shared_ptr<VRLVideoFrameContext> context) {
    const int64_t now = vrl::KitClock::wallMs();
    const int64_t previousImageMs = lastVideoMs_.exchange(now);
    {
        // Stored before shedding, so a shed image can still be repeated later. A null image clears
        // the last one, which leaves interpolate nothing to repeat.
        vrl::LockGuard lock(mutex_);
        lastImage_ = image;
    }
    if (!image) return;
    countImage(*image, now, previousImageMs);
    const int level = lagLevel_.load();
    if (level > 0 && level < 4) {
        // At level 2 the counts 1 to 5 return here and the sixth image goes on. Leaving the lag
        // levels resets the count, so the next lag period starts a full run.
        if ((dropCount_.fetch_add(1) + 1) % kKeepOneIn[level] != 0) return;
    } else {
        dropCount_.store(0);
    }
    auto enc = encoder();
    if (!enc) return;
    int64_t unset = -1;
    // The first image only starts the spacing and carries no message: with images every 40 ms, the
    // one at 240 ms is still plain and the one at 280 ms has it.
    seiMs_.compare_exchange_strong(unset, now);
    submitted_.fetch_add(1);
    askKeyFrameIfDue(*enc, static_cast<int64_t>(image->getTs()));
    if (now - seiMs_.load() < kSeiSpacingMs) {
        enc->encode(std::move(image), std::move(context), 0, shared_const_buffer::EMPTY());
        return;
    }
    char text[kSeiTextBytes];
    const int n = snprintf(text, sizeof text, "{timestamp : %lld}", static_cast<long long>(vrl::KitClock::serverMs()));
    seiMs_.store(now);
    enc->encode(std::move(image), std::move(context), kSeiUserData,
                shared_const_buffer(text, static_cast<size_t>(n > 0 ? n : 0)));
}

void LiveVideoPath::countImage(const OXVideoImageBuffer& image, int64_t now, int64_t previousImageMs) {
    int64_t unset = -1;
    statBaseMs_.compare_exchange_strong(unset, now);
    // Tested before this image is counted, so the span covers whole intervals: at 24 a second the
    // 2881st image arrives 120 s after the first, and 2880 * 1000 / 120000 gives 24.00.
    if (statCount_.load() == kStatisticsSeconds * frameRate_.load()) {
        const int count = statCount_.load();
        const int64_t base = statBaseMs_.load();
        // Images stamped within one millisecond (a burst) have no rate.
        const double fps =
            now > base ? count * static_cast<double>(kMsPerSecond) / static_cast<double>(now - base) : 0.0;
        VRL_LOGI("count %d, tm %lld,baseTime %lld,fps: %.2f\n", count, static_cast<long long>(now),
                 static_cast<long long>(base), fps);
        VRL_LOGI("live video stream size : %d,sampleBuffer ts %lld,time %lld,durtion %d\n",
                 static_cast<int>(image.getRawBufferSize()), static_cast<long long>(image.getTs()),
                 static_cast<long long>(now), static_cast<int>(now - previousImageMs));
        statCount_.store(0);
        statBaseMs_.store(now);
    }
    statCount_.fetch_add(1);
}

bool LiveVideoPath::SelectPicture(const std::string& path, int width, int height) {
    VRL_LOGI("start....");
    shared_const_buffer picture = readPicture(path, width, height);
    if (picture.empty()) {
        VRL_LOGI("read pic path failed....");
        return false;
    }
    // Changed only after the picture was read, so a failure leaves the type and the last image as
    // they were.
    videoType_.store(kPictureType);
    auto image = std::make_shared<FFMpegVideoImageBuffer>(picture, static_cast<OXPixelFormat>(kI420),
                                                          OXVideoSize{width, height}, 1);
    image->setTs(static_cast<uint64_t>(vrl::KitClock::wallMs()));
    {
        vrl::LockGuard lock(mutex_);
        lastImage_ = image;
    }
    VRL_LOGI("end....");
    return true;
}

void LiveVideoPath::interpolate() {
    const int64_t now = vrl::KitClock::wallMs();
    std::shared_ptr<OXVideoImageBuffer> last;
    {
        vrl::LockGuard lock(mutex_);
        last = lastImage_;
    }
    if (!last || last->getRawBuffer() == nullptr || now - lastVideoMs_.load() <= kRepeatAfterMs) return;
    // A still picture moves the time on, so its next repeat waits again; for a live source the
    // time stays at its last real image, so each later call repeats until a new one arrives.
    if (videoType_.load() == kPictureType) {
        lastVideoMs_.store(now);
    } else {
        VRL_LOGI("time %lld,videotime %lld ,dur %lld,framesize %d", static_cast<long long>(now),
                 static_cast<long long>(lastVideoMs_.load()), static_cast<long long>(now - lastVideoMs_.load()),
                 static_cast<int>(last->getRawBufferSize()));
    }
    // The copy keeps the image's own pixel format: a camera's NV12 or BGRA
    // repeated as I420 would be garbage.
    shared_const_buffer copy(last->getRawBuffer(), static_cast<size_t>(last->getRawBufferSize()));
    auto repeat = std::make_shared<FFMpegVideoImageBuffer>(copy, last->getPixelFormat(), last->getImageSize(), 1);
    repeat->setTs(static_cast<uint64_t>(now));
    auto context = std::make_shared<VRLVideoFrameContext>();
    context->setFlag(kRepeatFlag);
    // Repeats go straight to the encoder: they are not shed, counted for the rate line or given a
    // timestamp message.
    if (auto enc = encoder()) {
        submitted_.fetch_add(1);
        askKeyFrameIfDue(*enc, now);
        enc->encode(repeat, context, 0, shared_const_buffer::EMPTY());
    }
}

void LiveVideoPath::askKeyFrameIfDue(VRLVideoEncoder& encoder, int64_t imageMs) {
    // Times are the images' own stamps, as the key frame's comes back: the
    // encoder's look-ahead holds frames for a while, so the time a frame comes
    // out says little about how far apart key frames are in the stream. A key
    // frame asked for counts from its image on, though it comes out later, so
    // it is asked for once. Before the first key frame the encoder starts
    // with one anyway.
    int64_t lastKey = lastKeyMs_.load();
    if (lastKey < 0 || imageMs - lastKey < keyFrameDueMs_.load()) return;
    // Only the caller that moves the stamp asks. With a 3000 ms limit and a key frame at 10000, an
    // image at 12999 does nothing and one at 13000 asks.
    if (!lastKeyMs_.compare_exchange_strong(lastKey, imageMs)) return;
    encoder.forceIFrame();
}

void LiveVideoPath::encodeOutput(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context,
                                 long long pts, long long) {
    encoded_.fetch_add(1);
    const bool key = context && context->isIFrame();
    if (key) {
        // The stamp only moves forward: a key frame older than the one already asked for must not
        // pull it back, or another would be asked for too early.
        int64_t lastKey = lastKeyMs_.load();
        while (pts > lastKey && !lastKeyMs_.compare_exchange_weak(lastKey, pts)) {
        }
    }
    if (sink_) sink_(std::move(frame), pts, key);
}
