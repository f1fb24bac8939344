/*
 * Checks the small parts around the FFmpeg encoder and decoder one at a time: rate rules, the
 * cached encoder probe, NAL unit parsing, the error table, the byte accounting for held pictures,
 * thread ownership and the tick metric. Tables of rows drive many of the tests; in the ledger and
 * account tables each step starts from the state the step before it left, so those rows cannot be
 * reordered. Parsers are held against readings taken from FFmpeg itself as well as against bytes
 * written by hand. State that belongs to the process or to time is put under control first: the
 * encoder flags are reset around each encoder-list test, and tests that depend on the kit's clock
 * install a manual one.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "OXKit/ffmpeg_native/DecoderErrorTable.h"
#include "OXKit/ffmpeg_native/DecoderPictureAccount.h"
#include "OXKit/ffmpeg_native/FFmpegEncoderList.h"
#include "OXKit/ffmpeg_native/FFmpegEncoderRateControl.h"
#include "OXKit/ffmpeg_native/HeldPictureLedger.h"
#include "OXKit/ffmpeg_native/NALUnitUtil.h"
#include "OXKit/ffmpeg_native/OXCodecCostTimeMetrix.h"
#include "OXKit/ffmpeg_native/SpsPictureSize.h"
#include "OXKit/ffmpeg_native/platform/linux/ThreadCreator.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDataDirectory.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/OXKit/ffmpeg_native/NalTestUnits.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestWait.h"

using vrl::test::waitUntil;

namespace {

TEST(RateControl, VideoRateToQpTable) {
    // The pairs sit on both sides of a step, because that is where a changed comparison shows:
    // 199999 still gives 38 while 200000 already gives 32. Past the top of the table the value
    // stays at 2, so 6400001 gives the same as 6400000.
    const std::pair<int, int> cases[] = {{90000, 38},   {100000, 38},  {199999, 38}, {200000, 32},
                                         {300000, 28},  {1000000, 18}, {6400000, 2}, {6400001, 2}};
    for (const auto& c : cases) EXPECT_EQ(videoRateToQP(c.first), c.second) << c.first;
}

TEST(RateControl, BitrateRuleTable) {
    using vrl::encoder::applyBitrateRule;
    // The same 1000000 goes through four wrapper rates against an encoder rate of 30: 1 doubles
    // it, 15 gives 1250000, 20 gives 1200000 and 30 leaves it alone. The NVENC rows show a ceiling
    // of 37000000 that holds for codec 27 but not for codec 173, so the family and the codec both
    // have to reach the rule.
    struct Case {
        int64_t v;
        EncoderType family;
        int codec, encFps, wrapperFps;
        int64_t expect;
    } cases[] = {
        {100, ENCODER_TYPE_SOFTWARE, 27, 30, 1, 100},  // below the rule
        {1000000, ENCODER_TYPE_SOFTWARE, 27, 30, 1, 2000000},
        {1000000, ENCODER_TYPE_SOFTWARE, 27, 30, 30, 1000000},
        {1000000, ENCODER_TYPE_SOFTWARE, 27, 30, 15, 1250000},
        {1000000, ENCODER_TYPE_SOFTWARE, 27, 30, 20, 1200000},
        {50000000, ENCODER_TYPE_NVENC, 27, 30, 30, 37000000},
        {50000000, ENCODER_TYPE_NVENC, 173, 30, 30, 50000000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(applyBitrateRule(c.v, c.family, c.codec, c.encFps, c.wrapperFps), c.expect) << c.v << " " << c.wrapperFps;
    auto same = [](int64_t v) { return v; };
    // The conversion callback returns its input, so the fields show the plain arithmetic: the
    // minimum is an eighth of 1000000, and the maximum is 1.2 times it.
    const vrl::encoder::RateFields f = vrl::encoder::rateFields(1000000, 800000, same);
    EXPECT_EQ(f.minRate, 125000);
    EXPECT_EQ(f.maxRate, 1200000);
    EXPECT_EQ(f.bufferSize, 1008000);
}

TEST(RateControl, X264LiveChangeTable) {
    // A live change works in place when the encoder can reach the new rate without being opened
    // again. From 1200000 down to 400000 it can, and the ceiling drops from the rule's 480000 (1.2
    // times the rate) to 400000. From 400000 up to 1200000 it cannot, and the ceiling stays at the
    // rule's 1440000.
    struct Case {
        int64_t opened;
        RateControlMethod method;
        int64_t newRate;
        bool inPlace;
        int64_t ceiling;  // after the fit; the rule's own when not in place
    } cases[] = {
        {1200000, RATE_CONTROL_VBR, 400000, true, 400000},    // lower: the ceiling carries it
        {1200000, RATE_CONTROL_VBR, 1200000, true, 1200000},  // same rate
        {400000, RATE_CONTROL_VBR, 1200000, false, 1440000},  // higher than it opened: unreachable
        {0, RATE_CONTROL_VBR, 400000, false, 480000},         // never opened with a rate
        {1200000, RATE_CONTROL_CBR, 400000, false, 480000},   // announced HRD rates are kept
        {1200000, RATE_CONTROL_CQP, 400000, true, 480000},    // quality-driven: rates unused
    };
    auto same = [](int64_t v) { return v; };
    for (const auto& c : cases) {
        vrl::encoder::RateFields f = vrl::encoder::rateFields(c.newRate, 0, same);
        // Taken before the call because the fit changes the fields it is given; only the ceiling
        // may move, so the buffer size is compared with this copy and the bit rate with the row's
        // new rate.
        const int buffer = f.bufferSize;
        EXPECT_EQ(vrl::encoder::fitX264LiveChange(f, c.opened, c.method), c.inPlace) << c.opened << " " << c.method;
        EXPECT_EQ(f.maxRate, c.ceiling) << c.opened << " " << c.method;
        EXPECT_EQ(f.bitRate, c.newRate);
        EXPECT_EQ(f.bufferSize, buffer);
    }
}

TEST(RateControl, EncoderFamilies) {
    // The family comes from the encoder's name alone, so no encoder has to be present for this
    // test. A name that fits no known family, such as h264_mf, must come back as unsupported and
    // not fall through to software, whose options would then be set on it.
    const std::pair<const char*, EncoderType> cases[] = {
        {"h264_videotoolbox", ENCODER_TYPE_VIDEOTOOLBOX}, {"libx264", ENCODER_TYPE_SOFTWARE},
        {"libx265", ENCODER_TYPE_SOFTWARE},               {"h264_qsv", ENCODER_TYPE_QSV},
        {"hevc_amf", ENCODER_TYPE_AMF},                   {"h264_nvenc", ENCODER_TYPE_NVENC},
        {"libvpx-vp9", ENCODER_TYPE_LIBVPX},              {"h264_mf", ENCODER_TYPE_UNSUPPORTED}};
    for (const auto& c : cases) EXPECT_EQ(getEncoderType(c.first), c.second) << c.first;
}

TEST(RateControl, CqpForScreenContentSetsCrfFromTheBitrate) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    ASSERT_NE(codec, nullptr);
    for (const auto& c : {std::pair<int64_t, int>{1000000, 18}, {90000, 38}}) {
        // Allocating the context with its codec also creates the encoder's private options, which
        // is why crf can be read back from priv_data below although the context is never opened.
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        // The rates go in first because the crf is worked out from them: 1000000 gives 18 and
        // 90000 gives 38, the same steps as videoRateToQP. Afterwards both rates must read 0, so
        // that the context is left with a quality target and no bit rate beside it.
        ctx->bit_rate = c.first;
        ctx->rc_max_rate = c.first;
        pre_open_encoder_hw(ctx, ENCODER_TYPE_SOFTWARE, RATE_CONTROL_CQP, VIDEO_CONTENT_SCREEN);
        double crf = 0;
        av_opt_get_double(ctx->priv_data, "crf", 0, &crf);
        EXPECT_EQ(static_cast<int>(crf), c.second);
        EXPECT_EQ(ctx->bit_rate, 0);
        EXPECT_EQ(ctx->rc_max_rate, 0);
        avcodec_free_context(&ctx);
    }
}

TEST(RateControl, PacketHelpersUseTheLibrarysPacket) {
    AVPacket* p = ox_create_avpacket();
    ASSERT_NE(p, nullptr);
    // The payload is allocated by the library's own reference-counted route, so the packet and its
    // data can be freed together by the delete helper at the end.
    ASSERT_EQ(ox_av_new_packet(p, 200), 0);
    ox_set_ts_both(p, 1234);
    EXPECT_EQ(p->pts, 1234);
    EXPECT_EQ(p->dts, 1234);
    EXPECT_NE(ox_pkt_data(p), nullptr);
    ox_delete_avpacket(p);
}

// The encoder flags and the data directory are shared by the whole process, so each test gets
// fresh flags and a directory of its own, and leaves neither to the next test. The directory is a
// member: it exists before SetUp runs and is removed only after TearDown has finished.
class EncoderListTest : public ::testing::Test {
protected:
    void SetUp() override {
        vrl::encoder::resetEncoderListForTesting();
        vrl::DataDirectory::set(dir.path());
    }
    void TearDown() override {
        vrl::encoder::resetEncoderListForTesting();
        vrl::DataDirectory::set("");
    }
    // Reads the file again on every call, so a test can poll it while a background probe rewrites
    // it.
    std::string cache() { return vrltest::readFile(dir.file("cdc.list")); }
    vrltest::TestDataDir dir;
};

// The expectations hold on a machine where no hardware encoder can be opened. An encoder that
// FFmpeg knows by name but cannot open counts as absent, and so does a lookup that returns null
// because the FFmpeg build lacks it: tryCreate has to answer false for both.
TEST_F(EncoderListTest, ProbeFindsNoHardwareAndWritesThePrivateCache) {
    EXPECT_FALSE(OX_listEncoders());
    EXPECT_EQ(has264Encoder.load(), 0);
    EXPECT_EQ(has265Encoder.load(), 0);
    // The cache is two raw bytes, not text. The explicit length is needed because a string built
    // from the literal alone would end at the first zero byte and compare as empty.
    EXPECT_EQ(cache(), std::string("\x00\x00", 2));
    struct stat st {};
    ASSERT_EQ(stat(dir.file("cdc.list").c_str(), &st), 0);
    // The mask drops the file-type bits that stat reports along with the permissions; what is left
    // must be read and write for the owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(tryCreate(avcodec_find_encoder_by_name("libx264")));
    EXPECT_FALSE(tryCreate(avcodec_find_encoder_by_name("h264_vaapi")));
    EXPECT_FALSE(tryCreate(avcodec_find_encoder_by_name("h264_nvenc")));
    EXPECT_FALSE(isHardwareEncoder(avcodec_find_encoder_by_name("libx264")));
    EXPECT_TRUE(find_specified_encoder(true, true, nullptr).empty());
}

TEST_F(EncoderListTest, CachedFlagsAreUsedAtOnceAndProbedAgainInTheBackground) {
    // The file claims an encoder that a probe here will not find, so the two sources can be told
    // apart: a file that turns into two zero bytes can only have been rewritten by the probe.
    ASSERT_TRUE(vrltest::writeFile(dir.file("cdc.list"), std::string("\x01\x00", 2)));
    OX_listEncoders();
    // Only leaving -1 is checked, not a value, because the background probe may replace the cached
    // flag at any moment after the call returns.
    EXPECT_NE(has265Encoder.load(), -1);
    // The wait also keeps the test's directory in place until the probe has written its result
    // there. Ending earlier would let the probe run on into the teardown.
    EXPECT_TRUE(waitUntil([&] { return cache() == std::string("\x00\x00", 2); }, std::chrono::seconds(30)));
}

TEST_F(EncoderListTest, DamagedOrShortCacheLeadsToAProbe) {
    // Three kinds of damage: two bytes with values outside 0 and 1, one byte too few, and seven
    // bytes of text. With such a file there is no flag to use meanwhile, so the probe has to
    // finish before OX_listEncoders returns, and the checks below need no wait.
    for (const std::string& bytes : {std::string("\x07\x09", 2), std::string("\x01", 1), std::string("garbage")}) {
        // Without the reset the flags found in the previous round would still be set, and the next
        // damaged file might never be read.
        vrl::encoder::resetEncoderListForTesting();
        ASSERT_TRUE(vrltest::writeFile(dir.file("cdc.list"), bytes));
        OX_listEncoders();
        EXPECT_EQ(has264Encoder.load(), 0);
        EXPECT_EQ(has265Encoder.load(), 0);
        EXPECT_EQ(cache(), std::string("\x00\x00", 2));
    }
}

TEST_F(EncoderListTest, ExclusionList) {
    // The exclusion names belong to the process, so the test clears them itself before it ends. No
    // encoder list has been built since the fixture's reset, and hasHardwareEncoder is asked in
    // that state.
    addExcludeEncoderName("h264_videotoolbox");
    addExcludeEncoderName("");
    EXPECT_TRUE(isExcludeEncoder("h264_videotoolbox"));
    EXPECT_FALSE(isExcludeEncoder(""));
    EXPECT_FALSE(hasHardwareEncoder(27));
    clearExcludeEncoderNames();
    EXPECT_FALSE(isExcludeEncoder("h264_videotoolbox"));
}

TEST(NALUnitUtil, SplitsParameterSetsInBothLayouts) {
    const std::string sps("\x67\x64\x00\x1f", 4), pps("\x68\xee\x3c", 3), idr("\x65\x88\x84\x00", 4);
    const std::string sc("\x00\x00\x00\x01", 4);
    // The three units are written twice, once behind 4-byte start codes and once behind 4-byte
    // big-endian lengths. Whichever layout comes in, combined() must hand back the parameter sets
    // behind start codes, so the two results can be compared directly.
    const std::string annexB = sc + sps + sc + pps + sc + idr;
    HEVC_CSD0_Info a;
    ASSERT_TRUE(NALUnitUtil::splitInfoFromIFrame(reinterpret_cast<const uint8_t*>(annexB.data()), annexB.size(), a));
    EXPECT_TRUE(a.isH264);
    EXPECT_FALSE(a.lengthPrefixed);
    EXPECT_EQ(a.combined(), sc + sps + sc + pps);
    // The slice offset points at the start code of the first slice, not at its header: 4 + 4 bytes
    // for the SPS and 4 + 3 for the PPS put it at 15.
    EXPECT_EQ(a.sliceOffset, 4 + 4 + 4 + 3);
    auto len = [](const std::string& n) {
        return std::string{0, 0, static_cast<char>(n.size() >> 8), static_cast<char>(n.size() & 0xFF)} + n;
    };
    std::string avcc = len(sps) + len(pps) + len(idr);
    HEVC_CSD0_Info b;
    ASSERT_TRUE(NALUnitUtil::splitInfoFromIFrame(reinterpret_cast<const uint8_t*>(avcc.data()), avcc.size(), b));
    EXPECT_TRUE(b.lengthPrefixed);
    EXPECT_EQ(b.combined(), a.combined());
    // A length field and a start code both take four bytes, so the rewrite happens in the caller's
    // buffer and the size stays the same. The return value counts the units rewritten.
    EXPECT_EQ(NALUnitUtil::lengthPrefixToAnnexB(reinterpret_cast<uint8_t*>(&avcc[0]), avcc.size()), 3);
    EXPECT_EQ(avcc, annexB);
    // In HEVC the unit type sits in bits 1 to 6 of the first byte, so 0x42 gives 33, the SPS. Read
    // the H.264 way, from the low five bits, the same byte would give 2; the splitter has to
    // settle the codec before it trusts a type.
    const std::string hevc = sc + std::string("\x40\x01\x0c", 3) + sc + std::string("\x42\x01\x01", 3) + sc +
                             std::string("\x44\x01\xc1", 3) + sc + std::string("\x26\x01\xaf", 3);
    HEVC_CSD0_Info h;
    ASSERT_TRUE(NALUnitUtil::splitInfoFromIFrame(reinterpret_cast<const uint8_t*>(hevc.data()), hevc.size(), h));
    EXPECT_FALSE(h.isH264);
    EXPECT_TRUE(h.valid());
}

TEST(NALUnitUtil, LyingLengthsStopTheWalk) {
    // In the first row the length 2 covers 41 01 and is rewritten; the next length says 255 with
    // one byte left, so the walk stops at one unit. In the second row the length is 4294967295,
    // which would wrap a 32-bit offset if it were added before being compared with the bytes that
    // remain.
    struct Case {
        std::string bytes;
        int units;
    } cases[] = {
        {std::string("\x00\x00\x00\x02\x41\x01\x00\x00\x00\xff\x41", 11), 1},  // second length runs past the end
        {std::string("\xff\xff\xff\xff\x41\x41", 6), 0},
        {std::string("\x00\x00\x00", 3), 0},
        {std::string("\x00\x00\x00\x01\x41\x41", 6), 0},  // already Annex-B
    };
    for (auto& c : cases) {
        std::string copy = c.bytes;
        EXPECT_EQ(NALUnitUtil::lengthPrefixToAnnexB(reinterpret_cast<uint8_t*>(&copy[0]), copy.size()), c.units);
        HEVC_CSD0_Info info;
        // Runs on the row's own bytes because the copy may have been rewritten by now. Nothing is
        // expected of the result: the call only has to come back from such input.
        NALUnitUtil::splitInfoFromIFrame(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), info);
    }
}

// Whether a frame carries lengths or start codes is decided by the whole
// frame: the length of a first unit of 256 to 511 bytes starts 00 00 01.
TEST(NALUnitUtil, FrameLayoutTable) {
    const std::string sc("\x00\x00\x00\x01", 4);
    const std::string sps("\x67\x64\x00\x1f", 4), pps("\x68\xee\x3c", 3), idr("\x65\x88\x84\x00", 4);
    auto len = [](const std::string& n) {
        const size_t v = n.size();
        return std::string{0, 0, static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)} + n;
    };
    // An SEI unit of `n` bytes: header, then filler without zeros.
    auto sei = [](size_t n) { return std::string("\x06", 1) + std::string(n - 1, '\x55'); };
    // As a length, 255 is written 00 00 00 FF, 256 is 00 00 01 00, 511 is 00 00 01 FF and 512 is
    // 00 00 02 00. The middle two look like short start codes, so the rows stand on both sides of
    // that range. The opposite trap is 00 00 01 06: read as a length it is 262, which leads into
    // the filler, where 55 55 55 55 is a length far past the end, so the frame must count as start
    // codes.
    struct Case {
        const char* name;
        std::string bytes;
        bool lengthPrefixed;
        int rewritten;
        bool parameterSets;
    } cases[] = {
        {"start codes", sc + sps + sc + pps + sc + idr, false, 0, true},
        {"start code word in the other byte order", std::string("\x01\x00\x00\x00", 4) + sps + sc + idr, false, 0,
         false},
        {"lengths, first unit 255", len(sei(255)) + len(sps) + len(pps) + len(idr), true, 4, true},
        {"lengths, first unit 256", len(sei(256)) + len(sps) + len(pps) + len(idr), true, 4, true},
        {"lengths, first unit 511", len(sei(511)) + len(sps) + len(pps) + len(idr), true, 4, true},
        {"lengths, first unit 512", len(sei(512)) + len(sps) + len(pps) + len(idr), true, 4, true},
        {"short start code", std::string("\x00\x00\x01", 3) + sps + sc + pps + sc + idr, false, 0, true},
        {"short start code, lengths that overshoot", std::string("\x00\x00\x01\x06", 4) + sei(300) + sc + idr, false,
         0, false},
        {"lengths, the last one short of the end", len(sei(300)) + len(idr) + std::string("\x00", 1), false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(NALUnitUtil::isLengthPrefixed(data, c.bytes.size()), c.lengthPrefixed);
        HEVC_CSD0_Info info;
        NALUnitUtil::splitInfoFromIFrame(data, c.bytes.size(), info);
        EXPECT_EQ(info.lengthPrefixed, c.lengthPrefixed);
        // Rows marked false do not promise parameter sets, so what the splitter makes of them is
        // left open; only their layout and the untouched bytes are checked.
        if (c.parameterSets) {
            EXPECT_TRUE(info.isH264);
            EXPECT_EQ(info.combined(), sc + sps + sc + pps);
        }
        std::string copy = c.bytes;
        EXPECT_EQ(NALUnitUtil::lengthPrefixToAnnexB(reinterpret_cast<uint8_t*>(&copy[0]), copy.size()), c.rewritten);
        // A refused frame must be left exactly as it came. One rewritten up to the point of doubt
        // would mix lengths and start codes, and no reader could follow it.
        if (c.rewritten == 0) {
            EXPECT_EQ(copy, c.bytes);
        }
    }
}

// The picture size an SPS announces, its sample layout and the pictures a
// decoder keeps for it, read before any decoder is made, against what
// ffmpeg's trace_headers reads from the same streams: both codecs, scaling
// lists, interlaced coding, 4:4:4, more than 8 bits, references and output
// order, and sub-layers.
TEST(NALUnitUtil, SpsPictureSizeMatchesTraceHeaders) {
    using namespace vrltest;
    TestDataDir dir;
    const struct Case {
        const char* codec;
        const char* size;
        const char* pixFmt;
        const char* params;
    } cases[] = {
        {"libx264", "320x240", "yuv420p", ""},
        {"libx264", "1920x1080", "yuv420p", "cqm=jvt"},
        {"libx264", "320x240", "yuv420p", "tff=1"},
        {"libx264", "352x288", "yuv444p", ""},
        {"libx264", "320x240", "yuv420p10le", "ref=5:bframes=3:b-pyramid=normal"},
        {"libx265", "320x240", "yuv420p", "log-level=error"},
        {"libx265", "352x288", "yuv444p", "log-level=error"},
        {"libx265", "352x288", "yuv444p12le", "ref=4:bframes=4:log-level=error"},
        {"libx265", "320x240", "yuv420p", "temporal-layers=1:log-level=error"},
        {"libx265", "320x240", "yuv420p", "ctu=16:log-level=error"},
        {"libx265", "320x240", "yuv420p", "ctu=64:min-cu-size=16:log-level=error"},
    };
    // Each round encodes one picture, lets FFmpeg print the headers of that file, and then gives
    // the SPS from the same file to the parser, so both readings come from identical bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + c.size + " " + c.pixFmt + " " + c.params);
        const bool h264 = std::string(c.codec) == "libx264";
        const std::string path = dir.file(std::string("sps") + (h264 ? ".264" : ".265"));
        std::vector<std::string> args = {"-f", "lavfi", "-i", std::string("testsrc2=size=") + c.size + ":rate=30",
                                         "-frames:v", "1", "-pix_fmt", c.pixFmt, "-c:v", c.codec, "-preset",
                                         "ultrafast"};
        if (*c.params) {
            args.push_back(h264 ? "-x264-params" : "-x265-params");
            args.push_back(c.params);
        }
        args.push_back(path);
        ASSERT_TRUE(runFfmpeg(args));
        std::string trace;
        // The stream is copied, not encoded again, so the SPS that trace_headers prints is the one
        // in the file. The bitstream filter writes to the log, which is why the log level is
        // raised and the output is captured.
        ASSERT_TRUE(runFfmpeg({"-loglevel", "trace", "-i", path, "-c", "copy", "-bsf:v", "trace_headers", "-f", "null",
                               "-"},
                              &trace));
        auto field = [&](const std::string& name) {
            // The spaces around the name stop it from matching inside a longer field name. The
            // first match is used, and -1 stands for a field that was not printed, which works
            // because the fields looked up here are not negative.
            const size_t at = trace.find(" " + name + " ");
            if (at == std::string::npos) return int64_t{-1};
            const size_t eq = trace.find(" = ", at);
            return static_cast<int64_t>(std::stoll(trace.substr(eq + 3)));
        };
        // A field the SPS leaves out reads as `absent`.
        auto fieldOr = [&](const std::string& name, int64_t absent) {
            const int64_t v = field(name);
            return v < 0 ? absent : v;
        };
        int64_t width = 0;
        int64_t height = 0;
        // The decoder keeps the references (the decoded-picture buffer when
        // larger) and, apart from them, the pictures held back for output
        // order; HEVC's buffer holds both.
        int64_t kept = 0;
        if (h264) {
            width = (field("pic_width_in_mbs_minus1") + 1) * 16;
            // The height is the coded one, in whole macroblocks, with no cropping taken off: 1080
            // lines need 68 rows and count as 1088. When frame_mbs_only_flag is 0 a map unit
            // covers two macroblock rows, so 240 lines become 8 units of 32, or 256.
            height = (field("pic_height_in_map_units_minus1") + 1) * 16 * (2 - field("frame_mbs_only_flag"));
            kept = std::max(field("max_num_ref_frames"), fieldOr("max_dec_frame_buffering", 0)) +
                   fieldOr("max_num_reorder_frames", 0);
        } else {
            width = field("pic_width_in_luma_samples");
            height = field("pic_height_in_luma_samples");
            // One set of values is printed per sub-layer, and the walk ends at the first index
            // that is absent. The largest over all layers counts, because a decoder that outputs
            // every layer needs room for the most demanding one. The field holds the count minus
            // one: 4 with a reorder depth of 2 gives 5 pictures.
            for (int i = 0; field("sps_max_dec_pic_buffering_minus1[" + std::to_string(i) + "]") >= 0; ++i) {
                const std::string layer = "[" + std::to_string(i) + "]";
                kept = std::max(kept, std::max(field("sps_max_dec_pic_buffering_minus1" + layer),
                                               field("sps_max_num_reorder_pics" + layer)) +
                                          1);
            }
        }
        // A field that was not found makes the width 0 for H.264, as (-1 + 1) * 16, and -1 for
        // HEVC, so both land here with the start of the trace instead of failing later on odd
        // numbers.
        ASSERT_GT(width, 0) << trace.substr(0, 2000);
        std::string sps;
        for (const std::string& unit : nalUnits(readAccessUnits(path).at(0).bytes)) {
            // H.264 keeps the unit type in the low five bits of the first byte, HEVC in the six
            // bits above the lowest one. The SPS is type 7 in the first and 33 in the second.
            const int type = h264 ? (unit[0] & 0x1F) : ((unit[0] >> 1) & 0x3F);
            if (type == (h264 ? 7 : 33)) sps = unit;
        }
        ASSERT_FALSE(sps.empty());
        NALUnitUtil::PictureSize size;
        ASSERT_TRUE(NALUnitUtil::spsPictureSize(reinterpret_cast<const uint8_t*>(sps.data()), sps.size(), h264, size));
        EXPECT_EQ(size.width, static_cast<uint64_t>(width));
        EXPECT_EQ(size.height, static_cast<uint64_t>(height));
        // An SPS without these fields means 4:2:0 at 8 bits. That is why an absent chroma format
        // reads as 1, while an absent depth reads as 0 before the 8 is added.
        EXPECT_EQ(size.chromaFormat, static_cast<uint64_t>(fieldOr("chroma_format_idc", 1)));
        EXPECT_EQ(size.lumaBitDepth, static_cast<uint64_t>(fieldOr("bit_depth_luma_minus8", 0) + 8));
        EXPECT_EQ(size.chromaBitDepth, static_cast<uint64_t>(fieldOr("bit_depth_chroma_minus8", 0) + 8));
        EXPECT_GT(kept, 0);
        EXPECT_EQ(size.keptPictures, static_cast<uint64_t>(kept));
        // A frame carrying it is held to these, whatever another reading of
        // the unit (its escape bytes kept) would give after the size.
        const std::string frame = std::string("\x00\x00\x01", 3) + sps;
        const NALUnitUtil::AnnouncedPictures announced =
            NALUnitUtil::announcedPictures(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), h264);
        EXPECT_EQ(announced.largestPictureBytes, size.pictureBytes());
        EXPECT_EQ(announced.largestHeldBytes, size.heldBytes());
        if (!h264) {
            // The largest coding block is a power of two given in two parts: the smallest block's
            // exponent less 3, and the distance to the largest. A smallest block of 16 (1 + 3) and
            // a distance of 2 give 1 << 6, which is 64.
            const int64_t tree = int64_t{1} << (field("log2_min_luma_coding_block_size_minus3") + 3 +
                                                field("log2_diff_max_min_luma_coding_block_size"));
            EXPECT_EQ(size.codingTree, static_cast<uint64_t>(tree));
            EXPECT_EQ(announced.smallestCodingTree, size.codingTree);
        }
        // Cut short anywhere, it reads the size only once the size is whole;
        // read as the other codec it reads nothing.
        NALUnitUtil::PictureSize cut;
        // The flag makes success one-way: once a prefix of the unit is long enough to give the
        // size, every longer prefix must give the same one. A parser that guessed from bits beyond
        // the end would report a wrong size or fail again later.
        bool whole = false;
        for (size_t n = 0; n < sps.size(); ++n) {
            if (NALUnitUtil::spsPictureSize(reinterpret_cast<const uint8_t*>(sps.data()), n, h264, cut)) {
                EXPECT_EQ(cut.width, size.width) << n;
                EXPECT_EQ(cut.height, size.height) << n;
                whole = true;
            } else {
                EXPECT_FALSE(whole) << n;
            }
        }
        EXPECT_FALSE(NALUnitUtil::spsPictureSize(reinterpret_cast<const uint8_t*>(sps.data()), sps.size(), !h264, cut));
    }
    // What the pictures take: a sample of more than 8 bits takes two bytes,
    // 4:2:0 chroma half a sample per pixel, 4:4:4 two; the width as the
    // decoder aligns it.
    const struct Bytes {
        // The first row is 8192 * 4352 * 1.5 = 53477376. With 16 kept pictures the held bytes are
        // 17 times one picture, since the one being decoded counts too. Depth is judged per plane:
        // 8-bit luma with 10-bit chroma takes 1024 * 100 bytes for the luma and as many for half
        // the samples at two bytes. In the last row the kept count is 2^64 - 2, so adding one
        // still fits and it is the product that must saturate.
        NALUnitUtil::PictureSize size;
        uint64_t picture;
        uint64_t held;
    } bytes[] = {
        {{8192, 4352}, 53477376, 53477376},
        {{8192, 4352, 3, 14, 14, 16}, 213909504, 17 * uint64_t{213909504}},
        {{3840, 2160, 1, 8, 8, 16}, 12441600, 211507200},
        {{1920, 1080, 2, 10, 10, 0}, 2 * 1920 * 1080 * 2, 2 * 1920 * 1080 * 2},
        {{1000, 100, 0, 8, 8, 0}, 1024 * 100, 1024 * 100},
        {{1000, 100, 1, 8, 10, 0}, 1024 * 100 * 2, 1024 * 100 * 2},
        {{uint64_t{1} << 40, uint64_t{1} << 40}, ~uint64_t{0}, ~uint64_t{0}},
        {{uint64_t{1} << 20, uint64_t{1} << 20, 3, 16, 16, ~uint64_t{0} - 1}, 6 * (uint64_t{1} << 40), ~uint64_t{0}},
    };
    for (const Bytes& b : bytes) {
        SCOPED_TRACE(std::to_string(b.size.width) + "x" + std::to_string(b.size.height));
        EXPECT_EQ(b.size.pictureBytes(), b.picture);
        EXPECT_EQ(b.size.heldBytes(), b.held);
    }
    // Sizes no real stream has: the area saturates instead of wrapping.
    const std::string huge = nalUnits(craftedH264KeyFrame(16384, 8192)).at(0);
    NALUnitUtil::PictureSize size;
    ASSERT_TRUE(NALUnitUtil::spsPictureSize(reinterpret_cast<const uint8_t*>(huge.data()), huge.size(), true, size));
    EXPECT_EQ(size.area(), 16384u * 8192u);
    EXPECT_EQ((NALUnitUtil::PictureSize{uint64_t{1} << 40, uint64_t{1} << 40}.area()), ~uint64_t{0});
    // An SPS whose reading with its escape bytes kept breaks is read as FFmpeg
    // first reads it, without them.
    const std::string rawOnly("\x67\x64\x00\x28\xac\xa0\x02\x00\x00\x03\x02\x00\x0d\x00\x08\x00\x00\xfa\x32", 19);
    ASSERT_TRUE(
        NALUnitUtil::spsPictureSize(reinterpret_cast<const uint8_t*>(rawOnly.data()), rawOnly.size(), true, size));
    EXPECT_EQ(size.width, 16384u);
    EXPECT_EQ(size.height, 16000u);
}

// Which H.264 profiles carry the chroma format, bit depths and scaling lists
// is the decoder's list, not the standard's: an SPS of any profile, written
// with or without those fields, reads as FFmpeg's decoder reads it whenever
// that decoder reads a size from it.
TEST(NALUnitUtil, SpsPictureSizeFollowsTheDecodersProfiles) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_NE(codec, nullptr);
    // These 17 profiles, each written with and without the extra fields, make 34 frames. In one of
    // the two forms the fields do not match what the decoder expects of the profile, so the parser
    // must misread it in the same way as the decoder.
    const int profiles[] = {66, 77, 88, 100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135, 144};
    size_t decoderReadings = 0;
    for (int profile : profiles) {
        for (bool highFields : {false, true}) {
            SCOPED_TRACE("profile " + std::to_string(profile) + (highFields ? " with" : " without") +
                         " the high-profile fields");
            const std::string frame = vrltest::craftedH264KeyFrame({{320, 240, 0, profile, highFields}}, 0);
            // A new context for every frame, because coded_width would otherwise still hold the
            // size from the frame before and hide that this one gave none.
            AVCodecContext* c = avcodec_alloc_context3(codec);
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(avcodec_open2(c, codec, nullptr), 0);
            AVPacket* pkt = av_packet_alloc();
            // av_new_packet adds the zeroed padding that FFmpeg's bit readers may run into past
            // the payload; the string's own buffer does not promise it.
            ASSERT_EQ(av_new_packet(pkt, static_cast<int>(frame.size())), 0);
            std::memcpy(pkt->data, frame.data(), frame.size());
            // A misread SPS may leave a picture FFmpeg cannot decode; the size
            // it read is set before that.
            avcodec_send_packet(c, pkt);
            const int width = c->coded_width;
            const int height = c->coded_height;
            av_packet_free(&pkt);
            avcodec_free_context(&c);
            // Where the decoder found no size there is nothing to compare with. The counter below
            // keeps these skips from emptying the test: at least 17 of the 34 frames must have
            // given a size.
            if (width <= 0 || height <= 0) continue;
            ++decoderReadings;
            const NALUnitUtil::AnnouncedPictures seen =
                NALUnitUtil::announcedPictures(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), true);
            // No SPS in the frame may be left over as unreadable, since a caller would then not
            // know every size the frame announces.
            EXPECT_EQ(seen.unread, 0);
            EXPECT_EQ(seen.largest.width, static_cast<uint64_t>(width));
            EXPECT_EQ(seen.largest.height, static_cast<uint64_t>(height));
        }
    }
    // Every profile is read one way or the other.
    EXPECT_GE(decoderReadings, std::size(profiles));
}

TEST(NALUnitUtil, EmulationPreventionTable) {
    // An 03 goes in wherever two zeros are followed by a byte of 3 or less, so 00 00 04 passes
    // unchanged. The count of zeros starts again after an inserted byte: five zeros become 00 00
    // 03 00 00 03 00, with the second 03 before the fifth zero.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("\x00\x00\x00", 3), std::string("\x00\x00\x03\x00", 4)},
        {std::string("\x00\x00\x01", 3), std::string("\x00\x00\x03\x01", 4)},
        {std::string("\x00\x00\x03", 3), std::string("\x00\x00\x03\x03", 4)},
        {std::string("\x00\x00\x04", 3), std::string("\x00\x00\x04", 3)},
        {std::string("\x00\x00\x00\x00\x00", 5), std::string("\x00\x00\x03\x00\x00\x03\x00", 7)},
    };
    for (const auto& c : cases) {
        std::string out;
        NALUnitUtil::appendWithEmulationPrevention(out, reinterpret_cast<const uint8_t*>(c.first.data()), c.first.size());
        EXPECT_EQ(out, c.second);
    }
}

TEST(DecoderErrorTable, Rows) {
    using vrl::decoder::ErrorAction;
    // The error functions take their chance as a callback. These two give a fixed answer, so that
    // each row has the same outcome on every run.
    const auto always = [](unsigned, unsigned) { return true; };
    const auto never = [](unsigned, unsigned) { return false; };
    // The failure count is what separates a stray error from a broken stream: sending reacts when
    // it passes 5, receiving when it passes 10, so the rows stand at 4 and 5, and at 9 and 10.
    // EAGAIN, end of file and a changed input are normal answers and leave the count as it was.
    struct Case {
        bool send;
        int ret;
        bool first, hw;
        int failBefore;
        bool chanceYes;
        ErrorAction action;
        int failAfter;
        // The frame brings its own SPS (its size read or not).
        bool carriesSps = false;
    } cases[] = {
        {true, AVERROR_EOF, false, false, 0, true, ErrorAction::kNothing, 0},
        {true, AVERROR(EAGAIN), false, false, 0, true, ErrorAction::kWaitOutput, 0},
        {true, AVERROR(EINVAL), false, false, 0, false, ErrorAction::kNothing, 0},
        {true, AVERROR(ENOMEM), false, false, 5, true, ErrorAction::kLimitAskKeyFrame, 6},
        {true, AVERROR_INVALIDDATA, false, false, 4, true, ErrorAction::kNothing, 5},
        {true, AVERROR_INVALIDDATA, false, false, 5, true, ErrorAction::kLimitAskKeyFrame, 6},
        // A first frame is tried again only on a hardware decoder: a
        // software one refuses the same bytes in every new context.
        {true, AVERROR_INVALIDDATA, true, true, 9, true, ErrorAction::kRetry, 10},
        {false, AVERROR_INVALIDDATA, true, true, 0, false, ErrorAction::kRetry, 1},
        {true, AVERROR_INVALIDDATA, true, false, 0, true, ErrorAction::kRestartAskKeyFrame, 1},
        {true, AVERROR_INVALIDDATA, true, false, 5, true, ErrorAction::kRestartAskKeyFrame, 6},
        {false, AVERROR_INVALIDDATA, true, false, 0, false, ErrorAction::kRestartAskKeyFrame, 1},
        {false, AVERROR_INPUT_CHANGED, false, false, 0, true, ErrorAction::kNothing, 0},
        {false, AVERROR_EOF, false, false, 0, true, ErrorAction::kNothing, 0},
        {false, AVERROR(EAGAIN), false, false, 0, true, ErrorAction::kWaitOutput, 0},
        {false, AVERROR(EINVAL), false, false, 10, true, ErrorAction::kLimit, 11},
        {false, AVERROR_INVALIDDATA, false, false, 9, true, ErrorAction::kNothing, 10},
        {false, AVERROR_INVALIDDATA, false, false, 10, true, ErrorAction::kLimit, 11},
        // A new context would read the frame's SPS again and refuse it the
        // same way (FFmpeg may be refusing its size): the sender is asked.
        {true, AVERROR_INVALIDDATA, true, false, 0, true, ErrorAction::kRestartAskKeyFrame, 1, true},
        {true, AVERROR_INVALIDDATA, true, true, 0, true, ErrorAction::kRestartAskKeyFrame, 1, true},
        {false, AVERROR_INVALIDDATA, true, false, 0, true, ErrorAction::kRestartAskKeyFrame, 1, true},
        {true, AVERROR_INVALIDDATA, false, false, 0, true, ErrorAction::kNothing, 1, true},
        {true, AVERROR(EAGAIN), true, false, 0, true, ErrorAction::kWaitOutput, 0, true},
    };
    for (const auto& c : cases) {
        int fail = c.failBefore;
        // Not the row's hw flag but a counter the functions take by reference. Its value is not
        // checked here.
        int hw = 0;
        const vrl::decoder::Chance chance = c.chanceYes ? vrl::decoder::Chance(always) : vrl::decoder::Chance(never);
        const ErrorAction a = c.send
                                  ? vrl::decoder::onSendError(c.ret, c.first, c.carriesSps, c.hw, fail, hw, chance)
                                  : vrl::decoder::onReceiveError(c.ret, c.first, c.carriesSps, c.hw, fail, hw, chance);
        EXPECT_EQ(a, c.action) << c.send << " " << c.ret << " " << c.failBefore << " " << c.carriesSps;
        EXPECT_EQ(fail, c.failAfter) << c.send << " " << c.ret << " " << c.failBefore << " " << c.carriesSps;
    }
}

TEST(ThreadCreator, JoinJoinableAndRelease) {
    // A creator that was never started must accept join() as a no-op, so that owners can join
    // without first asking whether they started it.
    ThreadCreator none;
    none.join();
    EXPECT_FALSE(none.joinable());

    ThreadCreator t;
    std::atomic<bool> ran{false};
    t.body = [&] { ran.store(true); };
    t.start(0.5);
    // A thread whose body has returned stops being joinable by itself, before anyone joins it. The
    // join() that follows therefore meets a finished thread and has to return at once.
    EXPECT_TRUE(waitUntil([&] { return ran.load() && !t.joinable(); }));
    t.join();
    EXPECT_FALSE(t.joinable());

    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
    ThreadCreator r;
    // The body stays in its loop until it is told to leave, so destory() below is certain to meet
    // a running thread. If it waited for that thread, the test would hang there.
    r.body = [&] {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done.store(true);
    };
    r.start(0.9);
    EXPECT_TRUE(r.joinable());
    r.destory();
    EXPECT_FALSE(r.joinable());
    release.store(true);
    // The released thread still refers to this test's local variables. Waiting for done, the last
    // of them it touches, keeps them alive for as long as it needs them.
    EXPECT_TRUE(waitUntil([&] { return done.load(); }));
}

using vrl::decoder::HeldPictureLedger;

// Shares of a ledger of 100 bytes, step by step: a share grows only into
// the room the others leave, always shrinks, and gives its bytes back once
// however it ends (released, released again, moved from, replaced,
// destroyed, or taken into another ledger).
TEST(HeldPictureLedger, ASharesBytesAreCountedOnceWhateverBecomesOfIt) {
    // The ledgers are declared before the shares and so destroyed after them. A share gives its
    // bytes back when it ends, and its ledger has to be there still.
    HeldPictureLedger ledger(100);
    HeldPictureLedger other(100);
    HeldPictureLedger::Share a;
    HeldPictureLedger::Share b;
    // hold() sets a share's new total and does not add to it: with a at 60, b may not have 41
    // because that makes 101, but 40 fits exactly. Once a is down to 10, b can go up to 90. A
    // refused call leaves the share as it was, which the steps check through bytes().
    const struct Step {
        const char* what;
        std::function<bool()> act;
        uint64_t held;  // by `ledger` after the step
    } steps[] = {
        {"a takes 60", [&] { return ledger.hold(a, 60) && a.bytes() == 60; }, 60},
        {"b finds no room for 41", [&] { return !ledger.hold(b, 41) && b.bytes() == 0; }, 60},
        {"b takes the last 40", [&] { return ledger.hold(b, 40); }, 100},
        {"a cannot grow", [&] { return !ledger.hold(a, 61) && a.bytes() == 60; }, 100},
        {"a shrinks", [&] { return ledger.hold(a, 10); }, 50},
        {"b grows into the room a left", [&] { return ledger.hold(b, 90); }, 100},
        {"a's own bytes are room for it", [&] { return ledger.hasRoomFor(a, 10) && !ledger.hasRoomFor(a, 11); }, 100},
        {"a released twice", [&] { a.release(); a.release(); return a.bytes() == 0; }, 90},
        {"a lowered total keeps what is held and refuses more",
         [&] {
             // The total drops to 50 while b holds 90. Nothing is taken away from b, and b may go
             // down to 80 although that is still above the total; a, which holds nothing, may not
             // take even 1.
             ledger.setTotalForTesting(50);
             return !ledger.hold(a, 1) && !ledger.hasRoomFor(a, 1) && ledger.hold(b, 80);
         },
         80},
        {"b shrinks to nothing", [&] { return ledger.hold(b, 0); }, 0},
        {"b moved into a",
         [&] {
             if (!ledger.hold(b, 30)) return false;
             a = std::move(b);
             return a.bytes() == 30 && b.bytes() == 0;
         },
         30},
        {"a replaced by an empty share",
         [&] {
             a = HeldPictureLedger::Share();
             return a.bytes() == 0;
         },
         0},
        {"a moved into a share that ends",
         [&] {
             // The share inside the inner braces takes over the 20 bytes and ends at the closing
             // brace, so they must be back before this step returns.
             if (!ledger.hold(a, 20)) return false;
             { HeldPictureLedger::Share c(std::move(a)); }
             return a.bytes() == 0;
         },
         0},
        {"b taken from another ledger", [&] { return other.hold(b, 30) && ledger.hold(b, 20) && other.held() == 0; }, 20},
        {"b given back", [&] { b.release(); return other.held() == 0; }, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_TRUE(step.act());
        EXPECT_EQ(ledger.held(), step.held);
    }
}

// One decoder's account in a ledger of 100 bytes, step by step: the ledger
// holds the larger of its reservation and its charges; a charge past the
// decoder's bound (60) or the ledger's room is refused and remembered once;
// charges freed after the reservation went, or after the decoder ended, on
// another thread, go back once.
TEST(DecoderPictureAccount, TheLedgerHoldsTheLargerOfItsReservationAndItsCharges) {
    using vrl::decoder::DecoderPictureAccount;
    HeldPictureLedger ledger(100);
    // Shared ownership, because a later step hands the account to another thread and lets it end
    // there, the way a picture buffer can outlive its decoder.
    auto a = std::make_shared<DecoderPictureAccount>(ledger, 60);
    DecoderPictureAccount b(ledger, 100);
    // With 40 charged, a charge of 21 would make 61, over the bound of 60. takeRefusal() reports
    // that total once and then 0. Later b holds 60, so the ledger is full and a charge of 1 is
    // refused with 41, although a's own bound would allow it. A reservation cut to 10 frees
    // nothing while 40 are charged.
    const struct Step {
        const char* what;
        std::function<bool()> act;
        uint64_t held;  // by the ledger after the step
    } steps[] = {
        {"a reserves 30", [&] { return a->reserve(30) && a->reserved() == 30; }, 30},
        {"charges within the reservation take nothing more", [&] { return a->charge(20) && a->charged() == 20; }, 30},
        {"charges past it grow what is held", [&] { return a->charge(20) && a->charged() == 40; }, 40},
        {"a charge past the decoder's bound is refused and remembered once",
         [&] { return !a->charge(21) && a->charged() == 40 && a->takeRefusal() == 61 && a->takeRefusal() == 0; }, 40},
        {"a charge up to the bound is taken",
         [&] {
             // The peak of 60 has to be read inside the step. By the time the loop compares what
             // is held, the 20 bytes are back and the ledger shows 40 again.
             if (!a->charge(20) || ledger.held() != 60) return false;
             a->giveBack(20);
             return a->charged() == 40;
         },
         40},
        {"b takes the rest", [&] { return b.reserve(60); }, 100},
        {"no room in the ledger: refused and remembered",
         [&] { return !a->charge(1) && a->takeRefusal() == 41 && !a->hasRoomFor(41) && a->hasRoomFor(40); }, 100},
        {"a reservation that shrinks below the charges holds them", [&] { return a->reserve(10); }, 100},
        {"b cannot reserve what a's charges hold", [&] { return !b.reserve(61) && b.reserved() == 60; }, 100},
        {"a's reservation goes, its charges stay", [&] { a->release(); return a->reserved() == 0; }, 100},
        {"a charge freed goes back", [&] { a->giveBack(15); return a->charged() == 25; }, 85},
        {"the rest freed on another thread after the decoder's end",
         [&] {
             // The weak pointer shows that the account itself was destroyed on the other thread,
             // not only that its bytes came back. After the move a is null, so no later step may
             // use it.
             std::weak_ptr<DecoderPictureAccount> gone = a;
             std::shared_ptr<DecoderPictureAccount> lastBuffer = std::move(a);
             std::thread([&] {
                 lastBuffer->giveBack(25);
                 lastBuffer.reset();
             }).join();
             return gone.expired();
         },
         60},
        {"b ends", [&] { b.release(); return true; }, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_TRUE(step.act());
        EXPECT_EQ(ledger.held(), step.held);
    }
}

// Threads that meet at the limit: of kThreads taking kBytes at once, only as
// many as the total fits get their share, round after round; shares that
// grow and shrink on every thread at once never take the ledger past its
// total, and all of it goes back.
TEST(HeldPictureLedger, ThreadsMeetingAtTheLimitNeverTakeMoreThanTheTotal) {
    constexpr int kThreads = 8;
    constexpr uint64_t kBytes = 1000;
    constexpr uint64_t kFit = 3;
    constexpr int kRounds = 100;
    // The total is 3999: three shares of 1000 fit, and a fourth would be one byte over. A check
    // that is off by one, or one made apart from the taking, would let a fourth thread in.
    HeldPictureLedger ledger(kFit * kBytes + kBytes - 1);
    for (int round = 0; round < kRounds; ++round) {
        // Sized in full before any thread starts, so that each thread works on its own element and
        // the vector never moves them.
        std::vector<HeldPictureLedger::Share> shares(kThreads);
        std::atomic<int> ready{0};
        std::atomic<int> taken{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Each thread reports in and then spins until all eight have, so the hold() calls
                // fall as close together as possible. Started one by one, early threads could
                // finish before the last began.
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                if (ledger.hold(shares[static_cast<size_t>(t)], kBytes)) taken.fetch_add(1);
            });
        }
        for (std::thread& t : threads) t.join();
        ASSERT_EQ(static_cast<uint64_t>(taken.load()), kFit) << "round " << round;
        ASSERT_EQ(ledger.held(), kFit * kBytes);
        shares.clear();
        ASSERT_EQ(ledger.held(), 0u);
    }

    constexpr int kChanges = 20000;
    std::atomic<int> running{kThreads};
    std::atomic<uint64_t> most{0};
    // The most held seen, by a watcher and by each thread after its change
    // (a busy machine may not run the watcher while the others change).
    const auto sample = [&] {
        const uint64_t h = ledger.held();
        uint64_t seen = most.load();
        // A failed exchange loads the current maximum into seen, so the loop ends either when this
        // value is stored or when another thread has stored one at least as large.
        while (h > seen && !most.compare_exchange_weak(seen, h)) {
        }
    };
    std::thread watcher([&] {
        while (running.load() > 0) sample();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeded with the thread's number, so the requested sizes are the same on every run;
            // only the way the threads interleave differs.
            std::mt19937 random(static_cast<uint32_t>(t));
            std::uniform_int_distribution<uint64_t> size(0, 2 * kBytes);
            HeldPictureLedger::Share share;
            for (int i = 0; i < kChanges; ++i) {
                // The result is ignored on purpose. Eight shares of up to 2000 ask for far more
                // than 3999, so refusals are expected, and a refused share goes on with what it
                // had.
                ledger.hold(share, size(random));
                sample();
            }
            running.fetch_sub(1);
        });
    }
    for (std::thread& t : threads) t.join();
    watcher.join();
    EXPECT_LE(most.load(), ledger.total());
    // Keeps the check above from passing on a ledger that held next to nothing. Every share ends
    // with its thread, so after the joins not a byte may remain.
    EXPECT_GT(most.load(), kBytes);
    EXPECT_EQ(ledger.held(), 0u);
}

// Room that frees goes to the shares refused before, in the order they
// were refused, each for the room it lacks; what frees beyond a waiter, or
// too little for it, stays anyone's. Step by step on a ledger of 100.
TEST(HeldPictureLedger, RoomThatFreesIsClaimedByTheWaitersInTheOrderTheyWereRefused) {
    // Claims run out on the kit's clock. With a clock that only moves when told to, a slow machine
    // cannot let one expire between two steps.
    vrl::ScopedManualClock clock;
    HeldPictureLedger ledger(100);
    HeldPictureLedger::Share a;
    HeldPictureLedger::Share b;
    HeldPictureLedger::Share first;
    HeldPictureLedger::Share second;
    HeldPictureLedger::Share newcomer;
    // The most a share holding nothing, and in no line, may take now.
    const auto roomForANewcomer = [&] {
        // Asks for one byte more each time until the ledger says no, and stops at the total.
        // hasRoomFor() only asks, so measuring after each step does not change the line or what is
        // held.
        const HeldPictureLedger::Share none;
        uint64_t room = 0;
        while (room <= ledger.total() && ledger.hasRoomFor(none, room + 1)) ++room;
        return room;
    };
    // When a ends, 60 bytes free up: the first waiter claims 50 and the 10 left are too few for
    // the second, so they stay open to anyone. Holding 20 leaves 30 of that claim reserved. When b
    // ends, 40 more join the 10, the second claims its 40, and 10 remain for a newcomer.
    const struct Step {
        const char* what;
        std::function<bool()> act;
        uint64_t newcomerRoom;  // after the step
    } steps[] = {
        {"a and b fill the room", [&] { return ledger.hold(a, 60) && ledger.hold(b, 40); }, 0},
        {"the first refused waits for 50",
         [&] { return !ledger.hold(first, 50) && ledger.wait(first, 50) && ledger.waits(first); }, 0},
        {"the second refused waits for 40 behind it",
         [&] { return !ledger.hold(second, 40) && ledger.wait(second, 40) && ledger.waits(second); }, 0},
        {"refused again, the first keeps its place", [&] { return !ledger.hold(first, 50) && ledger.wait(first, 50); },
         0},
        {"a ends: the first claims 50 of the 60, the 10 left are too few for the second",
         [&] {
             a.release();
             return ledger.hasRoomFor(first, 50) && !ledger.hasRoomFor(second, 40) && !ledger.hold(newcomer, 11);
         },
         10},
        {"the first takes its claim in pieces; what it has not taken stays its own",
         [&] { return ledger.hold(first, 20) && ledger.waits(first) && !ledger.hold(newcomer, 11); }, 10},
        {"the rest of it ends the first's wait",
         [&] { return ledger.hold(first, 50) && !ledger.waits(first) && ledger.held() == 90; }, 10},
        {"b ends: the second claims 40 of the 50", [&] { b.release(); return ledger.hasRoomFor(second, 40); }, 10},
        {"a newcomer takes what is beyond the claim", [&] { return ledger.hold(newcomer, 10); }, 0},
        {"the second's bytes and the claim are all there is",
         [&] { return ledger.hold(second, 40) && !ledger.waits(second) && ledger.held() == 100; }, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_TRUE(step.act());
        EXPECT_EQ(roomForANewcomer(), step.newcomerRoom);
    }
}

// How a claim ends. A ledger of 100 is full; a waiter refused 60 waits
// (`waitedMs` before the room frees); the holder ends, so the waiter claims
// 60 of it; then the row's step. What a newcomer may take shows whether the
// claim still stands. A claim lasts kClaimMs from when the room was claimed,
// however long its waiter waited before.
TEST(HeldPictureLedger, AClaimEndsWhenItsWaiterTakesItLeavesOrLetsItRunOut) {
    constexpr uint64_t kTotal = 100;
    constexpr uint64_t kWants = 60;
    constexpr int64_t kClaimMs = HeldPictureLedger::kClaimMs;
    const struct Row {
        const char* name;
        int64_t waitedMs;
        std::function<void(HeldPictureLedger&, HeldPictureLedger::Share&)> step;
        uint64_t newcomerRoom;
    } rows[] = {
        {"nothing happens", 0, [](HeldPictureLedger&, HeldPictureLedger::Share&) {}, kTotal - kWants},
        {"a long wait before the room freed", 10 * kClaimMs, [](HeldPictureLedger&, HeldPictureLedger::Share&) {},
         kTotal - kWants},
        {"almost the claim's time passes", 0,
         [](HeldPictureLedger&, HeldPictureLedger::Share&) { vrl::KitClock::advanceMsForTesting(kClaimMs - 1); },
         kTotal - kWants},
        {"the claim's time passes", 0,
         [](HeldPictureLedger&, HeldPictureLedger::Share&) { vrl::KitClock::advanceMsForTesting(kClaimMs); }, kTotal},
        {"waiting for less keeps the claim's start", 0,
         [](HeldPictureLedger& l, HeldPictureLedger::Share& w) {
             // The claim is one millisecond from its end when the waiter lowers its wish to 30. If
             // that restarted the time, 70 would be free after the last millisecond; that all 100
             // are free shows the first start still counts.
             vrl::KitClock::advanceMsForTesting(kClaimMs - 1);
             l.wait(w, kWants / 2);
             vrl::KitClock::advanceMsForTesting(1);
         },
         kTotal},
        {"the waiter takes it", 0, [](HeldPictureLedger& l, HeldPictureLedger::Share& w) { l.hold(w, kWants); },
         kTotal - kWants},
        {"the waiter takes less and stops waiting", 0,
         [](HeldPictureLedger& l, HeldPictureLedger::Share& w) {
             // Of the 60 claimed, 30 are now held. Leaving the line gives up the other 30, so a
             // newcomer finds 70.
             l.hold(w, kWants / 2);
             l.stopWaiting(w);
         },
         kTotal - kWants / 2},
        {"the waiter stops waiting", 0,
         [](HeldPictureLedger& l, HeldPictureLedger::Share& w) { l.stopWaiting(w); }, kTotal},
        {"the waiter ends", 0,
         [](HeldPictureLedger&, HeldPictureLedger::Share& w) { HeldPictureLedger::Share ended(std::move(w)); },
         kTotal},
        {"the waiter is replaced", 0,
         [](HeldPictureLedger&, HeldPictureLedger::Share& w) { w = HeldPictureLedger::Share(); }, kTotal},
        {"the waiter waits in another ledger", 0,
         [](HeldPictureLedger&, HeldPictureLedger::Share& w) {
             // Static because the share is still in this ledger's line when the step returns, and
             // leaves it only when the row's waiter ends. With a total of 0 even one byte is
             // lacking, so the share does get a place.
             static HeldPictureLedger other(0);
             other.wait(w, 1);
         },
         kTotal},
        {"the waiter takes part of it and gives that back: the rest stays claimed", 0,
         [](HeldPictureLedger& l, HeldPictureLedger::Share& w) {
             // The 30 bytes it took and gave back are anyone's, while the 30 it never took stay
             // claimed. A newcomer finds 40 + 30 = 70.
             l.hold(w, kWants / 2);
             w.release();
         },
         kTotal - kWants / 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        vrl::ScopedManualClock clock;
        HeldPictureLedger ledger(kTotal);
        HeldPictureLedger::Share holder;
        HeldPictureLedger::Share waiter;
        ASSERT_TRUE(ledger.hold(holder, kTotal));
        ASSERT_FALSE(ledger.hold(waiter, kWants));
        ASSERT_TRUE(ledger.wait(waiter, kWants));
        vrl::KitClock::advanceMsForTesting(row.waitedMs);
        holder.release();
        HeldPictureLedger::Share newcomer;
        // Checks the starting point before the row's step: the claim on 60 stands, so 41 is one
        // byte too many for a newcomer. Without this, rows that expect the whole room free could
        // pass with no claim ever made.
        ASSERT_FALSE(ledger.hasRoomFor(newcomer, kTotal - kWants + 1));
        row.step(ledger, waiter);
        EXPECT_TRUE(ledger.hasRoomFor(newcomer, row.newcomerRoom));
        // Together with the line above this pins the room to one exact number. For rows where
        // everything is free, the extra byte goes past the total itself.
        EXPECT_FALSE(ledger.hasRoomFor(newcomer, row.newcomerRoom + 1));
    }
}

// The line holds kMaxWaiting shares; one refused beyond them has no place
// and takes what room it finds, as every share did before there was a line.
// A share that lacks nothing gets no place either.
TEST(HeldPictureLedger, TheLineIsBounded) {
    vrl::ScopedManualClock clock;
    HeldPictureLedger ledger(10);
    HeldPictureLedger::Share holder;
    ASSERT_TRUE(ledger.hold(holder, 10));
    std::vector<HeldPictureLedger::Share> waiters(HeldPictureLedger::kMaxWaiting);
    // Each waiter asks for 100 in a ledger of 10, so none can ever be served. They fill the line
    // but claim nothing when the room frees, which leaves the 10 bytes open to a share without a
    // place.
    for (HeldPictureLedger::Share& w : waiters) ASSERT_TRUE(ledger.wait(w, 100));
    HeldPictureLedger::Share late;
    EXPECT_FALSE(ledger.wait(late, 5));
    EXPECT_FALSE(ledger.waits(late));
    holder.release();
    EXPECT_TRUE(ledger.hold(late, 5)) << "none of the waiters fits: the room is anyone's";
    EXPECT_FALSE(ledger.wait(late, 5)) << "it lacks nothing";
    // Ending a share takes it out of the line, and that is the only thing that makes the place for
    // the next one.
    waiters.pop_back();
    HeldPictureLedger::Share next;
    EXPECT_TRUE(ledger.wait(next, 100)) << "a place left";
}

// Ticks run on the kit's clock: with a tick an hour long, moving test time
// by the hour brings it at once.
TEST(CostTimeMetrix, TicksAndStops) {
    // An hour is far longer than the test runs, so a tick can only come from the clock being
    // moved, never from real time passing.
    constexpr unsigned long long kHourMs = 3600 * 1000;
    vrl::ScopedManualClock clock;
    boost::asio::io_context io;
    // Without the guard run() would return as soon as it found nothing to do, possibly before the
    // metric starts its first timer, and no tick would ever be delivered.
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    {
        std::atomic<int> ticks{0};
        auto m = std::make_shared<OXCodecCostTimeMetrix>(
            [&io]() { return std::make_shared<vrl::SteadyTimer>(io); }, io.get_executor());
        // Set before the first sample, since that sample starts the timer with the period it
        // finds.
        m->periodMs.store(kHourMs);
        m->onMeasured = [&](MetrixSameTickBase*) { ticks.fetch_add(1); };
        EXPECT_EQ(m->detail(), "Not run yet");
        // The first sample opens the tick; the ones after it are what the
        // tick closes.
        m->add(OXCodecCostTimeMetrix::kTotal, 7);
        m->add(OXCodecCostTimeMetrix::kTotal, 5);
        m->add(OXCodecCostTimeMetrix::kSend, 3);
        // The timer fires on the runner thread, not inside this call, so the tick count is atomic
        // and has to be waited for.
        vrl::KitClock::advanceMsForTesting(static_cast<int64_t>(kHourMs));
        EXPECT_TRUE(waitUntil([&] { return ticks.load() >= 1; }, std::chrono::seconds(10)));
        EXPECT_GT(m->stage(OXCodecCostTimeMetrix::kTotal).lastValue(), 0);
        const VRLPublicIndicator ind = m->totalIndicator();
        // The maximum covers the sample that opened the tick too: the ones after it were 5 and 3,
        // and only that first one was 7.
        EXPECT_EQ(ind.maximum, 7);
        EXPECT_TRUE(ind.unset);
        m->reset();
        EXPECT_EQ(m->stage(OXCodecCostTimeMetrix::kTotal).lastValue(), 0);
        // The callback refers to the tick counter in this block, so the metric is stopped before
        // the counter goes out of scope while the runner thread is still alive.
        m->stop();
    }
    {
        // A maker without a timer stops the metric at the first sample.
        auto m = std::make_shared<OXCodecCostTimeMetrix>([]() { return nullptr; }, io.get_executor());
        m->add(OXCodecCostTimeMetrix::kTotal, 1);
        EXPECT_TRUE(m->isStopped());
    }
    // The guard has to go first: it is what keeps run() from returning, and joining the runner
    // while it is held would wait forever.
    guard.reset();
    runner.join();
}

}  // namespace
