// The parameter-set split the recording writer uses for the container's codec
// configuration, checked against FFmpeg's own extract_extradata filter on
// real libx264 and libx265 output, in both layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
}

#include "OXKit/ffmpeg_native/NALUnitUtil.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/support/TestDataDir.h"

namespace {

// What extract_extradata hands out as new extradata for one access unit.
std::string extractExtradata(AVCodecID codec, const std::string& unit) {
    const AVBitStreamFilter* filter = av_bsf_get_by_name("extract_extradata");
    AVBSFContext* ctx = nullptr;
    std::string out;
    if (filter == nullptr || av_bsf_alloc(filter, &ctx) < 0) return out;
    ctx->par_in->codec_id = codec;
    ctx->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
    AVPacket* pkt = av_packet_alloc();
    if (av_bsf_init(ctx) >= 0 && av_new_packet(pkt, static_cast<int>(unit.size())) >= 0) {
        memcpy(pkt->data, unit.data(), unit.size());
        pkt->flags |= AV_PKT_FLAG_KEY;
        if (av_bsf_send_packet(ctx, pkt) >= 0 && av_bsf_receive_packet(ctx, pkt) >= 0) {
            size_t size = 0;
            const uint8_t* side = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &size);
            if (side != nullptr) out.assign(reinterpret_cast<const char*>(side), size);
        }
    }
    av_packet_free(&pkt);
    av_bsf_free(&ctx);
    return out;
}

// The NAL units of an Annex-B block without their start codes and without
// trailing zero bytes: FFmpeg writes 3-byte start codes for HEVC and keeps the
// zero that leads the next 4-byte start code, which is the same stream.
std::vector<std::string> units(const std::string& annexB) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        const size_t start = annexB.find(std::string("\x00\x00\x01", 3), pos);
        if (start == std::string::npos) break;
        const size_t payload = start + 3;
        size_t next = annexB.find(std::string("\x00\x00\x01", 3), payload);
        if (next == std::string::npos) next = annexB.size();
        std::string unit = annexB.substr(payload, next - payload);
        while (!unit.empty() && unit.back() == 0) unit.pop_back();
        out.push_back(unit);
        pos = next;
    }
    return out;
}

HEVC_CSD0_Info split(const std::string& unit) {
    HEVC_CSD0_Info info;
    NALUnitUtil::splitInfoFromIFrame(reinterpret_cast<const uint8_t*>(unit.data()), unit.size(), info);
    return info;
}

struct EncoderCase {
    const char* encoder;
    AVCodecID codec;
    bool h264;
};

}  // namespace

TEST(RecordingNalSplit, ParameterSetsEqualExtractExtradataInBothLayouts) {
    const EncoderCase cases[] = {{"libx264", AV_CODEC_ID_H264, true}, {"libx265", AV_CODEC_ID_HEVC, false}};
    for (const EncoderCase& c : cases) {
        SCOPED_TRACE(c.encoder);
        vrltest::TestDataDir dir;
        const std::string ext = c.h264 ? ".264" : ".265";
        // Three key frames, so that repeated parameter sets are split too.
        ASSERT_TRUE(vrltest::makeStream(dir.file("s" + ext), c.encoder, 320, 240, 30, 10));
        ASSERT_TRUE(vrltest::makeStream(dir.file("s.mp4"), c.encoder, 320, 240, 30, 10));
        std::vector<std::string> expected;
        for (const vrltest::AccessUnit& au : vrltest::readAccessUnits(dir.file("s" + ext))) {
            if (!au.key) continue;
            const std::string reference = extractExtradata(c.codec, au.bytes);
            ASSERT_FALSE(reference.empty());
            const std::string before = au.bytes;
            const HEVC_CSD0_Info info = split(au.bytes);
            EXPECT_EQ(au.bytes, before);
            EXPECT_EQ(info.isH264, c.h264);
            EXPECT_FALSE(info.lengthPrefixed);
            EXPECT_TRUE(info.valid());
            EXPECT_EQ(units(info.combined()), units(reference));
            EXPECT_EQ(units(reference).size(), c.h264 ? 2u : 3u);
            EXPECT_GT(info.sliceOffset, 0);
            expected.push_back(reference);
        }
        ASSERT_EQ(expected.size(), 3u);
        size_t k = 0;
        for (const vrltest::AccessUnit& au : vrltest::readAccessUnits(dir.file("s.mp4"))) {
            if (!au.key) continue;
            ASSERT_LT(k, expected.size());
            const std::string before = au.bytes;
            const HEVC_CSD0_Info info = split(au.bytes);
            EXPECT_EQ(au.bytes, before) << "the caller's length-prefixed frame must stay as it was";
            EXPECT_TRUE(info.lengthPrefixed);
            EXPECT_EQ(info.isH264, c.h264);
            EXPECT_EQ(units(info.combined()), units(expected[k++]));
        }
        EXPECT_EQ(k, expected.size());
    }
}

TEST(RecordingNalSplit, DelimiterAndTruncatedUnits) {
    const std::string sc("\x00\x00\x00\x01", 4);
    const std::string aud("\x09\xf0", 2), sps("\x67\x64\x00\x1f\xac", 5), pps("\x68\xee\x3c\x80", 4),
        idr("\x65\x88\x84\x00\x21", 5);
    const std::string frame = sc + aud + sc + sps + sc + pps + sc + idr;
    const HEVC_CSD0_Info withAud = split(frame);
    EXPECT_TRUE(withAud.isH264);
    EXPECT_EQ(withAud.combined(), sc + sps + sc + pps);
    EXPECT_EQ(withAud.sliceOffset, static_cast<int>(frame.size() - idr.size() - sc.size()));
    // Every cut of the frame, in both layouts: no read past the end, and a
    // parameter set is only reported whole.
    auto prefixed = [&](const std::string& n) {
        const uint32_t len = static_cast<uint32_t>(n.size());
        return std::string{char(len >> 24), char(len >> 16), char(len >> 8), char(len)} + n;
    };
    const std::string lengthFrame = prefixed(sps) + prefixed(pps) + prefixed(idr);
    for (const std::string* whole : {&frame, &lengthFrame}) {
        for (size_t cut = 0; cut <= whole->size(); ++cut) {
            const std::string part = whole->substr(0, cut);
            const HEVC_CSD0_Info info = split(part);
            if (!info.hasSps()) continue;
            EXPECT_NE(part.find(info.sps.substr(4)), std::string::npos);
            if (whole == &lengthFrame) {
                EXPECT_EQ(info.sps, sc + sps);
            }
        }
    }
}
