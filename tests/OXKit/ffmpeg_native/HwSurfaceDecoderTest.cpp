// The generic part of a hardware surface decoder, with pictures in memory:
// hooking a codec context, FFmpeg's format and buffer callbacks, the copy to
// host memory with its black-picture rule, the display aspect ratio and the
// empty image.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include "OXKit/ffmpeg_native/ffmpeg_hw_surface_decoder.h"
#include "tests/support/LogCapture.h"

namespace {

// A platform part that answers as the test says.
class ScriptedSurfaceDecoder : public ffmpeg_hw_surface_decoder {
public:
    explicit ScriptedSurfaceDecoder(AVCodecContext* context) : ffmpeg_hw_surface_decoder(context, "scripted") {}

    // Any non-null reference reports success, so one byte is enough to play the device; null
    // reports a failed set-up. The counter rises on failure too, so it counts attempts.
    AVBufferRef* setup(AVCodecContext*) override {
        ++setups;
        return setupWorks ? av_buffer_alloc(1) : nullptr;
    }
    // Hands out the same surface and token on every call, so a test can compare addresses. On
    // failure both outputs stay untouched.
    bool getBuffer(void** opaque, uint8_t** data) override {
        if (!bufferWorks) return false;
        *opaque = &token;
        *data = surface;
        return true;
    }
    // Only records the pair, in call order. Both addresses are members of this object, so there is
    // nothing to free.
    void releaseBuffer(void* opaque, uint8_t* data) override { released.emplace_back(opaque, data); }
    AVPixelFormat vaPixelFormat() const override { return AV_PIX_FMT_VAAPI; }
    std::shared_ptr<OXVideoImageBuffer> outputFrame(AVFrame*, int, int, int) override { return nullptr; }
    // Opens the inherited copy mode to the tests.
    void setCopyMode(int32_t mode) { copyMode_ = mode; }

    bool setupWorks = true;
    bool bufferWorks = true;
    int setups = 0;
    int token = 0;
    uint8_t surface[16] = {};
    std::vector<std::pair<void*, uint8_t*>> released;
};

// Stands for the decoder's own (counting) buffer callback.
int decodersOwnBuffers(AVCodecContext*, AVFrame*, int) { return AVERROR(ENOMEM); }

// Owns the context. Each test declares it before the decoder that gets its pointer, so the decoder
// is destroyed first, while the context still exists.
struct H264Context {
    H264Context() : c(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264))) {}
    ~H264Context() { avcodec_free_context(&c); }
    AVCodecContext* c;
};

TEST(HwSurfaceDecoder, OpenHooksTheContextAndCloseRestoresIt) {
    H264Context ctx;
    ASSERT_NE(ctx.c, nullptr);
    // The callbacks FFmpeg installed are noted before open(), to compare them with what close()
    // puts back.
    const auto format = ctx.c->get_format;
    const auto buffer = ctx.c->get_buffer2;
    // Set before open() so that the restore can be seen: the format changes to VAAPI below, and
    // close() has to bring NV12 back.
    ctx.c->pix_fmt = AV_PIX_FMT_NV12;
    ScriptedSurfaceDecoder dec(ctx.c);
    ASSERT_TRUE(dec.open());
    EXPECT_TRUE(dec.isOpenedForTesting());
    EXPECT_EQ(ctx.c->opaque, &dec);
    EXPECT_EQ(ctx.c->get_format, &ffmpeg_get_va_format);
    EXPECT_EQ(ctx.c->get_buffer2, &ffmpeg_get_va_buffer2);
    ctx.c->pix_fmt = AV_PIX_FMT_VAAPI;
    dec.close();
    EXPECT_FALSE(dec.isOpenedForTesting());
    EXPECT_EQ(ctx.c->opaque, nullptr);
    EXPECT_EQ(ctx.c->get_format, format);
    EXPECT_EQ(ctx.c->get_buffer2, buffer);
    EXPECT_EQ(ctx.c->pix_fmt, AV_PIX_FMT_NV12);
    EXPECT_TRUE(dec.is_hardware_surface_shared());
}

TEST(HwSurfaceDecoder, FormatCallbackChoosesTheHardwareFormatOnlyWhenOfferedAndSetUp) {
    struct Case {
        const char* what;
        std::vector<AVPixelFormat> offered;
        bool setupWorks;
        AVPixelFormat chosen;
        bool hooked;  // still hooked (not closed, buffers still the decoder's)
        const char* warning;
    };
    // Rows two and three offer the same list and differ only in the set-up result. Rows one and
    // four both end in software with the same warning, but a list without any hardware format
    // leaves the decoder open, while a foreign hardware format closes it.
    const Case cases[] = {
        {"software only", {AV_PIX_FMT_YUV420P}, true, AV_PIX_FMT_YUV420P, true,
         "hardware acceleration is not available for h264"},
        {"ours offered and set up", {AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P}, true, AV_PIX_FMT_VAAPI, true, nullptr},
        {"ours offered, set-up fails", {AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P}, false, AV_PIX_FMT_YUV420P, false,
         "acceleration setup failure"},
        {"another hardware format", {AV_PIX_FMT_VDPAU, AV_PIX_FMT_YUV420P}, true, AV_PIX_FMT_YUV420P, false,
         "hardware acceleration is not available for h264"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        H264Context ctx;
        ctx.c->width = 640;
        ctx.c->height = 480;
        // Must be in place before open(), which remembers the callback to go back to. A function
        // of the test's own can be told apart from FFmpeg's default.
        ctx.c->get_buffer2 = &decodersOwnBuffers;
        ScriptedSurfaceDecoder dec(ctx.c);
        dec.setupWorks = c.setupWorks;
        ASSERT_TRUE(dec.open());
        std::vector<AVPixelFormat> offered = c.offered;
        // FFmpeg ends the list it passes to get_format with AV_PIX_FMT_NONE, so the copy gets the
        // same end mark.
        offered.push_back(AV_PIX_FMT_NONE);
        vrltest::LogCapture logs;
        // Called through the context's pointer, as FFmpeg does, so the hook has to find the
        // decoder by way of the context.
        EXPECT_EQ(ctx.c->get_format(ctx.c, offered.data()), c.chosen);
        EXPECT_EQ(dec.isOpenedForTesting(), c.hooked);
        // Being open is not enough: in the "software only" row the decoder stays open, yet its
        // buffer callback is out again.
        EXPECT_EQ(ctx.c->get_buffer2 == &ffmpeg_get_va_buffer2, c.hooked && c.chosen == AV_PIX_FMT_VAAPI);
        // Software pictures come from the context's own buffers again, not
        // FFmpeg's default ones.
        if (c.chosen != AV_PIX_FMT_VAAPI) {
            EXPECT_EQ(ctx.c->get_buffer2, &decodersOwnBuffers);
        }
        // The reference made by setup() reaches the context only when the hardware format is
        // chosen.
        EXPECT_EQ(ctx.c->hw_device_ctx != nullptr, c.chosen == AV_PIX_FMT_VAAPI);
        // A null warning means the log is not checked, not that it must be empty.
        if (c.warning) {
            EXPECT_TRUE(logs.contains(c.warning)) << c.warning;
        }
    }
    // The same picture size and profile again: the device is kept.
    H264Context ctx;
    ctx.c->width = 640;
    ctx.c->height = 480;
    ScriptedSurfaceDecoder dec(ctx.c);
    ASSERT_TRUE(dec.open());
    AVPixelFormat offered[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_NONE};
    // The first call sets the device up and the second finds 640x480 unchanged, so the count stays
    // at 1. The change to 1280x720 below raises it to 2.
    EXPECT_EQ(ctx.c->get_format(ctx.c, offered), AV_PIX_FMT_VAAPI);
    EXPECT_EQ(ctx.c->get_format(ctx.c, offered), AV_PIX_FMT_VAAPI);
    EXPECT_EQ(dec.setups, 1);
    ctx.c->width = 1280;
    ctx.c->height = 720;
    EXPECT_EQ(ctx.c->get_format(ctx.c, offered), AV_PIX_FMT_VAAPI);
    EXPECT_EQ(dec.setups, 2);
}

TEST(HwSurfaceDecoder, BufferCallbackWrapsTheSurfaceAndReleasesItWithTheFrame) {
    H264Context ctx;
    ScriptedSurfaceDecoder dec(ctx.c);
    ASSERT_TRUE(dec.open());
    AVFrame* frame = av_frame_alloc();
    ASSERT_EQ(ctx.c->get_buffer2(ctx.c, frame, 0), 0);
    // The surface is in data[0] and also in data[3], where FFmpeg keeps the surface of a VAAPI
    // frame.
    EXPECT_EQ(frame->data[0], dec.surface);
    EXPECT_EQ(frame->data[3], dec.surface);
    EXPECT_EQ(frame->opaque, &dec.token);
    // This reference ties the surface to the frame's life: when it goes, releaseBuffer() is
    // called.
    ASSERT_NE(frame->buf[0], nullptr);
    EXPECT_TRUE(dec.released.empty());
    // Drops the frame's reference, which must give back the same token and surface that
    // getBuffer() handed out, exactly once.
    av_frame_unref(frame);
    ASSERT_EQ(dec.released.size(), 1u);
    EXPECT_EQ(dec.released[0].first, &dec.token);
    EXPECT_EQ(dec.released[0].second, dec.surface);

    dec.bufferWorks = false;
    vrltest::LogCapture logs;
    // The unreferenced frame is used again. A failed call must leave no buffer in it, or freeing
    // the frame would release a surface that was not obtained.
    EXPECT_EQ(ctx.c->get_buffer2(ctx.c, frame, 0), -1);
    EXPECT_TRUE(logs.contains("va->getBuffer failed"));
    EXPECT_EQ(frame->buf[0], nullptr);
    av_frame_free(&frame);
}

// An NV12 picture in memory: luma rows of `pitch` bytes for `surfaceRows`
// rows (the surface may be taller than the picture), then the chroma.
struct Nv12Surface {
    // Pitch and row count exceed the picture's 64x32 on purpose, so a copy that mixes up picture
    // and surface dimensions reads the wrong bytes.
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 32;
    static constexpr int kPitch = 80;
    static constexpr int kSurfaceRows = 40;
    std::vector<uint8_t> bytes;
    // The whole 4800 bytes (80 * 40 * 3 / 2) first get the chroma value, then the first 3200 are
    // overwritten with luma, so chroma begins at byte 3200.
    explicit Nv12Surface(uint8_t luma, uint8_t chroma = 128) : bytes(kPitch * kSurfaceRows * 3 / 2, chroma) {
        std::memset(bytes.data(), luma, kPitch * kSurfaceRows);
    }
    uint8_t* chroma() { return bytes.data() + kPitch * kSurfaceRows; }
};

std::shared_ptr<OXHardwareVideoImageBuffer> copyNv12(ScriptedSurfaceDecoder& dec, Nv12Surface& s) {
    // Only the luma plane and its pitch are given, so the copy has to work out the chroma address
    // from the surface's 40 rows.
    uint8_t* planes[4] = {s.bytes.data(), nullptr, nullptr, nullptr};
    int pitches[4] = {Nv12Surface::kPitch, 0, 0, 0};
    return dec.copyToFrame(nullptr, OXVideoSize{Nv12Surface::kWidth, Nv12Surface::kHeight},
                           OXPixelFormatEx(OXPixelFormatEx::Format_NV12), Nv12Surface::kSurfaceRows, planes, pitches,
                           false);
}

TEST(HwSurfaceDecoder, CopyDropsTwoBlackPicturesInARowAndPassesTheThird) {
    constexpr uint8_t kBlack = 0;
    constexpr uint8_t kBright = 200;
    // Each pair is the luma value and whether a picture comes out. The third black one passes and
    // the count starts again, so the fourth is dropped. A bright one also resets it: the two
    // blacks after it are both dropped.
    const std::vector<std::pair<uint8_t, bool>> steps = {
        {kBlack, false}, {kBlack, false}, {kBlack, true},  {kBlack, false},
        {kBright, true}, {kBlack, false}, {kBlack, false}, {kBright, true},
    };
    H264Context ctx;
    ScriptedSurfaceDecoder dec(ctx.c);
    vrltest::LogCapture logs;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        Nv12Surface s(steps[i].first);
        EXPECT_EQ(copyNv12(dec, s) != nullptr, steps[i].second);
    }
    // One message for each dropped picture: steps 0, 1, 3, 5 and 6. The black picture that passes
    // at step 2 adds none.
    EXPECT_EQ(logs.count("black frame"), 5u);
}

TEST(HwSurfaceDecoder, CopyLaysThePlanesOutInTwoAlternatingBuffers) {
    H264Context ctx;
    ScriptedSurfaceDecoder dec(ctx.c);
    // Different values for every picture and plane show where a byte came from. All are bright
    // enough to pass the black-picture rule.
    Nv12Surface a(100, 60), b(150, 90), c(180, 30);
    const auto first = copyNv12(dec, a);
    const auto second = copyNv12(dec, b);
    ASSERT_TRUE(first && second);
    // The chroma was found below the whole surface, not below the picture.
    EXPECT_EQ(first->bytesPerLine(0), Nv12Surface::kPitch);
    EXPECT_EQ(first->bytesPerLine(1), Nv12Surface::kPitch);
    EXPECT_EQ(first->constBits(0)[0], 100);
    // Looking below the picture's 32 rows instead of the surface's 40 would find luma, 100, here.
    EXPECT_EQ(first->constBits(1)[0], 60);
    EXPECT_EQ(second->constBits(1)[0], 90);
    // 80 * 32 * 3 / 2 = 3840 bytes: the padded pitch is kept, the extra surface rows are not.
    EXPECT_EQ(first->getRawBufferSize(), static_cast<uint64_t>(Nv12Surface::kPitch * Nv12Surface::kHeight * 3 / 2));
    EXPECT_NE(first->getRawBuffer(), second->getRawBuffer());
    const auto third = copyNv12(dec, c);
    ASSERT_TRUE(third);
    // The third copy reuses the first one's memory although `first` is still held, so a picture's
    // contents last only until the second copy after it.
    EXPECT_EQ(third->getRawBuffer(), first->getRawBuffer());
    EXPECT_GT(third->getTs(), 0u);

    // Three planes with their chroma planes swapped.
    std::vector<uint8_t> y(Nv12Surface::kWidth * Nv12Surface::kHeight, 120), u(y.size() / 4, 10), v(y.size() / 4, 20);
    uint8_t* planes[4] = {y.data(), u.data(), v.data(), nullptr};
    int pitches[4] = {Nv12Surface::kWidth, Nv12Surface::kWidth / 2, Nv12Surface::kWidth / 2, 0};
    const auto swapped = dec.copyToFrame(nullptr, OXVideoSize{Nv12Surface::kWidth, Nv12Surface::kHeight},
                                         OXPixelFormatEx(OXPixelFormatEx::Format_YUV420P), Nv12Surface::kHeight, planes,
                                         pitches, true);
    ASSERT_TRUE(swapped);
    // The last argument of copyToFrame() exchanges the chroma planes: plane 1 now holds the 20
    // passed as the third plane.
    EXPECT_EQ(swapped->constBits(1)[0], 20);
    EXPECT_EQ(swapped->constBits(2)[0], 10);

    dec.setCopyMode(ffmpeg_hw_surface_decoder::kCopyModeNone);
    // The same surface gave a picture above, so the null comes from the copy mode alone.
    EXPECT_EQ(copyNv12(dec, a), nullptr);
}

TEST(HwSurfaceDecoder, DisplayAspectRatioEmptyFrameAndCodedSize) {
    struct Case {
        int width, height;
        AVRational frameSar, contextSar;
        float dar;
    };
    // 640x480 is 1.333; a 4:3 sample ratio makes it 1.778 and the context's 2:1 makes it 2.667.
    // {0, 1} is FFmpeg's "unknown" and changes nothing. A height of 0 gives 0 instead of a
    // division by zero.
    const Case cases[] = {
        {640, 480, {0, 1}, {0, 1}, 640.0f / 480.0f},
        {640, 480, {4, 3}, {0, 1}, 640.0f / 480.0f * 4 / 3},
        {640, 480, {1, 1}, {2, 1}, 640.0f / 480.0f * 2},  // the frame's 1:1 does not count
        {640, 0, {4, 3}, {2, 1}, 0.0f},
    };
    H264Context ctx;
    ScriptedSurfaceDecoder dec(ctx.c);
    AVFrame* frame = av_frame_alloc();
    for (const auto& c : cases) {
        frame->width = c.width;
        frame->height = c.height;
        frame->sample_aspect_ratio = c.frameSar;
        ctx.c->sample_aspect_ratio = c.contextSar;
        EXPECT_FLOAT_EQ(dec.getDAR(frame), c.dar) << c.width << "x" << c.height;
    }
    av_frame_free(&frame);

    vrltest::LogCapture logs;
    // The empty picture carries its size but no planes, so it counts as invalid, and making it
    // logs the pixel format message.
    const auto empty = dec.emptyFrame(OXVideoSize{320, 240});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->getImageSize().width, 320);
    EXPECT_EQ(empty->planeCount(), 0);
    EXPECT_FALSE(empty->isValid());
    EXPECT_TRUE(logs.contains("Invalid pixel format"));

    ctx.c->width = 640;
    ctx.c->height = 360;
    // The coded size is not set yet, so the plain width answers. Once it is set it wins, as the
    // 656 below shows.
    EXPECT_EQ(ffmpeg_hw_surface_decoder::codedWidth(ctx.c), 640);
    ctx.c->coded_width = 656;
    ctx.c->coded_height = 368;
    EXPECT_EQ(ffmpeg_hw_surface_decoder::codedWidth(ctx.c), 656);
    EXPECT_EQ(ffmpeg_hw_surface_decoder::codedHeight(ctx.c), 368);
    EXPECT_EQ(ffmpeg_hw_surface_decoder::create_hw_decoder_videotoolbox(ctx.c), nullptr);
}

}  // namespace
