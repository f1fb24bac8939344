// Bench-only switch between x264's two kinds of threading, for measuring the
// kit's own encoder both ways: with VRL_BENCH_X264_THREADS=slice, every
// libx264 encoder this executable opens splits each frame between its threads
// (slice threads, no frames held per thread) in place of encoding several
// frames at once (frame threads, the kit's setting). The executable is linked
// with --wrap=avcodec_open2, so the kit's call of avcodec_open2 lands here;
// nothing of the kit changes and no other program sees the switch.
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

extern "C" int __real_avcodec_open2(AVCodecContext* c, const AVCodec* codec, AVDictionary** options);

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the linker's --wrap asks for.
extern "C" int __wrap_avcodec_open2(AVCodecContext* c, const AVCodec* codec, AVDictionary** options) {
    const char* mode = std::getenv("VRL_BENCH_X264_THREADS");
    if (c && codec && mode && std::strcmp(mode, "slice") == 0 && av_codec_is_encoder(codec) &&
        std::strcmp(codec->name, "libx264") == 0) {
        c->thread_type = FF_THREAD_SLICE;
    }
    return __real_avcodec_open2(c, codec, options);
}
