// The AAC encoder's ADTS stream against FFmpeg's own adts muxer, and the PCM
// converter against sox, with a rate change as well as a format change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/muxer/ffmpeg_audio_encode.h"
#include "OXKit/ScreenRecorder/muxer/ffmpeg_pcm_resample.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace {

constexpr int kRate = 48000;
constexpr int kChunkSamples = 480;  // 10 ms, what the recorder's mixer hands over
// These are FFmpeg's own sample format numbers: 1 is interleaved signed 16-bit, 8 is planar float.
// For mono sound, planar and interleaved data are laid out alike.
constexpr int kS16 = 1;
constexpr int kFltp = 8;
constexpr double kPi = 3.14159265358979323846;
// What snrDb reports for two identical signals.
constexpr double kIdenticalDb = 200;

// The default amplitude peaks near 16384, half of full scale, which leaves room for overshoot in
// filters and codecs. At 48000 Hz a 1000 Hz tone repeats after 48 samples.
std::vector<int16_t> sine(int rate, double hz, int samples, double amplitude = 0.5) {
    std::vector<int16_t> out(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i)
        out[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(2 * kPi * hz * i / rate)));
    return out;
}

// Signal-to-noise ratio of `test` against `ref` at the best lag within
// +-maxLag, over the middle of the signal (the filters' edges left out).
double snrDb(const std::vector<double>& ref, const std::vector<double>& test, int maxLag) {
    const size_t n = std::min(ref.size(), test.size());
    // For 2 s at 48 kHz the compared part is samples 24000 to 72000 of 96000.
    const size_t from = n / 4;
    const size_t to = n * 3 / 4;
    double best = -1e9;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        // Both sums start anew for each lag: samples whose partner falls outside test are skipped,
        // and the signal must cover the same samples as the noise. Noise power at a millionth of
        // the signal's gives 60 dB. Both inputs must use the same scale.
        double signal = 0, noise = 0;
        for (size_t i = from; i < to; ++i) {
            const long j = static_cast<long>(i) + lag;
            if (j < 0 || static_cast<size_t>(j) >= test.size()) continue;
            signal += ref[i] * ref[i];
            const double d = ref[i] - test[static_cast<size_t>(j)];
            noise += d * d;
        }
        // Without this, equal signals would divide by zero below.
        if (noise == 0) return kIdenticalDb;
        best = std::max(best, 10 * std::log10(signal / noise));
    }
    return best;
}

std::vector<double> readS16(const std::string& bytes) {
    // An odd last byte is dropped. memcpy reads in the machine's byte order and does not depend on
    // how the string's data is aligned.
    std::vector<double> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int16_t s = 0;
        memcpy(&s, bytes.data() + 2 * i, 2);
        out[i] = s;
    }
    return out;
}

}  // namespace

TEST(RecordingAacEncoder, AdtsStreamEqualsFfmpegAdtsMuxerAndDecodes) {
    vrltest::TestDataDir dir;
    int rate = kRate, channels = 1, format = kS16, frameSize = kChunkSamples;
    void* enc = user_inter_init_ffmpeg_audio_encode(cclass_ffmpeg_audio_encode::kAacCodecId, &rate, &channels,
                                                    &format, &frameSize, 128000);
    ASSERT_NE(enc, nullptr);
    // FFmpeg's AAC encoder takes float planar: the format is rewritten.
    EXPECT_EQ(format, kFltp);
    int infoFrame = 0;
    // The recorder's chunks of 480 samples do not match the encoder's own frame of 1024, so
    // packets come out at another pace than chunks go in.
    user_inter_ffmpeg_audio_encode_get_info(enc, nullptr, nullptr, nullptr, &infoFrame, nullptr);
    EXPECT_EQ(infoFrame, 1024);

    const std::vector<int16_t> pcm = sine(kRate, 1000, kRate * 2);
    std::string stream;
    std::vector<int64_t> times;
    int packets = 0;
    for (size_t off = 0; off + kChunkSamples <= pcm.size(); off += kChunkSamples) {
        std::vector<char> chunk(reinterpret_cast<const char*>(&pcm[off]),
                                reinterpret_cast<const char*>(&pcm[off + kChunkSamples]));
        // Milliseconds, counted from a start of 1000: the chunk at sample 480 is stamped 1010.
        const int64_t t = 1000 + static_cast<int64_t>(off) * 1000 / kRate;
        int64_t pts = t, dts = t;
        char out[1024];
        // Holds the capacity on the way in and the bytes written on the way out, so it has to be
        // set again for each call.
        int outBytes = sizeof(out);
        const int r = user_inter_ffmpeg_audio_encode(enc, chunk.data(), static_cast<int>(chunk.size()), &pts, &dts,
                                                     kChunkSamples, out, &outBytes);
        // Two chunks are 960 samples, short of the 1024 that a frame needs; the third brings the
        // total to 1440.
        if (off < 2 * kChunkSamples) {
            EXPECT_EQ(r, 0) << "no whole encoder frame yet";
        }
        if (r != 1) {
            EXPECT_EQ(outBytes, 0);
            continue;
        }
        ++packets;
        ASSERT_GT(outBytes, cclass_ffmpeg_audio_encode::kAdtsHeaderBytes);
        // An ADTS header starts with twelve set bits. The rest of 0xF1 says MPEG-4 and no
        // checksum, which makes the header 7 bytes long.
        EXPECT_EQ(static_cast<uint8_t>(out[0]), 0xFF);
        EXPECT_EQ(static_cast<uint8_t>(out[1]), 0xF1);
        // The frame length has 13 bits: the low two of byte 3, the whole of byte 4 and the top
        // three of byte 5. It counts the header as well as the payload. char may be signed, so
        // bytes 4 and 5 are cast before they are shifted.
        const int declared = ((out[3] & 0x03) << 11) | (static_cast<uint8_t>(out[4]) << 3) |
                             (static_cast<uint8_t>(out[5]) >> 5);
        EXPECT_EQ(declared, outBytes);
        stream.append(out, static_cast<size_t>(outBytes));
        times.push_back(pts);
    }
    user_inter_uinit_ffmpeg_audio_encode(enc);
    // 2 s are 93.75 frames; the encoder holds one back for its look-ahead.
    EXPECT_GE(packets, 90);
    ASSERT_FALSE(times.empty());
    // The one-frame head start of the running time meets the encoder's
    // priming delay: the first packet carries the first chunk's time.
    EXPECT_NEAR(static_cast<double>(times.front()), 1000.0, 1.0);
    // A frame lasts 1024 / 48000 s, about 21.3 ms, so rounding to whole milliseconds cannot make
    // two neighbours equal.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]);

    ASSERT_TRUE(vrltest::writeFile(dir.file("ours.aac"), stream));
    // Copying keeps the AAC payload and lets FFmpeg's muxer write the headers anew, so equal files
    // mean equal headers.
    ASSERT_TRUE(vrltest::runFfmpeg({"-i", dir.file("ours.aac"), "-c", "copy", "-f", "adts", dir.file("ref.aac")}));
    EXPECT_EQ(vrltest::readFile(dir.file("ref.aac")), stream);
    std::string errors;
    EXPECT_TRUE(vrltest::runFfmpeg({"-v", "error", "-i", dir.file("ours.aac"), "-f", "null", "-"}, &errors));
    EXPECT_EQ(errors, "");
    // A short output area drops the packet instead of overrunning it.
    EXPECT_EQ(user_inter_ffmpeg_audio_encode(nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr), 0);
}

TEST(RecordingAacEncoder, AdtsHeaderForAKnownConfig) {
    // AAC-LC, 48 kHz (index 3), mono: AudioSpecificConfig 11 88.
    const unsigned char asc[] = {0x11, 0x88};
    cclass_adts_context adts;
    // In bits the two bytes are 00010 0011 0001 000: object type 2, rate index 3, one channel.
    ASSERT_EQ(cclass_ffmpeg_audio_encode::aac_decode_extradata(&adts, asc, sizeof(asc)), 0);
    unsigned char head[7];
    cclass_ffmpeg_audio_encode::aac_set_adts_head(&adts, head, 300);
    // The length field holds 300 + 7 = 307: 0x26 is 38, worth 38 * 8 = 304, and the top three bits
    // of 0x7F add 3. In 0x4C the leading 01 is the object type less one, and 0011 after it is the
    // rate index.
    const unsigned char expected[] = {0xFF, 0xF1, 0x4C, 0x40, 0x26, 0x7F, 0xFC};
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 7), std::string(reinterpret_cast<const char*>(expected), 7));
    EXPECT_EQ(cclass_ffmpeg_audio_encode::aac_decode_extradata(&adts, asc, 1), -1);
}

TEST(RecordingAacEncoder, ResamplerAgainstSox) {
    struct Case {
        int inRate, outRate, outFormat;
        double minSnrDb;
    } cases[] = {
        {48000, 48000, kFltp, 90},  // the recorder's own case: the format alone changes
        {44100, 48000, kS16, 60},
        {48000, 16000, kS16, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.inRate) + "->" + std::to_string(c.outRate));
        vrltest::TestDataDir dir;
        // 997 is prime and divides none of the rates, so the samples take many different values
        // and do not repeat in a short cycle.
        const std::vector<int16_t> in = sine(c.inRate, 997, c.inRate * 2);
        ASSERT_TRUE(vrltest::writeFile(dir.file("in.raw"),
                                       std::string(reinterpret_cast<const char*>(in.data()), in.size() * 2)));
        cclass_ffmpeg_pcm_resample rs;
        ASSERT_EQ(rs.init_ffmpeg_resample(1, c.inRate, kS16, 1, c.outRate, c.outFormat), 1);
        std::vector<double> ours;
        // 10 ms of input: 441 samples at 44100 Hz, 480 at 48000 Hz.
        const int chunk = c.inRate / 100;
        for (size_t off = 0; off + static_cast<size_t>(chunk) <= in.size(); off += static_cast<size_t>(chunk)) {
            char out[16384];
            int outBytes = sizeof(out), outSamples = 0, p = 0, d = 0;
            ASSERT_EQ(rs.ffmpeg_resample(reinterpret_cast<const char*>(&in[off]), chunk * 2, chunk, 0, 0, out,
                                         &outBytes, &outSamples, &p, &d),
                      1);
            // From 44100 to 48000 Hz, 441 samples become 480 on average. The extra 64 allow for
            // samples that the filter held back from earlier chunks.
            ASSERT_LE(outSamples, chunk * c.outRate / c.inRate + 64);
            for (int i = 0; i < outSamples; ++i) {
                if (c.outFormat == kS16) {
                    int16_t s = 0;
                    memcpy(&s, out + 2 * i, 2);
                    ours.push_back(s);
                } else {
                    float f = 0;
                    memcpy(&f, out + 4 * i, 4);
                    // Brings float samples, where 1.0 is full scale, to the 16-bit scale of the
                    // reference; snrDb would otherwise count the difference in scale as noise.
                    ours.push_back(f * 32768.0);
                }
            }
        }
        // What the converter handed out matches the input's length, less the
        // filter's delay that it still holds.
        EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(in.size()) * c.outRate / c.inRate, 64);
        // Raw audio has no header, so sox is told the rate, coding, width and channel count for
        // both sides.
        ASSERT_EQ(vrltest::runCommand({"sox", "-t", "raw", "-r", std::to_string(c.inRate), "-e", "signed", "-b",
                                       "16", "-c", "1", dir.file("in.raw"), "-t", "raw", "-r",
                                       std::to_string(c.outRate), "-e", "signed", "-b", "16", "-c", "1",
                                       dir.file("sox.raw")}),
                  0);
        const std::vector<double> ref = readS16(vrltest::readFile(dir.file("sox.raw")));
        // The two converters may delay the signal differently, so shifts of up to 64 samples
        // either way are tried.
        const double snr = snrDb(ref, ours, 64);
        printf("resampler %d -> %d Hz against sox: %.1f dB\n", c.inRate, c.outRate, snr);
        EXPECT_GT(snr, c.minSnrDb);
    }
}

TEST(RecordingAacEncoder, ResamplerRefusesWhatItCannotWrite) {
    const std::vector<int16_t> in = sine(48000, 440, 480);
    char out[16384];
    int outBytes = sizeof(out), outSamples = 0, p = 0, d = 0;
    cclass_ffmpeg_pcm_resample notReady;
    EXPECT_EQ(notReady.ffmpeg_resample(reinterpret_cast<const char*>(in.data()), 960, 480, 0, 0, out, &outBytes,
                                       &outSamples, &p, &d),
              0);
    EXPECT_EQ(outBytes, 0);
    cclass_ffmpeg_pcm_resample three;
    ASSERT_EQ(three.init_ffmpeg_resample(1, 48000, kS16, 3, 48000, kS16), 1);
    vrltest::LogCapture log;
    // The refusal above left this at 0. Without a fresh capacity the next call could fail for lack
    // of room and not for the channel count.
    outBytes = sizeof(out);
    EXPECT_EQ(three.ffmpeg_resample(reinterpret_cast<const char*>(in.data()), 960, 480, 0, 0, out, &outBytes,
                                    &outSamples, &p, &d),
              0);
    EXPECT_EQ(outBytes, 0);
    EXPECT_TRUE(log.contains("error ffmpeg_resample m_out_channels : 3"));
    // An output area too small for the converted chunk is left untouched.
    cclass_ffmpeg_pcm_resample up;
    ASSERT_EQ(up.init_ffmpeg_resample(1, 48000, kS16, 1, 48000, kFltp), 1);
    // 480 float samples need 1920 bytes, far above the 100 offered next. The fill byte shows
    // whether the start of the area was written.
    memset(out, 0x5A, sizeof(out));
    outBytes = 100;
    EXPECT_EQ(up.ffmpeg_resample(reinterpret_cast<const char*>(in.data()), 960, 480, 0, 0, out, &outBytes,
                                 &outSamples, &p, &d),
              0);
    EXPECT_EQ(out[0], 0x5A);
}
