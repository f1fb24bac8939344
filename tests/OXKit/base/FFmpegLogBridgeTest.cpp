/*
 * Drives the FFmpeg log callback in two ways: directly, through a variadic wrapper and hand-made
 * contexts, and through a real H.264 decoder fed with garbage. The captured kit log shows what is
 * forwarded, while the last-error getters show what is remembered, and the two can differ. The
 * remembered module, text and prefixes carry over from one log call to the next, so the order of
 * the calls in the first test matters.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "OXKit/base/FFmpegLogBridge.h"
#include "tests/support/LogCapture.h"

namespace {

// A context of our own with FFmpeg's logging layout: the class pointer
// first, the parent context where the class says.
struct FakeContext {
    const AVClass* cls;
    void* parent;
};

// ffmpeg_log_handle takes a va_list, as an FFmpeg log callback does, so this turns an ordinary
// argument list into one.
void log(void* ctx, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ffmpeg_log_handle(ctx, level, fmt, ap);
    va_end(ap);
}

// The memset leaves the remaining callbacks and offsets null or zero. A parentOffset of 0 means
// the class has no parent; otherwise it is the byte distance from the start of the context to its
// parent pointer.
AVClass makeClass(const char* name, int parentOffset) {
    AVClass c;
    std::memset(&c, 0, sizeof(c));
    c.class_name = name;
    c.item_name = av_default_item_name;
    c.version = LIBAVUTIL_VERSION_INT;
    c.parent_log_context_offset = parentOffset;
    return c;
}

TEST(FFmpegLogBridge, FiltersAndPrefixes) {
    static AVClass mjpeg = makeClass("mjpeg", 0);
    static AVClass mjpegx = makeClass("mjpegx", 0);
    static AVClass parentCls = makeClass("demuxer", 0);
    static AVClass childCls = makeClass("child", static_cast<int>(offsetof(FakeContext, parent)));
    FakeContext parent{&parentCls, nullptr};
    FakeContext child{&childCls, &parent};
    FakeContext mj{&mjpeg, nullptr};
    FakeContext mjx{&mjpegx, nullptr};

    vrltest::LogCapture logs;
    // Before any line: nothing recorded.
    EXPECT_STREQ(get_ffmpeg_last_error_module(), "");

    log(&child, AV_LOG_WARNING, "only a warning %d", 1);
    log(&child, AV_LOG_INFO, "info");
    // FFmpeg's levels grow as severity falls: warning is 24 and info 32, both beyond error at 16,
    // so neither line is logged or recorded.
    EXPECT_EQ(logs.records().size(), 0u);
    EXPECT_STREQ(get_ffmpeg_last_error_string(), "");

    log(&child, AV_LOG_ERROR, "broken %d", 7);
    char expected[256];
    // The parent's prefix comes before the context's own, followed by the level number, 16 for
    // AV_LOG_ERROR.
    std::snprintf(expected, sizeof(expected), "[demuxer @ %p] [child @ %p] [16] broken 7", static_cast<void*>(&parent),
                  static_cast<void*>(&child));
    EXPECT_TRUE(logs.contains(expected)) << expected;
    EXPECT_STREQ(get_ffmpeg_last_error_module(), "child");
    EXPECT_STREQ(get_ffmpeg_last_error_string(), "broken 7");

    // The ignored module changes nothing; a longer name passes.
    logs.clear();
    log(&mj, AV_LOG_ERROR, "mjpeg noise");
    EXPECT_EQ(logs.count("mjpeg noise"), 0u);
    EXPECT_STREQ(get_ffmpeg_last_error_string(), "broken 7");
    log(&mjx, AV_LOG_ERROR, "mjpegx line");
    EXPECT_EQ(logs.count("mjpegx line"), 1u);

    // Ignored text: not logged, but kept for the reader.
    log(&child, AV_LOG_ERROR, "bad APP fields here");
    EXPECT_EQ(logs.count("APP fields"), 0u);
    EXPECT_STREQ(get_ffmpeg_last_error_string(), "bad APP fields here");

    // Without a context the last prefixes are used.
    log(nullptr, AV_LOG_FATAL, "no context");
    // AV_LOG_FATAL is 8. The two prefixes are left over from the preceding call with child.
    std::snprintf(expected, sizeof(expected), "[demuxer @ %p] [child @ %p] [8] no context", static_cast<void*>(&parent),
                  static_cast<void*>(&child));
    EXPECT_TRUE(logs.contains(expected)) << expected;

    // While ignored, nothing is logged or recorded.
    logs.clear();
    // The flag is global, so it is cleared straight after the call; left set, it would silence
    // later tests too.
    g_ox_ignore_ff_log.store(true);
    log(&child, AV_LOG_ERROR, "silenced");
    g_ox_ignore_ff_log.store(false);
    EXPECT_EQ(logs.records().size(), 0u);
    EXPECT_STREQ(get_ffmpeg_last_error_string(), "no context");
}

TEST(FFmpegLogBridge, GarbageToTheH264DecoderBecomesKitLogLines) {
    set_ffmpeg_log_handle();
    vrltest::LogCapture logs;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    ASSERT_EQ(avcodec_open2(c, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    // av_new_packet also allocates the zeroed padding that decoders may read beyond the 32 bytes.
    ASSERT_EQ(av_new_packet(pkt, 32), 0);
    const uint8_t garbage[32] = {0, 0, 0, 1, 0x41, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                 0, 0, 0, 1, 0x67, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    std::memcpy(pkt->data, garbage, sizeof(garbage));
    // The result is not checked, since only the log lines produced on the way count here.
    avcodec_send_packet(c, pkt);
    av_packet_free(&pkt);
    avcodec_free_context(&c);
    // The callback is global to libavutil, so the default goes back before other tests use FFmpeg.
    av_log_set_callback(av_log_default_callback);
    char prefix[64];
    // The address changes from run to run, so the search matches the text before it and the level
    // after it.
    std::snprintf(prefix, sizeof(prefix), "[h264 @ 0x");
    bool found = false;
    for (const auto& r : logs.records()) {
        if (r.text.find(prefix) != std::string::npos && r.text.find("] [16] ") != std::string::npos) {
            found = true;
            EXPECT_EQ(r.priority, 4);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_STREQ(get_ffmpeg_last_error_module(), "h264");
}

}  // namespace
