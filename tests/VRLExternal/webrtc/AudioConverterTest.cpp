// The format converter between device and engine formats: rates, channel
// mappings, sample formats and the pull of input.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "VRLExternal/webrtc/hal/AudioConverter.h"

namespace {

using namespace vrl::hal;  // NOLINT

// One frame per packet, so packet and frame counts are the same number, which Source::pull and
// convert() rely on. Stereo gives 4 * 2 = 8 bytes for both.
StreamFormat floatFormat(double rate, uint32_t channels) {
    return {rate, kFormatLinearPCM, kFormatFlagIsFloat | kFormatFlagIsPacked, 4 * channels, 1, 4 * channels,
            channels, 32, 0};
}
// Interleaved like floatFormat(), with two bytes a sample: stereo takes 4 bytes a frame.
StreamFormat int16Format(double rate, uint32_t channels) {
    return {rate, kFormatLinearPCM, kFormatFlagIsSignedInteger | kFormatFlagIsPacked, 2 * channels, 1, 2 * channels,
            channels, 16, 0};
}

// Hands out frames of a generator, as many as asked, counting them.
struct Source {
    Source(uint32_t ch, std::function<float(uint64_t, uint32_t)> fn) : channels(ch), sample(std::move(fn)) {}
    uint32_t channels;
    // The frame number runs on across pulls, so a generator gives one continuous signal however
    // the converter splits its requests.
    std::function<float(uint64_t frame, uint32_t channel)> sample;
    uint64_t given = 0;
    // A member rather than a local, because the converter reads through the pointer after pull()
    // has returned. The next pull overwrites it.
    std::vector<float> buffer;
    // Any value but 0 makes every pull deliver no packets and return this status.
    Status failWith = 0;

    // Matches the converter's input callback; user is the Source that convert() passes along. The
    // packet count comes in as the request and is always met in full unless failWith is set.
    static Status pull(AudioConverter*, uint32_t* packets, BufferList* data, void* user) {
        auto* s = static_cast<Source*>(user);
        if (s->failWith != 0) {
            *packets = 0;
            return s->failWith;
        }
        s->buffer.resize(static_cast<size_t>(*packets) * s->channels);
        for (uint32_t f = 0; f < *packets; ++f)
            for (uint32_t c = 0; c < s->channels; ++c) s->buffer[f * s->channels + c] = s->sample(s->given + f, c);
        s->given += *packets;
        data->buffers[0].data = s->buffer.data();
        data->buffers[0].numberChannels = s->channels;
        data->buffers[0].dataByteSize = static_cast<uint32_t>(s->buffer.size() * sizeof(float));
        return 0;
    }
};

// Runs one conversion and returns the interleaved output. The frame count goes in as the capacity
// and comes back as the frames produced, so the size of the result shows how much was really
// converted.
std::vector<int16_t> convert(AudioConverter* c, Source& src, uint32_t frames, uint32_t outChannels,
                             Status* status = nullptr) {
    std::vector<int16_t> out(frames * outChannels);
    // The byte size is two per 16-bit sample: 4 stereo frames make 8 samples and 16 bytes.
    BufferList list{1, {{outChannels, static_cast<uint32_t>(out.size() * 2), out.data()}}};
    uint32_t n = frames;
    const Status st = AudioConverterFillComplexBuffer(c, &Source::pull, &src, &n, &list);
    if (status != nullptr) *status = st;
    // Cuts off what was not filled, so that a failed conversion does not look like silence.
    out.resize(n * outChannels);
    return out;
}

TEST(AudioConverterTest, RefusesFormatsItCannotConvert) {
    AudioConverter* c = nullptr;
    StreamFormat planar = floatFormat(48000, 2);
    // Each of the three formats departs from an accepted one in a single respect: the sample
    // layout, the sample width (two channels of 3 bytes make 6 a frame) or the codec.
    planar.formatFlags |= kFormatFlagIsNonInterleaved;
    StreamFormat wide = int16Format(48000, 2);
    wide.bitsPerChannel = 24;
    wide.bytesPerFrame = 6;
    StreamFormat compressed = floatFormat(48000, 2);
    compressed.formatID = FourCC("aac ");
    const StreamFormat engine = int16Format(48000, 1);
    for (const StreamFormat& f : {planar, wide, compressed}) {
        EXPECT_EQ(AudioConverterNew(&f, &engine, &c), kConverterFormatNotSupported);
    }
    // Equal input and output formats are accepted, and this is the one converter made here that
    // has to be disposed of.
    EXPECT_EQ(AudioConverterNew(&engine, &engine, &c), kNoError);
    AudioConverterDispose(c);
}

TEST(AudioConverterTest, ChannelMappings) {
    struct Case {
        uint32_t in, out;
        std::vector<float> frame;     // one input frame
        std::vector<int16_t> expect;  // one output frame
    };
    // Full scale is 32768, so 0.5 becomes 16384. The mean of 0.5 and 0.25 is 0.375, which gives
    // 12288; 2.0 would give 65536 and is held at 32767.
    const Case cases[] = {
        {2, 1, {0.5f, 0.25f}, {12288}},            // the mean of all inputs
        {1, 2, {0.5f}, {16384, 16384}},            // copied to every output
        {6, 2, {0.5f, -0.5f, 1, 1, 1, 1}, {16384, -16384}},  // the first channels
        {2, 6, {0.5f, -0.5f}, {16384, -16384, 0, 0, 0, 0}},  // the rest silent
        {1, 1, {2.0f}, {32767}},                   // clipped to the 16-bit range
        {1, 1, {-2.0f}, {-32768}},
    };
    for (const Case& c : cases) {
        const StreamFormat in = floatFormat(48000, c.in);
        const StreamFormat out = int16Format(48000, c.out);
        AudioConverter* conv = nullptr;
        ASSERT_EQ(AudioConverterNew(&in, &out, &conv), kNoError);
        // The frame number is ignored, so the input is constant, and equal rates on both sides
        // leave the channel mapping as the thing under test.
        Source src{c.in, [&](uint64_t, uint32_t ch) { return c.frame[ch]; }};
        const auto got = convert(conv, src, 4, c.out);
        // Fatal, as the loop below reads the first output frame.
        ASSERT_EQ(got.size(), 4u * c.out);
        for (uint32_t ch = 0; ch < c.out; ++ch) EXPECT_EQ(got[ch], c.expect[ch]) << c.in << "->" << c.out;
        AudioConverterDispose(conv);
    }
}

TEST(AudioConverterTest, RateConversionKeepsPitchAndPace) {
    constexpr double kTone = 1000.0;
    constexpr double kTwoPi = 6.283185307179586;
    const StreamFormat in = floatFormat(44100, 2);
    const StreamFormat out = int16Format(48000, 1);
    AudioConverter* c = nullptr;
    ASSERT_EQ(AudioConverterNew(&in, &out, &c), kNoError);
    // Both channels carry the same tone, so the mix down to mono keeps its amplitude.
    Source src{2, [&](uint64_t f, uint32_t) { return 0.5f * static_cast<float>(std::sin(kTwoPi * kTone * f / 44100)); }};

    std::vector<int16_t> all;
    constexpr int kBlocks = 100;  // one second
    for (int i = 0; i < kBlocks; ++i) {
        // 480 frames are 10 ms at 48 kHz. The converter is reused for all blocks, so a jump at a
        // block edge would show up in the crossings.
        const auto block = convert(c, src, 480, 1);
        ASSERT_EQ(block.size(), 480u);
        all.insert(all.end(), block.begin(), block.end());
    }
    // Input is pulled at the input rate: one second in for one second out.
    EXPECT_NEAR(static_cast<double>(src.given), 44100.0, 5.0);
    // Zero crossings of a 1 kHz tone over one second at 48 kHz.
    int crossings = 0;
    // Counts sign changes between neighbouring samples, with zero taken as positive. A sine
    // changes sign twice a period, so 1000 periods give 2000.
    for (size_t i = 1; i < all.size(); ++i) crossings += (all[i - 1] < 0) != (all[i] < 0);
    EXPECT_NEAR(crossings, 2000, 4);
    int16_t peak = 0;
    for (int16_t s : all) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(s)));
    // Amplitude 0.5 is 16384 in 16 bits. A period has 48 output samples, so some fall close to the
    // crest.
    EXPECT_NEAR(peak, 16384, 200);
    AudioConverterDispose(c);
}

TEST(AudioConverterTest, AnInputFailureStopsTheConversionWithItsStatus) {
    const StreamFormat in = floatFormat(48000, 1);
    const StreamFormat out = int16Format(48000, 1);
    AudioConverter* c = nullptr;
    ASSERT_EQ(AudioConverterNew(&in, &out, &c), kNoError);
    Source src{1, [](uint64_t, uint32_t) { return 0.0f; }};
    src.failWith = 1;
    // Starts at 0 so that the 1 expected below must come from the converter.
    Status st = 0;
    const auto got = convert(c, src, 480, 1, &st);
    EXPECT_EQ(st, 1);
    // convert() trims to the reported frame count, so an empty result means the converter reported
    // zero frames.
    EXPECT_TRUE(got.empty());
    AudioConverterDispose(c);
}

}  // namespace
