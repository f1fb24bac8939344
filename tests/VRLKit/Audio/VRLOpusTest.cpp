/*
 * Exercises the Opus wrapper against real libopus state and the external audio tools. Each test
 * makes its own wrapper, which builds its codec only on first use, so the tests encode once before
 * they query the encoder. Settings are read back through libopus itself, to show that they reached
 * the codec and not just the wrapper's fields. Two tests run generated speech through the codec:
 * one hands the packets to command-line Ogg tools, the other drops packets and compares the
 * recovered audio with a loss-free decode. Speech goes through espeak-ng and sox, so those
 * programs must be installed.
 */
#include <gtest/gtest.h>

#include <opus.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/VRLKit/Audio/OggOpusWriter.h"
#include "VRLKit/Audio/VRLOpus.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrame20 = 960;

int ctlGet(OpusEncoder* enc, int request) {
    // A sentinel that no expectation in these tests uses, so a request that writes nothing cannot
    // pass for a real setting.
    opus_int32 v = -12345;
    EXPECT_EQ(opus_encoder_ctl(enc, request, &v), OPUS_OK);
    return v;
}

// A few seconds of synthetic speech from espeak-ng, at 48 kHz mono 16-bit.
std::vector<int16_t> speech(const vrltest::TestDataDir& dir) {
    std::string out;
    const std::string text =
        "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore, "
        "and the shells she sells are surely sea shells.";
    // The tools' output is captured and printed on failure. These are EXPECT checks because the
    // ASSERT macros can only be used in functions that return void.
    EXPECT_EQ(vrltest::runCommand({"espeak-ng", "-w", dir.file("speech.wav"), text}, &out), 0) << out;
    EXPECT_EQ(vrltest::runCommand({"sox", dir.file("speech.wav"), "-r", "48000", "-c", "1", "-b", "16", "-e",
                                   "signed-integer", dir.file("speech.raw")},
                                  &out),
              0)
        << out;
    const std::string raw = vrltest::readFile(dir.file("speech.raw"));
    // Two bytes make one sample, so an odd trailing byte would be left out of the copy below.
    std::vector<int16_t> pcm(raw.size() / 2);
    std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    return pcm;
}

TEST(VRLOpus, SettingsReachTheEncoder) {
    auto opus = VRLOpus::initWithSampleRate(kRate, 20);
    ASSERT_TRUE(opus);
    // Creating the wrapper allocates no encoder. The first encode does, so the state pointer must
    // be fetched after it.
    EXPECT_EQ(opus->encoderStateForTesting(), nullptr);
    std::vector<int16_t> pcm(kFrame20, 0);
    // The output has one byte per input sample. At 79200 bit/s a 20 ms packet averages 198 bytes,
    // well below the 960 available.
    std::vector<char> out(kFrame20);
    ASSERT_GE(opus->encode(pcm.data(), out.data(), kFrame20), 0);
    OpusEncoder* enc = opus->encoderStateForTesting();
    ASSERT_NE(enc, nullptr);
    // This is the default quality of 3 at 48 kHz: 36000 + 14400 * 3 = 79200.
    EXPECT_EQ(ctlGet(enc, OPUS_GET_BITRATE_REQUEST), 79200);
    EXPECT_EQ(ctlGet(enc, OPUS_GET_PACKET_LOSS_PERC_REQUEST), 10);
    EXPECT_EQ(ctlGet(enc, OPUS_GET_VBR_REQUEST), 1);
    EXPECT_EQ(ctlGet(enc, OPUS_GET_DTX_REQUEST), 1);
    EXPECT_EQ(ctlGet(enc, OPUS_GET_COMPLEXITY_REQUEST), 1);
    EXPECT_EQ(ctlGet(enc, OPUS_GET_SIGNAL_REQUEST), OPUS_AUTO);
    EXPECT_EQ(ctlGet(enc, OPUS_GET_INBAND_FEC_REQUEST), 1);
    EXPECT_EQ(ctlGet(enc, OPUS_GET_MAX_BANDWIDTH_REQUEST), OPUS_BANDWIDTH_FULLBAND);
    EXPECT_EQ(ctlGet(enc, OPUS_GET_APPLICATION_REQUEST), OPUS_APPLICATION_VOIP);
    EXPECT_EQ(opus->decoderStateForTesting(), nullptr);  // encoding makes no decoder

    // The voice flag is changed before the first encode, so the encoder is created with the audio
    // application from the start.
    auto music = VRLOpus::initWithSampleRate(kRate, 20);
    music->setVoice(false);
    ASSERT_GE(music->encode(pcm.data(), out.data(), kFrame20), 0);
    EXPECT_EQ(ctlGet(music->encoderStateForTesting(), OPUS_GET_APPLICATION_REQUEST), OPUS_APPLICATION_AUDIO);
}

TEST(VRLOpus, QualityStepsSetTheBitrate) {
    for (const int rate : {48000, 16000}) {
        for (int q = 0; q <= VRLOpus::kMaxQuality; ++q) {
            // A new wrapper for each step means the bitrate is read from an encoder created with
            // that quality, not from one that was adjusted later.
            auto opus = VRLOpus::initWithSampleRate(rate, 20);
            opus->setQuality(q);
            // One fiftieth of a second is a 20 ms frame: 960 samples at 48 kHz and 320 at 16 kHz.
            const int frame = rate / 50;
            std::vector<int16_t> pcm(frame, 0);
            std::vector<char> out(frame);
            ASSERT_GE(opus->encode(pcm.data(), out.data(), frame), 0);
            // The range is 36000 to 180000 at 48 kHz and 12000 to 60000 at 16 kHz, so the bitrate
            // scales with the sample rate.
            const int expected = rate == 48000 ? 36000 + 14400 * q : 12000 + 4800 * q;
            EXPECT_EQ(ctlGet(opus->encoderStateForTesting(), OPUS_GET_BITRATE_REQUEST), expected) << rate << " q" << q;
        }
    }
}

TEST(VRLOpus, SettersClampAndOnlyChangesArePending) {
    auto opus = VRLOpus::initWithSampleRate(kRate, 20);
    // The setter returns the value it kept after clamping to 0..10, not the value it was given.
    EXPECT_EQ(opus->setQuality(12), 10);
    EXPECT_EQ(opus->setQuality(-4), 0);
    EXPECT_EQ(opus->setQuality(10), 10);
    std::vector<int16_t> pcm(kFrame20, 0);
    std::vector<char> out(kFrame20);
    ASSERT_GE(opus->encode(pcm.data(), out.data(), kFrame20), 0);
    OpusEncoder* enc = opus->encoderStateForTesting();
    EXPECT_EQ(ctlGet(enc, OPUS_GET_BITRATE_REQUEST), 180000);

    // An unchanged quality marks nothing: a bitrate set behind the wrapper's
    // back survives the next encode.
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(50000));
    EXPECT_EQ(opus->setQuality(10), 10);
    ASSERT_GE(opus->encode(pcm.data(), out.data(), kFrame20), 0);
    EXPECT_EQ(ctlGet(enc, OPUS_GET_BITRATE_REQUEST), 50000);

    // The loss figure is clamped to 25. As a real change it also marks the settings as pending for
    // the next encode.
    opus->setPacketLossPercent(40);
    EXPECT_EQ(opus->getPacketLossPercent(), 25);
    ASSERT_GE(opus->encode(pcm.data(), out.data(), kFrame20), 0);
    EXPECT_EQ(ctlGet(enc, OPUS_GET_PACKET_LOSS_PERC_REQUEST), 25);
    // One pending change applies the other settings again too, so the bitrate forced to 50000
    // above returns to the 180000 of quality 10.
    EXPECT_EQ(ctlGet(enc, OPUS_GET_BITRATE_REQUEST), 180000);
}

TEST(VRLOpus, FrameDurationsAndParameters) {
    vrltest::LogCapture log;
    auto opus = VRLOpus::initWithSampleRate(kRate, 10);
    ASSERT_TRUE(opus);
    struct Case {
        int ms;
        int samples;
    };
    // Both frame sizes are in samples, 48 per millisecond at this rate, so 5 ms gives 240. The
    // encoder and decoder sizes move together.
    for (const Case c : {Case{5, 240}, Case{10, 480}, Case{20, 960}, Case{40, 1920}}) {
        EXPECT_TRUE(opus->setFrameMs(c.ms));
        EXPECT_EQ(opus->getEncFrameSize(), c.samples);
        EXPECT_EQ(opus->getDecFrameSize(), c.samples);
    }
    // A refused duration must leave the previous one in force, here the 40 ms from the last loop
    // pass.
    EXPECT_FALSE(opus->setFrameMs(15));
    EXPECT_EQ(opus->getFrameMs(), 40);
    EXPECT_EQ(opus->getDecFrameSize(), 1920);
    EXPECT_TRUE(log.contains("error frameMs:15"));

    // Creation is refused only when both the rate and the duration are unsupported. The next two
    // cases show that one bad value alone still yields an object.
    EXPECT_FALSE(VRLOpus::initWithSampleRate(44100, 15));
    EXPECT_TRUE(log.contains("error parameter: sampleRate:44100 frameMs:15"));
    auto badMs = VRLOpus::initWithSampleRate(kRate, 15);
    ASSERT_TRUE(badMs);
    EXPECT_EQ(badMs->getDecFrameSize(), 0);

    // An unsupported rate fails at the first creation, is logged, and retried.
    auto badRate = VRLOpus::initWithSampleRate(44100, 20);
    ASSERT_TRUE(badRate);
    std::vector<int16_t> pcm(2000, 0);
    std::vector<char> out(2000);
    // 882 samples are 20 ms at 44100 Hz. A failed creation returns 0, the same as an empty packet,
    // so the log is what tells the two apart.
    EXPECT_EQ(badRate->encode(pcm.data(), out.data(), 882), 0);
    EXPECT_EQ(badRate->encode(pcm.data(), out.data(), 882), 0);
    EXPECT_EQ(log.count("failed to create an opus encoder: "), 2u);
    // The decoder is created separately from the encoder, so it fails and logs on its own first
    // use.
    EXPECT_EQ(badRate->decode(nullptr, pcm.data(), 0), 0);
    EXPECT_TRUE(log.contains("failed to create an opus decoder: "));
}

TEST(VRLOpus, ConcealmentCoversOneFrameAndShortBuffersAreReported) {
    vrltest::LogCapture log;
    auto enc = VRLOpus::initWithSampleRate(kRate, 40);
    auto dec = VRLOpus::initWithSampleRate(kRate, 20);
    std::vector<int16_t> pcm(1920);
    // A tone of about 382 Hz, loud enough that the encoder does not take it for silence and
    // returns a real packet.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin(i * 0.05));
    std::vector<char> packet(1920);
    const int n = enc->encode(pcm.data(), packet.data(), 1920);
    ASSERT_GT(n, 0);
    std::vector<int16_t> outPcm(1920);
    // A 40 ms packet does not fit a 20 ms decode.
    EXPECT_EQ(dec->decode(packet.data(), outPcm.data(), n), OPUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(log.contains("decode data size:" + std::to_string(n) + ", dec_frame_size:960"));
    // The decoder that just failed is reused: after the frame size is raised to 1920 samples, the
    // same packet decodes in full.
    ASSERT_TRUE(dec->setFrameMs(40));
    EXPECT_EQ(dec->decode(packet.data(), outPcm.data(), n), 1920);
    ASSERT_TRUE(dec->setFrameMs(20));
    // Without a packet the output length comes from the current frame setting, so after the switch
    // back to 20 ms it is 960, although the last decoded packet held 1920.
    EXPECT_EQ(dec->decode(nullptr, outPcm.data(), 0), 960);
    EXPECT_EQ(dec->decodeWithFEC(nullptr, outPcm.data(), 0), 960);
}

TEST(VRLOpus, SilenceTurnsIntoTinyDtxPackets) {
    auto opus = VRLOpus::initWithSampleRate(kRate, 20);
    std::vector<int16_t> pcm(kFrame20, 0);
    std::vector<char> out(kFrame20);
    // The codec waits about 200 ms of silence before it turns DTX on; from
    // then on it sends what the jitter buffer treats as silence frames, with
    // one comfort-noise update every 400 ms.
    constexpr int kFramesBeforeDtx = 11;
    constexpr int kFrames = 111;
    int tiny = 0;
    for (int i = 0; i < kFrames; ++i) {
        const int n = opus->encode(pcm.data(), out.data(), kFrame20);
        ASSERT_GE(n, 0);
        // Zero counts as tiny as well. The first 11 frames are left out because DTX is not yet
        // active there.
        if (i >= kFramesBeforeDtx && n <= 3) ++tiny;
    }
    // Of the 100 counted frames at least 95 must be tiny. One update in every 400 ms is one in 20
    // frames, which allows for 5 larger packets.
    EXPECT_GE(tiny, (kFrames - kFramesBeforeDtx) * 19 / 20);
}

// Packets we write, wrapped in Ogg, are accepted by opusinfo and decoded by
// opusdec to the expected length.
TEST(VRLOpus, PacketsPassTheOpusTools) {
    vrltest::TestDataDir dir;
    const std::vector<int16_t> pcm = speech(dir);
    // Guards against a speech tool that succeeds but produces almost nothing: more than one second
    // of samples is required.
    ASSERT_GT(pcm.size(), static_cast<size_t>(kRate));
    for (const int ms : {10, 20, 40}) {
        auto opus = VRLOpus::initWithSampleRate(kRate, ms);
        const int frame = kRate / 1000 * ms;
        std::vector<std::string> packets;
        std::vector<char> out(frame);
        // Only whole frames are encoded; a shorter remainder at the end is dropped. The length
        // check below counts packets, so it is not affected.
        for (size_t off = 0; off + frame <= pcm.size(); off += frame) {
            const int n = opus->encode(pcm.data() + off, out.data(), frame);
            ASSERT_GT(n, 0);
            packets.emplace_back(out.data(), n);
        }
        // The lookahead is the codec's start-up delay. It goes into the Ogg wrapper so that
        // opusdec can trim it, and it can be queried only now that encoding has created the
        // encoder.
        opus_int32 lookahead = 0;
        opus_encoder_ctl(opus->encoderStateForTesting(), OPUS_GET_LOOKAHEAD(&lookahead));
        const std::string file = dir.file("speech" + std::to_string(ms) + ".opus");
        ASSERT_TRUE(vrltest::writeFile(file, vrltest::wrapOpusInOgg(packets, frame, lookahead, kRate)));

        std::string info;
        ASSERT_EQ(vrltest::runCommand({"opusinfo", file}, &info), 0) << info;
        // The exit code alone is not relied on: warnings are looked for in the text, and the
        // length summary must be there as well.
        EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;
        EXPECT_NE(info.find("Total data length"), std::string::npos) << info;

        std::string log;
        const std::string wav = file + ".wav";
        ASSERT_EQ(vrltest::runCommand({"opusdec", "--rate", "48000", file, wav}, &log), 0) << log;
        const std::string decoded = vrltest::readFile(wav);
        // Two bytes per sample, less the trimmed start. With 100 packets of 960 samples and a
        // lookahead of 312, that is (96000 - 312) * 2 = 191376 bytes.
        const size_t expectedBytes = packets.size() * frame * 2 - lookahead * 2;
        // A WAV header sits in front of the samples.
        ASSERT_GE(decoded.size(), expectedBytes);
        EXPECT_LE(decoded.size(), expectedBytes + 100);
    }
}

// Signal-to-noise ratio of x against ref in decibels. Adding 1 to both sums keeps the result
// finite when the signals are identical or silent. For one sample, a reference of 1000 against 900
// gives about 1000000 / 10000, or 20 dB.
double snrDb(const int16_t* ref, const int16_t* x, int n) {
    double sig = 0;
    double err = 0;
    for (int i = 0; i < n; ++i) {
        sig += static_cast<double>(ref[i]) * ref[i];
        const double e = static_cast<double>(ref[i]) - x[i];
        err += e * e;
    }
    return 10 * std::log10((sig + 1) / (err + 1));
}

// With 10 % expected loss the encoder carries in-band redundancy: a dropped
// packet rebuilt from the next one is much closer to the loss-free decode
// than concealment.
TEST(VRLOpus, InBandFecBeatsConcealment) {
    vrltest::TestDataDir dir;
    const std::vector<int16_t> pcm = speech(dir);
    auto enc = VRLOpus::initWithSampleRate(kRate, 20);
    std::vector<std::string> packets;
    std::vector<char> out(kFrame20);
    for (size_t off = 0; off + kFrame20 <= pcm.size(); off += kFrame20) {
        const int n = enc->encode(pcm.data() + off, out.data(), kFrame20);
        ASSERT_GT(n, 0);
        packets.emplace_back(out.data(), n);
    }
    // Decoders carry state from frame to frame, so each strategy needs its own. All three see the
    // same packets except at the drops.
    auto clean = VRLOpus::initWithSampleRate(kRate, 20);
    auto fec = VRLOpus::initWithSampleRate(kRate, 20);
    auto plc = VRLOpus::initWithSampleRate(kRate, 20);
    std::vector<int16_t> a(kFrame20), b(kFrame20), c(kFrame20);
    double fecSnr = 0;
    double plcSnr = 0;
    int dropped = 0;
    constexpr int kDropEvery = 7;
    // The last packet is never dropped, because recovery reads the packet after it.
    for (size_t k = 0; k + 1 < packets.size(); ++k) {
        const std::string& p = packets[k];
        ASSERT_EQ(clean->decode(p.data(), a.data(), static_cast<int>(p.size())), kFrame20);
        double energy = 0;
        for (int16_t v : a) energy += static_cast<double>(v) * v;
        // Drops start at packet 14 and fall on multiples of 7, so at least six packets are decoded
        // normally between two drops. Frames whose RMS is not above 1000 are kept, since near
        // silence would tell little about either method.
        const bool drop = k > 10 && k % kDropEvery == 0 && energy / kFrame20 > 1000.0 * 1000.0;
        if (!drop) {
            ASSERT_EQ(fec->decode(p.data(), b.data(), static_cast<int>(p.size())), kFrame20);
            ASSERT_EQ(plc->decode(p.data(), c.data(), static_cast<int>(p.size())), kFrame20);
            continue;
        }
        const std::string& next = packets[k + 1];
        // The following packet is used here only for the redundant copy of the lost frame. The
        // next pass decodes it again as an ordinary packet.
        ASSERT_EQ(fec->decodeWithFEC(next.data(), b.data(), static_cast<int>(next.size())), kFrame20);
        ASSERT_EQ(plc->decode(nullptr, c.data(), 0), kFrame20);
        // The reference is the loss-free decode and not the input, so coding loss and codec delay
        // do not count as error.
        fecSnr += snrDb(a.data(), b.data(), kFrame20);
        plcSnr += snrDb(a.data(), c.data(), kFrame20);
        ++dropped;
    }
    // A minimum number of samples makes the averages meaningful and also rules out a division by
    // zero below.
    ASSERT_GE(dropped, 5);
    fecSnr /= dropped;
    plcSnr /= dropped;
    RecordProperty("fec_snr_db", std::to_string(fecSnr));
    RecordProperty("plc_snr_db", std::to_string(plcSnr));
    std::printf("dropped %d frames: FEC %.1f dB, PLC %.1f dB\n", dropped, fecSnr, plcSnr);
    // The averages must differ by more than 6 dB, so a small or accidental advantage does not
    // pass.
    EXPECT_GT(fecSnr, plcSnr + 6.0);
}

}  // namespace
