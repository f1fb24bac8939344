// Call and custom signals: defaults, conversion to and from the packet, the
// type names, and the wire texts as the test service's parser reads them
// (member names, integer ranges, "o"/"i" left out when null, version-4 ids).
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <nlohmann/json.hpp>

#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLKit/Call/VRLCustomSignal.h"
#include "VRLSdwan/Signal/VRLSignalPacket.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace {

using json = nlohmann::json;

// The service's reading of each text, one JSON object per line.
std::vector<json> serviceReads(const std::vector<std::string>& texts, int* status = nullptr) {
    // The script gets one text per line and its answers are matched to the inputs by position
    // only, so a text with a raw line break in it would shift all the later pairs. Compare the
    // sizes before indexing the result.
    vrltest::TestDataDir dir;
    std::string lines;
    for (const auto& t : texts) lines += t + "\n";
    EXPECT_TRUE(vrltest::writeFile(dir.file("signals.txt"), lines));
    std::string out;
    // A non-zero exit is not a failure at this point. It is handed out through status, because
    // refused texts are an expected outcome in one test, and the output is parsed either way.
    const int rc = vrltest::runCommand(
        {"python3", std::string(VRL_TEST_SOURCE_DIR) + "/service/call_signal_check.py", dir.file("signals.txt")}, &out);
    if (status) *status = rc;
    std::vector<json> reads;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) reads.push_back(json::parse(line));
    return reads;
}

// Writes the packet as text and parses it again, so what comes back is what the text carries. The
// text sits in a named local because an asio buffer does not own its bytes, which must stay alive
// while initWithData reads them.
std::shared_ptr<VRLSignalPacket> throughText(const VRLSignalPacket& p) {
    const std::string text = p.toString();
    return VRLSignalPacket::initWithData(boost::asio::buffer(text));
}

TEST(VRLCallSignal, DefaultSignalOnTheWire) {
    const auto s = VRLCallSignal::init();
    EXPECT_EQ(s->type, 9);
    EXPECT_EQ(s->lifetime, 40u);
    EXPECT_EQ(s->source, 1);
    EXPECT_FALSE(s->option);
    const auto p = s->packetOfCallSignal();
    int rc = -1;
    const auto reads = serviceReads({p->toString()}, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(reads.size(), 1u);
    const json& r = reads[0];
    EXPECT_EQ(r["c"], 1);
    EXPECT_EQ(r["g"], 9);
    EXPECT_EQ(r["name"], "end");
    EXPECT_EQ(r["l"], 40);
    EXPECT_EQ(r["f"], 0);
    EXPECT_EQ(r["t"], 0);
    EXPECT_EQ(r["s"], 0);
    EXPECT_EQ(r["id"], s->uuid);
    EXPECT_EQ(r["ts"], s->timestamp);
    EXPECT_FALSE(r.contains("o"));
    EXPECT_FALSE(r.contains("i"));
}

// Every type of the table, with and without bodies, through the packet
// object and through its text; the service names each type as we do.
TEST(VRLCallSignal, EveryTypeRoundTrips) {
    // The numbers skip 11 to 19, 23 and 25 to 29, which NamesOutsideTheTableAreNull covers. A new
    // type has to be added here and taken out there. The 17 types, each with and without bodies,
    // make 34 signals.
    const int types[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 21, 22, 24, 30, 31, 32};
    std::vector<std::shared_ptr<VRLCallSignal>> sent;
    std::vector<std::string> texts;
    for (int type : types) {
        for (bool bodies : {false, true}) {
            auto s = VRLCallSignal::init();
            s->type = type;
            // The numbers are chosen to strain integer handling. Sender ids exceed 32 bits, one
            // receiver is negative, and session ids near 9e18 still fit a signed 64-bit integer
            // but lie beyond 2^53, so a reader going through doubles would lose the low digits
            // that tell the types apart.
            s->from = 1000000000001LL * type;
            s->to = type == 2 ? -1 : 42;
            s->sessionId = 9000000000000000000LL + type;
            // The two ends of the unsigned 32-bit range; read as signed, the upper one would turn
            // into -1.
            s->lifetime = bodies ? 4294967295u : 0u;
            s->source = 7;
            if (bodies) {
                s->option = std::make_shared<json>(json{{"media", 2}, {"members", {5, 9}}});
                s->info = std::make_shared<json>(json{{"reason", {{"code", 1101}, {"msg", "\xc3\xa9t\xc3\xa9"}}}});
            }
            // The packet object keeps the source; empty bodies come back null.
            const auto back = VRLCallSignal::signalFromPacket(s->packetOfCallSignal());
            ASSERT_TRUE(back);
            EXPECT_EQ(back->type, s->type);
            EXPECT_EQ(back->from, s->from);
            EXPECT_EQ(back->to, s->to);
            EXPECT_EQ(back->sessionId, s->sessionId);
            EXPECT_EQ(back->lifetime, s->lifetime);
            EXPECT_EQ(back->timestamp, s->timestamp);
            EXPECT_EQ(back->uuid, s->uuid);
            EXPECT_EQ(back->source, 7);
            // A missing body has two forms: a null pointer in the signal before sending, and a
            // non-null pointer to a JSON null after conversion. The pointers are asserted first
            // because the next lines dereference them.
            ASSERT_TRUE(back->option && back->info);
            EXPECT_EQ(*back->option, bodies ? *s->option : json(nullptr));
            EXPECT_EQ(*back->info, bodies ? *s->info : json(nullptr));
            // Through the text the source does not travel.
            const auto viaText = VRLCallSignal::signalFromPacket(throughText(*s->packetOfCallSignal()));
            ASSERT_TRUE(viaText);
            // 0 is neither the 7 that was set nor the 1 that init gives, so neither the sent value
            // nor the default shows up here.
            EXPECT_EQ(viaText->source, 0);
            EXPECT_EQ(*viaText->option, *back->option);
            sent.push_back(s);
            texts.push_back(s->packetOfCallSignal()->toString());
        }
    }
    // The parser is started once for the texts collected above. Because texts and sent grow
    // together, index k means the same signal in both and in the reads.
    int rc = -1;
    const auto reads = serviceReads(texts, &rc);
    ASSERT_EQ(rc, 0) << (reads.empty() ? "" : reads[0].dump());
    ASSERT_EQ(reads.size(), sent.size());
    for (size_t k = 0; k < sent.size(); ++k) {
        const auto& s = sent[k];
        const json& r = reads[k];
        SCOPED_TRACE(s->signalString());
        EXPECT_EQ(r["name"], s->signalString());
        // Without this, a type unknown to both sides would pass the comparison above, as "null"
        // equals "null".
        EXPECT_NE(r["name"], "null");
        EXPECT_EQ(r["g"], s->type);
        EXPECT_EQ(r["f"], s->from);
        EXPECT_EQ(r["t"], s->to);
        EXPECT_EQ(r["s"], s->sessionId);
        EXPECT_EQ(r["l"], s->lifetime);
        EXPECT_EQ(r["ts"], s->timestamp);
        EXPECT_EQ(r["id"], s->uuid);
        // Checked in both directions: the member must be there when a body was set and must be
        // absent, not null, when none was.
        EXPECT_EQ(r.contains("o"), s->option != nullptr);
        if (s->option) {
            EXPECT_EQ(r["o"], *s->option);
        }
        if (s->info) {
            EXPECT_EQ(r["i"], *s->info);
        }
    }
}

TEST(VRLCallSignal, NamesOutsideTheTableAreNull) {
    // Values on either side of the named ranges, such as 0 below the first and 33 after the last,
    // plus the hole at 23. The loops fill in the longer gaps.
    std::vector<int> unnamed = {0, -1, 23, 33, 100, 1000};
    for (int t = 11; t <= 19; ++t) unnamed.push_back(t);
    for (int t = 25; t <= 29; ++t) unnamed.push_back(t);
    for (int t : unnamed) EXPECT_EQ(VRLCallSignal::signalString(t), "null") << t;
}

TEST(VRLCallSignal, PacketsOfOtherCategoriesAreRefused) {
    vrltest::LogCapture log;
    VRLSignalPacket p;
    p.category = 100;
    EXPECT_FALSE(VRLCallSignal::signalFromPacket(p));
    // An empty pointer must give a null result instead of being dereferenced.
    EXPECT_FALSE(VRLCallSignal::signalFromPacket(std::shared_ptr<VRLSignalPacket>()));
    EXPECT_TRUE(log.contains("signal category is not call:100"));
}

TEST(VRLCustomSignal, PacketKeepsItsOwnIdAndCategory) {
    auto s = VRLCustomSignal::init();
    EXPECT_EQ(s->type, 0);
    EXPECT_EQ(s->lifetime, 30u);
    s->type = 1000000;
    s->from = 5;
    s->to = 9;
    s->option = std::make_shared<json>(json{{"k", "v"}});
    const auto p = s->packetOfCustomSignal();
    EXPECT_EQ(p->category, 100);
    // Unlike a call signal, whose uuid is the id on the wire, a custom signal and its packet carry
    // different ids. The receiver ends up with the packet's id, so sent and received signals
    // cannot be matched by the sender's own uuid.
    EXPECT_NE(p->uuid, s->uuid);
    int rc = -1;
    const auto reads = serviceReads({p->toString()}, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(reads[0]["c"], 100);
    EXPECT_EQ(reads[0]["g"], 1000000);
    EXPECT_EQ(reads[0]["l"], 30);
    EXPECT_EQ(reads[0]["o"], *s->option);
    EXPECT_FALSE(reads[0].contains("i"));
    EXPECT_EQ(reads[0]["id"], p->uuid);

    const auto back = VRLCustomSignal::signalFromPacket(throughText(*p));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->uuid, p->uuid);
    EXPECT_EQ(back->timestamp, p->timestamp);
    EXPECT_EQ(*back->option, *s->option);
    EXPECT_EQ(*back->info, json(nullptr));
}

TEST(VRLCustomSignal, KitCommandsOnlyThroughTheReferenceForm) {
    // One capture spans the whole test, so the counts at the end add up the refusals of both
    // overloads.
    vrltest::LogCapture log;
    auto p = std::make_shared<VRLSignalPacket>();
    p->category = 1000;
    p->type = 103;
    EXPECT_FALSE(VRLCustomSignal::signalFromPacket(p));
    const auto viaRef = VRLCustomSignal::signalFromPacket(*p);
    ASSERT_TRUE(viaRef);
    EXPECT_EQ(viaRef->type, 103);
    // Sent back out, a kit command becomes an application signal.
    EXPECT_EQ(viaRef->packetOfCustomSignal()->category, 100);
    p->category = 1;
    EXPECT_FALSE(VRLCustomSignal::signalFromPacket(*p));
    EXPECT_EQ(log.count("signal category is not custom:1000"), 1u);
    // The count is 2 for a single refusal of category 1, because this text is also the beginning
    // of the line logged for category 1000.
    EXPECT_EQ(log.count("signal category is not custom:1"), 2u);
}

// Ids come from the system's random source: the service reads each as a
// version-4 RFC 4122 UUID, and none repeats.
TEST(VRLCallSignal, IdsAreVersion4Uuids) {
    constexpr int kSignals = 1000;
    std::vector<std::string> texts;
    std::set<std::string> ids;
    for (int k = 0; k < kSignals; ++k) {
        // Odd rounds make call signals and even rounds custom ones, so both kinds of packet are
        // checked by the service.
        const auto s =
            k % 2 ? VRLCallSignal::init()->packetOfCallSignal() : VRLCustomSignal::init()->packetOfCustomSignal();
        texts.push_back(s->toString());
        ids.insert(s->uuid);
        // These extra ids are checked for uniqueness but are not sent to the service. They add 500
        // to the 1000 packet ids, hence the 1500 expected below.
        if (k % 2) ids.insert(VRLCallSignal::init()->uuid);
    }
    int rc = -1;
    const auto reads = serviceReads(texts, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(reads.size(), static_cast<size_t>(kSignals));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kSignals + kSignals / 2));
}

// The parser itself refuses what the wire must not carry, so the checks
// above cannot pass by accident.
TEST(VRLCallSignal, ServiceParserRefusesBrokenTexts) {
    const std::string id = VRLSignalPacket::newUuid();
    // The members every text needs apart from "c", with ts last so that its value can be swapped
    // by cutting off one character.
    const std::string base = "\"f\":0,\"g\":9,\"id\":\"" + id + "\",\"l\":40,\"s\":0,\"t\":0,\"ts\":1";
    // Each text breaks one rule and is otherwise well formed, so a refusal points to that rule.
    // The last two carry a negative lifetime and an id whose third group starts with 1, which
    // makes it a version-1 UUID.
    const std::vector<std::string> broken = {
        "{\"c\":1," + base + ",\"o\":null}",                       // null body present
        "{\"c\":1," + base + ",\"x\":1}",                          // unknown member
        "{\"c\":2," + base + "}",                                  // unknown category
        "{\"c\":1," + base.substr(0, base.size() - 1) + "\"1\"}",  // ts as text
        "{\"c\":1,\"f\":0,\"g\":9,\"id\":\"" + id + "\",\"l\":-1,\"s\":0,\"t\":0,\"ts\":1}",
        "{\"c\":1,\"f\":0,\"g\":9,\"id\":\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\",\"l\":0,\"s\":0,\"t\":0,\"ts\":1}",
    };
    // Starts at 0, not at -1 as elsewhere, so that the expected 1 has to come from the script.
    int rc = 0;
    const auto reads = serviceReads(broken, &rc);
    EXPECT_EQ(rc, 1);
    ASSERT_EQ(reads.size(), broken.size());
    for (const auto& r : reads) EXPECT_TRUE(r.contains("error")) << r.dump();
}

}  // namespace
