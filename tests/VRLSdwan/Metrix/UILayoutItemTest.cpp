/*
 * Checks the wire format and the geometry queries of VRLMetrixDataUILayout. Layouts built by
 * layoutWith go through toData and come back through initWithData, while malformed extension bytes
 * are handed to initExtra directly. The item is a 9-byte header followed by 16 bytes per member,
 * with an optional type-6 extension for forced stream types and decoder capability. The later
 * tests leave the encoding aside and compare view areas with the screen, with each other and with
 * what a given viewer sees.
 */
#include <gtest/gtest.h>

#include "tests/VRLSdwan/Metrix/MetrixTestSupport.h"
#include "VRLSdwan/Metrix/VRLMetrixDataUILayout.h"
#include "tests/support/LogCapture.h"

using namespace metrixtest;

namespace {

std::shared_ptr<VRLMetrixDataUILayout> layoutWith(std::vector<std::tuple<long long, int, int>> views, int sw = 1280,
                                                  int sh = 720) {
    auto l = VRLMetrixDataUILayout::init();
    l->screenWidth = static_cast<int16_t>(sw);
    l->screenHeight = static_cast<int16_t>(sh);
    // Views are laid side by side: each starts where the previous one ends, so their rectangles
    // don't overlap.
    int x = 0;
    for (auto [uid, w, h] : views) {
        VRLMemberUIExStruct_t m;
        m.uid = uid;
        m.x = static_cast<int16_t>(x);
        m.width = static_cast<int16_t>(w);
        m.height = static_cast<int16_t>(h);
        x += w;
        l->members.push_back(m);
    }
    return l;
}

TEST(UILayoutItem, GoldenBytes) {
    auto empty = VRLMetrixDataUILayout::init();
    empty->setFlag(VRLMetrixDataUILayout::kCameraOn | VRLMetrixDataUILayout::kMuted);
    empty->screenWidth = 1080;
    empty->screenHeight = 720;
    // Type 05, total length 0x0009 including this header, flags 0x0009, width 0x0438 = 1080 and
    // height 0x02d0 = 720, all big-endian.
    EXPECT_EQ(hex(empty->toData()), "050009" "0009" "0438" "02d0");

    auto three = layoutWith({{1, 10, 10}, {2, 10, 10}, {3, 10, 10}});
    auto data = three->toData();
    // 9 + 3 * 16 = 57 = 0x39. With no forced stream type, no extension is appended.
    EXPECT_EQ(data.size(), 57u);
    EXPECT_EQ(hex(data).substr(0, 6), "050039");
    three->members[0].forcedStreamType = 2;
    data = three->toData();
    ASSERT_EQ(data.size(), 66u);
    // Two hex digits a byte put offset 114 at byte 57, right after the records. The item has type
    // 06 and length 9, then entry type 01 of one 4-byte word whose first nibble is member 0's
    // stream type.
    EXPECT_EQ(hex(data).substr(114), "060009010120000000");

    three->members[1].forcedStreamType = 2;
    three->members[2].forcedStreamType = 3;
    three->members[0].forcedStreamType = 1;
    // One nibble per member in list order, padded with a zero nibble to whole bytes: 1, 2, 3
    // become 12 30.
    EXPECT_EQ(hex(_force_stream_type_extra_to_data(*three)), "1230");

    auto back = VRLMetrixDataUILayout::initWithData(three->toData());
    ASSERT_TRUE(back);
    ASSERT_EQ(back->members.size(), 3u);
    EXPECT_EQ(back->members[0].forcedStreamType, 1);
    EXPECT_EQ(back->members[1].forcedStreamType, 2);
    EXPECT_EQ(back->members[2].forcedStreamType, 3);
}

TEST(UILayoutItem, DecoderCapabilityTravelsInTheExtension) {
    auto l = layoutWith({{5, 100, 100}});
    l->decoderCapacity = std::make_shared<OXVideoDecoderCapacity>();
    const auto cap = l->decoderCapacity->toData();
    const auto data = l->toData();
    auto back = VRLMetrixDataUILayout::initWithData(data);
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->decoderCapacity);
    EXPECT_EQ(bytesOf(back->decoderCapacity->toData()), bytesOf(cap));
}

TEST(UILayoutItem, WriteExtraPadsAndRefusesOversizedData) {
    vrltest::LogCapture log;
    const struct {
        size_t size;
        size_t written;
        // An entry is a type byte, a count of 4-byte words, then zero or more words. So 5 bytes
        // pad to 8 and make 10 with the header, and 1020 bytes fill the largest count, 255. One
        // byte more would need 256 words, so nothing is written; empty data still yields a header
        // with count 0.
        int words;
    } cases[] = {{5, 10, 2}, {1020, 1022, 255}, {1021, 0, -1}, {0, 2, 0}};
    for (const auto& c : cases) {
        boost::asio::streambuf out;
        shared_const_buffer data(std::string(c.size, 'x'));
        _write_extra(out, data, 9, "test_entry");
        EXPECT_EQ(out.size(), c.written) << c.size;
        if (c.words >= 0 && out.size() >= 2) {
            const auto* p = static_cast<const uint8_t*>(out.data().data());
            EXPECT_EQ(p[1], c.words);
        }
    }
    EXPECT_TRUE(log.contains("test_entry size len > 1020:1021, cannot write."));
    EXPECT_TRUE(log.contains("len should not be 0."));
}

TEST(UILayoutItem, MalformedEntriesApplyWhatCameBefore) {
    auto l = layoutWith({{1, 1, 1}, {2, 1, 1}});
    vrltest::LogCapture log;
    // first entry: stream types 3,1 ; second announces 4 words with 1 byte left
    l->initExtra(unhex("0101310000000204aa").data(), 9);
    // The entry's first two nibbles, 3 and 1, go to members 0 and 1, and the failure of the second
    // entry doesn't undo them.
    EXPECT_EQ(l->members[0].forcedStreamType, 3);
    EXPECT_EQ(l->members[1].forcedStreamType, 1);
    EXPECT_TRUE(log.contains("invalid extra: type:2"));

    // words 0: logged, only the two header bytes consumed
    auto l2 = layoutWith({{1, 1, 1}});
    l2->initExtra(unhex("0200010120000000").data(), 8);
    EXPECT_TRUE(log.contains("type_size should not be 0"));
    EXPECT_EQ(l2->members[0].forcedStreamType, 2);

    // type-6 item with length field 2: logged, entries still read to the end
    auto l3 = layoutWith({{1, 1, 1}});
    // This overload takes the whole item including its 3-byte header, whereas the pointer form
    // above starts at the first entry.
    l3->initExtra(buf(unhex("060002010130000000")));
    EXPECT_TRUE(log.contains("error UIlayout len in data: 2"));
    EXPECT_EQ(l3->members[0].forcedStreamType, 3);
}

TEST(UILayoutItem, ParserKeepsAtMostTheLimitAndSkipsTheRest) {
    auto big = layoutWith({});
    for (int i = 0; i < 160; ++i) big->members.push_back({1000 + i, 0, 0, 1, 1, 0});
    // The writer writes at most the limit.
    EXPECT_EQ(big->toData().size(), 9u + 16 * VRLMetrixDataUILayout::kMaxMembers);

    // A peer announcing 160 records, followed by an extension for the first ones.
    std::vector<uint8_t> raw = {5, 0, 0, 0, 0, 0, 10, 0, 10};
    const int n = 160;
    // 9 + 16 * 160 = 2569 = 0x0A09. The announced length covers the 160 records but not the
    // extension item appended after them.
    raw[1] = static_cast<uint8_t>((9 + 16 * n) >> 8);
    raw[2] = static_cast<uint8_t>(9 + 16 * n);
    for (int i = 0; i < n; ++i) {
        // Seven zero bytes and i form a big-endian 64-bit uid, so each uid equals its record's
        // index; eight more bytes complete the 16-byte record.
        for (int k = 0; k < 7; ++k) raw.push_back(0);
        raw.push_back(static_cast<uint8_t>(i));
        for (int k = 0; k < 8; ++k) raw.push_back(1);
    }
    for (uint8_t b : unhex("060009010120000000")) raw.push_back(b);
    auto parsed = VRLMetrixDataUILayout::initWithData(buf(raw));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->members.size(), VRLMetrixDataUILayout::kMaxMembers);
    EXPECT_EQ(parsed->members[149].uid, 149);
    EXPECT_EQ(parsed->members[0].forcedStreamType, 2);  // the extension, not record bytes
}

TEST(UILayoutItem, RatioQueries) {
    auto l = layoutWith({{1, 10, 10}, {2, 10, 10}, {3, 10, 5}});
    // The areas are 100, 100 and 50. The expected values fit a member's area over the sum of all
    // areas at least as large: 100 / 200 = 0.5 for the first two and 50 / 250 = 0.2 for the third.
    EXPECT_FLOAT_EQ(l->uiBiggestRatioOfMember(1), 0.5f);
    EXPECT_FLOAT_EQ(l->uiBiggestRatioOfMember(2), 0.5f);
    EXPECT_FLOAT_EQ(l->uiBiggestRatioOfMember(3), 0.2f);
    // An unknown member and an empty layout both answer -1, unlike uiRatioOfMember, which answers
    // 0 for an unknown member.
    EXPECT_FLOAT_EQ(l->uiBiggestRatioOfMember(4), -1.0f);
    EXPECT_FLOAT_EQ(VRLMetrixDataUILayout::init()->uiBiggestRatioOfMember(1), -1.0f);
    auto zeroScreen = layoutWith({{1, 10, 10}}, 0, 720);
    // A screen without width has no area to divide by; the ratio is then 1.
    EXPECT_FLOAT_EQ(zeroScreen->uiRatioOfMember(1), 1.0f);
    auto l2 = layoutWith({{1, 640, 360}}, 1280, 720);
    EXPECT_FLOAT_EQ(l2->uiRatioOfMember(1), 0.25f);
    EXPECT_FLOAT_EQ(l2->uiRatioOfMember(9), 0.0f);
    EXPECT_EQ(l2->uiVideoSizeOfMember(1), 640 * 360);
}

TEST(UILayoutItem, ViewOfMeFilling) {
    // viewer 7 shows itself (preview), member 1 big and this user (2) small
    auto l = layoutWith({{7, 100, 100}, {1, 400, 300}, {2, 100, 10}});
    l->members[2].forcedStreamType = 2;
    OXMemberUIOfMeInfo info;
    // The totals come first: the per-member call below reads the biggest area from the same info.
    l->refreshOXMemberUITotalInfo(info, 7);
    EXPECT_EQ(info.memberCount, 3);
    EXPECT_FLOAT_EQ(info.biggestArea, 120000.0f);
    const float area = l->refreshOXMemberUIOfMeInfo(info, 2);
    EXPECT_FLOAT_EQ(area, 12000.0f);  // raised to biggest / 10
    // 120000 for member 1 plus the raised 12000 for member 2. The viewer's own 10000 preview is
    // left out, though memberCount includes it.
    EXPECT_FLOAT_EQ(info.totalArea, 132000.0f);
    EXPECT_TRUE(info.viewerShowsSelf);
    EXPECT_EQ(info.width, 100);
    EXPECT_EQ(info.streamType, 2);
    EXPECT_FLOAT_EQ(l->refreshOXMemberUIOfMeInfo(info, 99), 0.0f);
}

}  // namespace
