// Pairs of members behind every combination of NAT types, each member a
// process of its own in a network namespace behind the user-space NAT
// emulator, all registering with three relays of the test service that send
// turn info and turn syncs. Where the NATs allow it, both members of a pair
// must confirm a direct path to each other's public address (through port
// detection when one side hands out sequential ports per destination); where
// they do not, both must stay on the relays. The table of combinations and
// outcomes is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/VRLSdwan/Relay/NatLabMemberProcess.h"
#include "tests/support/NatLab.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using vrltest::NatLab;
using vrltest::NatType;

// A symmetric NAT shows as such only to two or more relays, and its
// sequential ports only to three.
constexpr int kRelayCount = 3;
constexpr int kRatio = 50;
constexpr int64_t kFirstUid = 7000;
constexpr int64_t kFirstSession = 900;
constexpr auto kStartWait = std::chrono::seconds(20);
constexpr auto kRegisterWait = std::chrono::seconds(20);
// How long the pairs that should connect may take (scaled under sanitizers).
// The wait ends with the last expected path, so only a pair that never
// connects meets it; on a starved pair the first paths have taken 40 s.
constexpr auto kDirectWait = std::chrono::seconds(60);
// After the last expected path, how long the other pairs must stay relayed.
constexpr auto kRelayedGrace = std::chrono::seconds(3);
// How often the relays ask the members of a session not yet direct to probe
// and report again.
constexpr auto kTurnSyncAgain = std::chrono::seconds(2);

const NatType kTypes[] = {NatType::Open, NatType::FullCone, NatType::PortRestricted, NatType::SymmetricSequential,
                          NatType::SymmetricRandom};

bool symmetric(NatType t) { return t == NatType::SymmetricSequential || t == NatType::SymmetricRandom; }

// Whether two members behind these NATs can confirm a direct path.
bool expectDirect(NatType a, NatType b) {
    if (!symmetric(a) && !symmetric(b)) return true;  // both sides can be reached once they sent
    if (symmetric(a) && symmetric(b)) {
        // Both guess each other's next port: only sequential ports can be guessed.
        return a == NatType::SymmetricSequential && b == NatType::SymmetricSequential;
    }
    const NatType cone = symmetric(a) ? b : a;
    const NatType sym = symmetric(a) ? a : b;
    // An unfiltered side answers the symmetric side's probe wherever it comes
    // from; a port-restricted side must open ports near the guessed one first.
    if (cone == NatType::Open || cone == NatType::FullCone) return true;
    return sym == NatType::SymmetricSequential;
}

using MemberProc = natlabtest::MemberProcess;

struct Row {
    NatType a, b;
    bool expected;
    std::unique_ptr<MemberProc> ma, mb;
    int64_t session = 0;

    bool bothDirect() const { return !ma->pathTo(mb->uid).empty() && !mb->pathTo(ma->uid).empty(); }
    bool anyDirect() const { return !ma->pathTo(mb->uid).empty() || !mb->pathTo(ma->uid).empty(); }
    std::string outcome() const { return bothDirect() ? "direct" : anyDirect() ? "one-sided" : "relayed"; }
};

// The end of a member's peer-layer log and its NAT's table, for a failure message.
std::string diagnostics(NatLab& lab, const MemberProc& m) {
    constexpr size_t kLogTail = 4000;
    const std::string log = vrltest::readFile(m.logFile(lab));
    return "\n--- member " + std::to_string(m.uid) + " behind " + vrltest::natTypeName(lab.member(m.index).type) +
           ", NAT " + lab.natCommand(m.index, {{"cmd", "mappings"}}).dump() + "\n" +
           (log.size() > kLogTail ? log.substr(log.size() - kLogTail) : log);
}

std::string ipOf(const std::string& address) { return address.substr(0, address.rfind(':')); }

void printTable(const std::vector<Row>& rows) {
    std::printf("\n%-22s %-22s %-9s %-10s %-20s %-20s\n", "NAT of A", "NAT of B", "expected", "outcome",
                "A's path to B", "B's path to A");
    for (const auto& r : rows) {
        auto path = [](const MemberProc& m, int64_t peer) {
            const std::string a = m.pathTo(peer);
            if (a.empty()) return std::string("relays");
            return a + " " + std::to_string(m.directMs.at(peer)) + "ms";
        };
        std::printf("%-22s %-22s %-9s %-10s %-20s %-20s\n", vrltest::natTypeName(r.a), vrltest::natTypeName(r.b),
                    r.expected ? "direct" : "relayed", r.outcome().c_str(), path(*r.ma, r.mb->uid).c_str(),
                    path(*r.mb, r.ma->uid).c_str());
    }
    std::fflush(stdout);
}

}  // namespace

TEST(NatTraversalTable, EveryCombinationOfNatTypesReachesTheExpectedPath) {
    NatLab lab;
    if (!lab.ok()) GTEST_SKIP() << "no NAT lab here: " << lab.error();
    auto* service = lab.startService(vrltest::TestCertificates::shared().serverCert(),
                                     vrltest::TestCertificates::shared().serverKey());
    ASSERT_NE(service, nullptr) << lab.error();
    std::string relayError;
    std::vector<int> relayIds;
    const std::string relayList = natlabtest::startTurnRelays(*service, kRelayCount, relayError, &relayIds);
    ASSERT_FALSE(relayList.empty()) << relayError;

    // Every pair of types once; all pairs run at the same time, each in a
    // session of its own.
    std::vector<Row> rows;
    for (size_t i = 0; i < std::size(kTypes); ++i)
        for (size_t j = i; j < std::size(kTypes); ++j)
            rows.push_back(Row{kTypes[i], kTypes[j], expectDirect(kTypes[i], kTypes[j]), nullptr, nullptr});
    for (size_t r = 0; r < rows.size(); ++r) {
        Row& row = rows[r];
        const int64_t session = kFirstSession + static_cast<int64_t>(r);
        row.session = session;
        const int64_t uidA = kFirstUid + 2 * static_cast<int64_t>(r), uidB = uidA + 1;
        const std::string members = std::to_string(uidA) + "," + std::to_string(uidB);
        row.ma = std::make_unique<MemberProc>(lab, row.a, uidA, session, relayList, members, kRatio);
        ASSERT_GE(row.ma->index, 0) << lab.error();
        row.mb = std::make_unique<MemberProc>(lab, row.b, uidB, session, relayList, members, kRatio);
        ASSERT_GE(row.mb->index, 0) << lab.error();
    }
    for (auto& row : rows)
        for (auto* m : {row.ma.get(), row.mb.get()})
            ASSERT_NO_THROW(m->proc.waitForLine("READY", vrl::test::scaledTimeout(kStartWait))) << m->uid;

    auto pollAll = [&] {
        for (auto& row : rows) {
            row.ma->poll();
            row.mb->poll();
        }
    };
    auto waitUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!done() && Clock::now() < end) pollAll();
        return done();
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::all_of(rows.begin(), rows.end(),
                               [](const Row& r) { return r.ma->registeredMs >= 0 && r.mb->registeredMs >= 0; });
        },
        vrl::test::scaledTimeout(kRegisterWait)))
        << "not every member registered with every relay" << [&] {
               std::string out;
               for (const auto& r : rows)
                   for (const auto* m : {r.ma.get(), r.mb.get()})
                       if (m->registeredMs < 0) out += diagnostics(lab, *m);
               return out;
           }();

    // The pairs that can connect get their time; then the others must still be
    // on the relays a while later. The turn syncs sent at registration find two
    // symmetric members with whatever turn info has come in by then: whether
    // each already sees the other's ports as predictable depends on the order
    // in which three relays' turn info arrived, and a pair matches only when
    // both name each other in their reports to one relay. The members wait for
    // the relay's next sync, so the relays ask again, as a relay serving a
    // session without direct paths does; the pairs that must stay relayed are
    // asked as well.
    auto lastSync = Clock::now();
    auto syncAgain = [&] {
        if (Clock::now() - lastSync < kTurnSyncAgain) return;
        lastSync = Clock::now();
        for (const auto& row : rows) {
            if (row.bothDirect()) continue;
            for (const int relay : relayIds) {
                const auto answer = service->relayCommand(relay, {{"cmd", "turn_sync"}, {"session", row.session}});
                EXPECT_FALSE(answer.contains("error")) << answer.dump();
            }
        }
    };
    waitUntil(
        [&] {
            syncAgain();
            return std::all_of(rows.begin(), rows.end(), [](const Row& r) { return !r.expected || r.bothDirect(); });
        },
        vrl::test::scaledTimeout(kDirectWait));
    waitUntil([] { return false; }, kRelayedGrace);
    printTable(rows);

    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(vrltest::natTypeName(row.a)) + " / " + vrltest::natTypeName(row.b));
        EXPECT_EQ(row.outcome(), row.expected ? "direct" : "relayed")
            << diagnostics(lab, *row.ma) << diagnostics(lab, *row.mb);
        if (!row.bothDirect()) continue;
        // The direct path ends at the other member's public address.
        EXPECT_EQ(ipOf(row.ma->pathTo(row.mb->uid)), lab.member(row.mb->index).publicIp);
        EXPECT_EQ(ipOf(row.mb->pathTo(row.ma->uid)), lab.member(row.ma->index).publicIp);
    }
    for (auto& row : rows)
        for (auto* m : {row.ma.get(), row.mb.get()}) EXPECT_EQ(m->finish(), 0) << "member " << m->uid;
}
