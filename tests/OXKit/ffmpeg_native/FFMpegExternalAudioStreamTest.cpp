#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "OXKit/ffmpeg_native/FFMpegExternalAudioStream.h"
#include "VRLKit/Audio/Device/OXExternalAudioStream.h"
#include "tests/VRLKit/Audio/support/AudioSignals.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace {

constexpr int kEngineRate = 48000;
constexpr double kPi = 3.14159265358979323846;

// `seconds` of a sine at `hz`, the same value on every channel, interleaved.
std::vector<int16_t> sine(int rate, int channels, double hz, double seconds, double amplitude = 12000.0) {
    const size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<int16_t> out(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * kPi * hz * i / rate)));
        for (int c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
    return out;
}

const uint8_t* bytesOf(const std::vector<int16_t>& v) { return reinterpret_cast<const uint8_t*>(v.data()); }

// Runs the converter over `in` in blocks of `blockFrames` and returns what it produced.
vrltest::Pcm convertInBlocks(const std::vector<int16_t>& in, int inRate, int inChannels, size_t blockFrames) {
    FFMpegExternalAudioStream s;
    s.make_sure_buffer_size(kEngineRate * 2);
    s.init_resample(kEngineRate, 1, inRate, inChannels);
    EXPECT_TRUE(s.resample_inited());
    vrltest::Pcm out;
    const size_t step = blockFrames * static_cast<size_t>(inChannels);
    for (size_t at = 0; at < in.size(); at += step) {
        const size_t n = std::min(step, in.size() - at);
        const int got = s.resample(s.bufferSize(), bytesOf(in) + at * 2, n * 2);
        EXPECT_GE(got, 0);
        const auto* p = reinterpret_cast<const int16_t*>(s.getBufferPtr());
        out.insert(out.end(), p, p + got / 2);
    }
    return out;
}

struct RateCase {
    int inRate;
    int inChannels;
};

class ResamplerAgainstSox : public testing::TestWithParam<RateCase> {};

// An independent resampler is the reference: after aligning the two
// outputs, what differs is the kit's conversion error.
TEST_P(ResamplerAgainstSox, MatchesTheReferenceAboveSixtyDb) {
    const RateCase c = GetParam();
    vrltest::TestDataDir dir;
    const auto in = sine(c.inRate, c.inChannels, 1000.0, 2.0);
    ASSERT_TRUE(vrltest::writeFile(dir.file("in.raw"),
                                   std::string(reinterpret_cast<const char*>(in.data()), in.size() * 2)));
    ASSERT_EQ(vrltest::runCommand({"sox", "-t", "raw", "-r", std::to_string(c.inRate), "-e", "signed", "-b", "16",
                                   "-c", std::to_string(c.inChannels), dir.file("in.raw"), "-t", "raw", "-r",
                                   std::to_string(kEngineRate), "-e", "signed", "-b", "16", "-c", "1",
                                   dir.file("ref.raw"), "rate", "-v"}),
              0);
    const vrltest::Pcm ref = vrltest::readRaw(dir.file("ref.raw"));
    const vrltest::Pcm kit = convertInBlocks(in, c.inRate, c.inChannels, static_cast<size_t>(c.inRate / 100));
    ASSERT_GT(kit.size(), static_cast<size_t>(kEngineRate));
    // Leave out the first and last 100 ms where the filters start and end.
    const size_t begin = kEngineRate / 10;
    const size_t end = std::min(ref.size(), kit.size()) - kEngineRate / 10;
    double corrKitLate = 0;
    double corrRefLate = 0;
    const size_t lagKit = vrltest::bestLag(ref, kit, 64, begin, end, &corrKitLate);
    const size_t lagRef = vrltest::bestLag(kit, ref, 64, begin, end, &corrRefLate);
    const double snr = corrKitLate >= corrRefLate ? vrltest::snrDb(ref, kit, lagKit, begin, end)
                                                  : vrltest::snrDb(kit, ref, lagRef, begin, end);
    EXPECT_GT(snr, 60.0) << "lags " << lagKit << "/" << lagRef;
    RecordProperty("snr_db", std::to_string(snr));
    // The level survives the channel fold-down.
    EXPECT_NEAR(vrltest::energyDb(kit, begin, end), vrltest::energyDb(ref, begin, end), 0.1);
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerAgainstSox,
                         testing::Values(RateCase{44100, 2}, RateCase{16000, 1}, RateCase{48000, 2}),
                         [](const testing::TestParamInfo<RateCase>& p) {
                             return std::to_string(p.param.inRate) + "x" + std::to_string(p.param.inChannels);
                         });

// The converter carries its state across blocks: any block size, even odd
// ones that leave samples in the delay line, gives the same samples as one
// whole block, so no block boundary can click.
TEST(FFMpegExternalAudioStream, BlockBoundariesLeaveNoTrace) {
    const auto in = sine(44100, 2, 997.0, 1.0);
    const vrltest::Pcm whole = convertInBlocks(in, 44100, 2, in.size());
    for (size_t block : {441u, 1u, 37u, 1024u}) {
        const vrltest::Pcm pieces = convertInBlocks(in, 44100, 2, block);
        ASSERT_GE(pieces.size() + 2, whole.size()) << block;
        const size_t n = std::min(pieces.size(), whole.size());
        size_t diffs = 0;
        for (size_t i = 0; i < n; ++i) diffs += pieces[i] != whole[i];
        EXPECT_EQ(diffs, 0u) << "block of " << block << " frames";
    }
}

// A caller that offers less room than the block needs gets at most that
// room; the rest waits in the converter instead of overrunning the buffer.
TEST(FFMpegExternalAudioStream, NeverWritesPastTheRoomOffered) {
    FFMpegExternalAudioStream s;
    s.make_sure_buffer_size(4000);
    s.init_resample(kEngineRate, 1, 16000, 1);
    const auto in = sine(16000, 1, 500.0, 0.1);  // 1600 samples -> 4800 out
    EXPECT_EQ(s.resample(1000, bytesOf(in), in.size() * 2), 1000);
    // The room offered beyond the buffer does not count either.
    EXPECT_LE(s.resample(1 << 20, bytesOf(in), in.size() * 2), 4000);
}

TEST(FFMpegExternalAudioStream, LifecycleAndOddInput) {
    vrltest::LogCapture log;
    FFMpegExternalAudioStream s;
    // Nothing converts before set-up; clean then only closes.
    EXPECT_EQ(s.resample(100, nullptr, 0), 0);
    s.clean();
    EXPECT_FALSE(s.resample_inited());
    EXPECT_TRUE(s.setVolume(0.25f));

    s.make_sure_buffer_size(9600);
    s.init_resample(kEngineRate, 1, kEngineRate, 1);
    ASSERT_TRUE(s.resample_inited());
    EXPECT_TRUE(log.contains("init_resample_ok::1, 1, 48000, 48000."));
    // 3 bytes of mono are one sample; the odd byte is ignored.
    const int16_t one[2] = {1000, 0};
    EXPECT_LE(s.resample(9600, reinterpret_cast<const uint8_t*>(one), 3), 2);
    // An empty block converts nothing and fails nothing.
    EXPECT_GE(s.resample(9600, reinterpret_cast<const uint8_t*>(one), 0), 0);
    // A null block that claims bytes is refused.
    EXPECT_EQ(s.resample(9600, nullptr, 64), -1);
    // A smaller request keeps the larger buffer.
    s.make_sure_buffer_size(10);
    EXPECT_EQ(s.bufferSize(), 9600u);
    s.clean();
    EXPECT_TRUE(s.resample_inited());

    s.close();
    EXPECT_FALSE(s.isValid());
    EXPECT_EQ(s.resample(9600, reinterpret_cast<const uint8_t*>(one), 4), 0);
    s.close();  // a second close does nothing
    EXPECT_FALSE(s.isValid());
}

struct BadSetup {
    int outRate, outChannels, inRate, inChannels;
};

TEST(FFMpegExternalAudioStream, RefusesRatesAndChannelCountsOutOfRange) {
    const BadSetup cases[] = {
        {48000, 1, 0, 1},  {48000, 1, -44100, 2}, {48000, 1, 10000000, 1}, {0, 1, 44100, 1},
        {48000, 1, 44100, 0}, {48000, 1, 44100, 9}, {48000, 0, 44100, 2},   {48000, 1, 44100, -2},
    };
    for (const BadSetup& b : cases) {
        FFMpegExternalAudioStream s;
        s.make_sure_buffer_size(9600);
        s.init_resample(b.outRate, b.outChannels, b.inRate, b.inChannels);
        EXPECT_FALSE(s.resample_inited()) << b.outRate << " " << b.outChannels << " " << b.inRate << " "
                                          << b.inChannels;
        const int16_t pcm[4] = {1, 2, 3, 4};
        EXPECT_EQ(s.resample(9600, reinterpret_cast<const uint8_t*>(pcm), sizeof(pcm)), 0);
    }
}

// Through the engine's stream: an application that feeds faster than real
// time is refused once the ring is full, and memory stays where it was.
TEST(FFMpegExternalAudioStream, FeedingFasterThanRealTimeStaysBounded) {
    OXExternalAudioStream stream(kEngineRate, 44100, 2, FFMpegExternalAudioStreamImplFactory);
    ASSERT_TRUE(stream.isValid());
    const auto block = sine(44100, 2, 440.0, 0.1);
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 300; ++i) {  // 30 s of input, no reads
        if (stream.append(bytesOf(block), block.size() * 2)) {
            ++accepted;
        } else {
            ++refused;
        }
        ASSERT_LE(stream.bufferedBytesForTesting(), stream.ringCapacity());
    }
    EXPECT_GT(accepted, 90);  // about 10 s fit
    EXPECT_LT(accepted, 101);
    EXPECT_GT(refused, 0);
    // Reading makes room again.
    std::vector<char> out(kEngineRate / 5);
    ASSERT_TRUE(stream.getData(out.data(), out.size()));
    EXPECT_TRUE(stream.append(bytesOf(block), block.size() * 2));
}

}  // namespace
