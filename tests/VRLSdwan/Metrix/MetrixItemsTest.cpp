/*
 * Pins down the wire format of the metrics items and the values computed from them. Fixed hex
 * strings fix the layout of fields, hand-made buffers probe the length checks, and tables of cases
 * cover round-trip time and loss. The last test compares the C++ code with a separate Python
 * reader in both directions: random items written here are checked by the script, then items
 * generated by the script are parsed here and serialized again. The two sides meet in text files
 * holding one item per line.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/VRLSdwan/Metrix/MetrixTestSupport.h"
#include "VRLSdwan/Metrix/VRLMetrixDataDevice.h"
#include "VRLSdwan/Metrix/VRLMetrixDataDown.h"
#include "VRLSdwan/Metrix/VRLMetrixDataNetworkInfo.h"
#include "VRLSdwan/Metrix/VRLMetrixDataRTT.h"
#include "VRLSdwan/Metrix/VRLMetrixDataRelayPerformance.h"
#include "VRLSdwan/Metrix/VRLMetrixDataUILayout.h"
#include "VRLSdwan/Metrix/VRLMetrixDataUp.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"

using namespace metrixtest;

namespace {

TEST(MetrixItems, EmptyItemsWriteTheSmallestWireForms) {
    // Bytes 1 and 2 hold the total length, header included: 0x0e is 3 header bytes plus 11 bytes
    // of fixed fields.
    EXPECT_EQ(hex(VRLMetrixDataDown::init()->toData()), "01000e0000000000000000000000");
    EXPECT_EQ(hex(VRLMetrixDataRelayPerformance::init()->toData()), "03000b0000000000000000");
    EXPECT_EQ(hex(VRLMetrixDataRTT::init()->toData()), "040003");
    // Unset fields go out as all ones, so a score never filled in reads as 255 and the bandwidth
    // as -1.
    EXPECT_EQ(hex(VRLMetrixDataNetworkInfo::init()->toData()), "070008ffffffffff");
    // The uplink report carries no length; the byte after the type is already tid, and the whole
    // is 19 bytes.
    EXPECT_EQ(hex(VRLMetrixDataUp::init()->toData()), "02" + std::string(36, '0'));
    EXPECT_EQ(VRLMetrixDataNetworkInfo::init()->timestamp, 0);
    EXPECT_EQ(VRLMetrixDataDevice::init(), nullptr);
}

TEST(MetrixItems, FilledItemsMatchTheByteTables) {
    auto d = VRLMetrixDataDown::init();
    d->bytes = 0x01020304;
    d->duration = 500;
    d->bandwidth = 800;
    d->jitter = -2;
    // Sets the number of relays, each of which adds 4 bytes: 14 + 2 * 4 = 22, the 0x16 in the
    // length field.
    d->setRelayCount(2);
    d->expected = {21, 4};
    d->received = {22, -1};
    // Numbers are big-endian, and the two lists are interleaved relay by relay: 21, 22 and then 4,
    // -1.
    EXPECT_EQ(hex(d->toData()), "01001601020304" "01f4" "00000320" "fe" "00150016" "0004ffff");

    auto u = VRLMetrixDataUp::init();
    u->tid = 3;
    u->relayField1 = 0xA1B2C3D4;
    u->relayField2 = 0xBEEF;
    u->bandwidth = 1300;
    u->expected = 40;
    u->received = 38;
    u->sentTime = 0x1234;
    u->holdCode = 210;
    EXPECT_EQ(hex(u->toData()), "0203a1b2c3d4beef00000514002800261234d2");
    // The message form puts a 3-byte prefix before the unchanged report; its 0x0013 is the 19
    // bytes that follow, not counting the prefix.
    EXPECT_EQ(hex(u->toDataForMsgExtra()), "010013" + hex(u->toData()));

    auto p = VRLMetrixDataRelayPerformance::init();
    p->targetUid = 0x0102030405060708LL;
    // The count follows the size of the vector, so three values give 11 + 3 * 2 = 17, or 0x11.
    p->values = {0, 32766, 32767};
    EXPECT_EQ(hex(p->toData()), "0300110102030405060708" "00007ffe7fff");
}

TEST(MetrixItems, ParsersGiveBackEveryWireField) {
    auto d = VRLMetrixDataDown::init();
    d->bytes = 123456;
    d->duration = -7;
    d->bandwidth = -1;
    d->jitter = 5;
    d->setRelayCount(3);
    d->expected = {1, 2, 3};
    d->received = {4, 5, 6};
    auto d2 = VRLMetrixDataDown::initWithData(d->toData());
    ASSERT_TRUE(d2);
    // Comparing serialized bytes covers all the fields at once, negative ones included.
    EXPECT_EQ(bytesOf(d2->toData()), bytesOf(d->toData()));

    auto n = VRLMetrixDataNetworkInfo::init();
    n->score = 77;
    n->bandwidthUp = -300;
    n->lossRateUp = 3;
    n->jitterBufferLoss = 9;
    auto n2 = VRLMetrixDataNetworkInfo::initWithData(n->toData());
    ASSERT_TRUE(n2);
    EXPECT_EQ(n2->score, 77);
    EXPECT_EQ(n2->bandwidthUp, -300);
    // Parsing stamps the item, whereas one made by init keeps timestamp 0.
    EXPECT_NE(n2->timestamp, 0);
}

TEST(MetrixItems, LengthAndSizeFailuresAreRefusedWithTheirText) {
    vrltest::LogCapture log;
    std::vector<uint8_t> down14 = {1, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    auto noPath = VRLMetrixDataDown::initWithData(buf(down14));
    ASSERT_TRUE(noPath);
    // A report without relays is valid at 14 bytes, but there is nothing to compute a loss from,
    // so the result is -1.
    EXPECT_EQ(noPath->lossrate(), -1);

    std::vector<uint8_t> short18(18, 0);
    short18[0] = 1;
    // The buffer holds 18 bytes. An announced 22 exceeds it and an announced 10 is below the fixed
    // 14, so both are refused, and the log names the real size each time.
    short18[2] = 22;
    EXPECT_EQ(VRLMetrixDataDown::initWithData(buf(short18)), nullptr);
    short18[2] = 10;
    EXPECT_EQ(VRLMetrixDataDown::initWithData(buf(short18)), nullptr);
    EXPECT_EQ(log.count("error data length, 18"), 2u);

    EXPECT_EQ(VRLMetrixDataUp::initWithData(buf(std::vector<uint8_t>(18, 2))), nullptr);
    EXPECT_TRUE(log.contains("error VRLMetrixDataUp data, size 18"));
    // An uplink report needs at least 19 bytes; the extra 6 here are ignored.
    std::vector<uint8_t> up25(25, 0);
    up25[0] = 2;
    up25[1] = 9;
    auto up = VRLMetrixDataUp::initWithData(buf(up25));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->tid, 9);

    EXPECT_EQ(VRLMetrixDataNetworkInfo::initWithData(buf({7, 0, 8, 1, 0, 2, 3})), nullptr);
    // Unlike the downlink report, this parser goes by the real size: 8 bytes are enough although
    // the header announces 20. The bytes 0, 2 after the score are the bandwidth.
    auto ni = VRLMetrixDataNetworkInfo::initWithData(buf({7, 0, 20, 1, 0, 2, 3, 4}));
    ASSERT_TRUE(ni);
    EXPECT_EQ(ni->bandwidthUp, 2);

    EXPECT_EQ(VRLMetrixDataRTT::initWithData(buf({5, 0, 3})), nullptr);
    EXPECT_TRUE(log.contains("error data type, size 3"));
}

TEST(MetrixItems, UplinkReportRoundTripTime) {
    vrl::ScopedManualClock clock;
    // The manual clock stands still, so the parser sees the same time as this line. Only the low
    // 16 bits travel, and now16 - ago may wrap: 100 - 150 is sent as 65486, which is again 150
    // back in 16-bit arithmetic.
    const uint16_t now16 = static_cast<uint16_t>(vrl::KitClock::serverMs());
    const struct {
        int hold;
        int ago;
        int tid;
        int rtt;
    } cases[] = {{50, 150, 0, 100}, {210, 400, 0, 100}, {0, 2500, 0, 2000}, {0, 0, 3, 100}, {255, 500, 0, 245}};
    for (const auto& c : cases) {
        auto u = VRLMetrixDataUp::init();
        u->sentTime = static_cast<uint16_t>(now16 - c.ago);
        u->holdCode = static_cast<uint8_t>(c.hold);
        u->tid = static_cast<uint8_t>(c.tid);
        vrltest::LogCapture log;
        auto parsed = VRLMetrixDataUp::initWithData(u->toData());
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->rtt, c.rtt) << c.hold << " " << c.ago;
        EXPECT_EQ(log.count("数据不合理"), c.ago == 0 ? 1u : 0u);
    }
}

TEST(MetrixItems, LossFormulas) {
    auto d = VRLMetrixDataDown::init();
    d->setRelayCount(2);
    d->expected = {10, 0};
    // Receiving 12 of 10 expected counts as no loss rather than a negative one.
    d->received = {12, 0};
    EXPECT_EQ(d->lossrate(), 0);
    d->received = {8, 0};
    EXPECT_EQ(d->lossrate(), 20);
    // Relay 1 exists but expected nothing, so -1 means unknown here; relay 2 is outside the count
    // and gets -1 with a log entry as well.
    EXPECT_EQ(d->lossrateOfRelay(1), -1);
    vrltest::LogCapture log;
    EXPECT_EQ(d->lossrateOfRelay(2), -1);
    EXPECT_TRUE(log.contains("error relay 2"));
    auto u = VRLMetrixDataUp::init();
    EXPECT_EQ(u->lossrate(), -1);
    u->expected = 50;
    u->received = 45;
    EXPECT_EQ(u->lossrate(), 10);
}

// ---- independent reader ------------------------------------------------

std::string csv(const std::vector<int16_t>& v) {
    // An empty vector gives an empty string, so the line then ends right after the separating
    // space.
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
}

std::string line(const char* kind, const shared_const_buffer& b, const std::string& fields) {
    return std::string(kind) + " " + hex(b) + " " + fields + "\n";
}

int runReference(const std::string& args) {
    // METRIX_REF_SCRIPT must be a quoted string literal, since it is joined to its neighbours at
    // compile time. The arguments reach the shell unquoted, so a path in them must not contain
    // spaces. Only standard output is dropped; error text stays visible.
    const std::string cmd = "python3 " METRIX_REF_SCRIPT " " + args + " > /dev/null";
    return std::system(cmd.c_str());
}

TEST(MetrixItems, IndependentReaderAgreesWithRandomItemsBothWays) {
    vrltest::TestDataDir dir;
    const std::string ours = dir.path() + "/ours.txt";
    const std::string theirs = dir.path() + "/theirs.txt";
    // The fixed seed repeats the same items on each run, so a disagreement can be reproduced.
    std::mt19937 rnd(20261213);
    auto s16 = [&] { return static_cast<int16_t>(rnd()); };
    std::ofstream out(ours);
    for (int i = 0; i < 300; ++i) {
        auto d = VRLMetrixDataDown::init();
        d->bytes = static_cast<int32_t>(rnd());
        d->duration = s16();
        d->bandwidth = static_cast<int32_t>(rnd());
        d->jitter = static_cast<int8_t>(rnd());
        // Gives 0 to 16 relays, so empty lists are covered too. The count has to be set before the
        // loop, which writes to the lists by index.
        d->setRelayCount(static_cast<int>(rnd() % 17));
        std::string pairs;
        for (int k = 0; k < d->relayCount(); ++k) {
            d->expected[k] = s16();
            d->received[k] = s16();
            pairs += (k ? "," : "") + std::to_string(d->expected[k]) + "," + std::to_string(d->received[k]);
        }
        out << line("down", d->toData(), std::to_string(d->bytes) + " " + std::to_string(d->duration) + " " +
                                             std::to_string(d->bandwidth) + " " + std::to_string(d->jitter) + " " + pairs);
        auto u = VRLMetrixDataUp::init();
        u->tid = static_cast<uint8_t>(rnd());
        u->relayField1 = rnd();
        u->relayField2 = static_cast<uint16_t>(rnd());
        u->bandwidth = rnd();
        u->expected = s16();
        u->received = s16();
        u->sentTime = static_cast<uint16_t>(rnd());
        u->holdCode = static_cast<uint8_t>(rnd());
        std::ostringstream uf;
        // The casts to int matter: a uint8_t put into a stream is written as a character, not as a
        // number.
        uf << int(u->tid) << " " << u->relayField1 << " " << u->relayField2 << " " << u->bandwidth << " " << u->expected
           << " " << u->received << " " << u->sentTime << " " << int(u->holdCode);
        out << line("up", u->toData(), uf.str());
        auto p = VRLMetrixDataRelayPerformance::init();
        // The order of the two rnd() calls is unspecified, so the value may differ between
        // compilers. The check is unaffected, because the text is taken from the stored field.
        p->targetUid = static_cast<int64_t>((uint64_t(rnd()) << 32) | rnd());
        p->setRelayCount(static_cast<int>(rnd() % 17));
        for (auto& v : p->values) v = s16();
        out << line("perf", p->toData(), std::to_string(p->targetUid) + " " + csv(p->values));
        auto r = VRLMetrixDataRTT::init();
        r->setRelayCount(static_cast<int>(rnd() % 17));
        for (auto& v : r->rtts) v = s16();
        out << line("rtt", r->toData(), csv(r->rtts));
        auto n = VRLMetrixDataNetworkInfo::init();
        n->score = static_cast<uint8_t>(rnd());
        n->bandwidthUp = s16();
        n->lossRateUp = static_cast<uint8_t>(rnd());
        n->jitterBufferLoss = static_cast<uint8_t>(rnd());
        out << line("net", n->toData(), std::to_string(n->score) + " " + std::to_string(n->bandwidthUp) + " " +
                                            std::to_string(n->lossRateUp) + " " + std::to_string(n->jitterBufferLoss));
        auto l = VRLMetrixDataUILayout::init();
        l->flags = static_cast<uint16_t>(rnd() % 32);
        l->screenWidth = s16();
        l->screenHeight = s16();
        l->members.resize(rnd() % 13);
        std::string ms;
        for (auto& m : l->members) {
            m.uid = static_cast<int64_t>((uint64_t(rnd()) << 32) | rnd());
            m.x = s16();
            m.y = s16();
            m.width = s16();
            m.height = s16();
            m.forcedStreamType = static_cast<uint8_t>(rnd() % 4);
            ms += (ms.empty() ? "" : ",") + std::to_string(m.uid) + "," + std::to_string(m.x) + "," + std::to_string(m.y) +
                  "," + std::to_string(m.width) + "," + std::to_string(m.height) + "," + std::to_string(m.forcedStreamType);
        }
        out << line("layout", l->toData(),
                    std::to_string(l->flags) + " " + std::to_string(l->screenWidth) + " " + std::to_string(l->screenHeight) +
                        " " + ms);
    }
    // Closing flushes the file; otherwise the script could read it with the last lines cut off.
    out.close();
    ASSERT_EQ(runReference("check " + ours), 0) << "python3 reader disagrees, see " << ours;

    ASSERT_EQ(runReference("generate 7 300 " + theirs), 0);
    std::ifstream in(theirs);
    std::string kind, h;
    int checked = 0;
    while (in >> kind >> h) {
        std::string rest;
        // Takes the remaining fields off the line so that the next read starts at a new kind. They
        // are not compared here; the hex form is the reference.
        std::getline(in, rest);
        const auto bytes = unhex(h);
        std::shared_ptr<VRLMetrixData> item;
        if (kind == "down") item = VRLMetrixDataDown::initWithData(buf(bytes));
        if (kind == "up") item = VRLMetrixDataUp::initWithData(buf(bytes));
        if (kind == "perf") item = VRLMetrixDataRelayPerformance::initWithData(buf(bytes));
        if (kind == "rtt") item = VRLMetrixDataRTT::initWithData(buf(bytes));
        if (kind == "net") item = VRLMetrixDataNetworkInfo::initWithData(buf(bytes));
        if (kind == "layout") item = VRLMetrixDataUILayout::initWithData(buf(bytes));
        // A kind that matches none of the names above also leaves item null and stops the test
        // here.
        ASSERT_TRUE(item) << kind << " " << h;
        EXPECT_EQ(hex(item->toData()), h) << kind;
        ++checked;
    }
    // Six kinds with 300 items each. Without this count, an empty or unreadable file would pass,
    // as the loop would never run.
    EXPECT_EQ(checked, 6 * 300);
}

}  // namespace
