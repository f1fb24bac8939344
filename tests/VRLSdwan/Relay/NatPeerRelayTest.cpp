// Four members behind full-cone NATs confirm direct paths to each other. Only
// the first of them has the cores to forward for the others, so it alone
// takes the peer-relay role and announces it; the others then send part of
// their audio and main video through its peer-relay path. Every receiver
// counts audio arriving on that path, and video only where it asked the peer
// relay for it. Then the peer relay's NAT cuts it off from the other members
// while it stays registered with the relays, so nothing tells the others it
// is gone: the senders leave the silent path because its delay measurements
// age out of the relay priorities, and all audio goes over the server relays
// again, none of it lost.
//
// The relay set has two server relays, so that the peer relay's path (the
// first peer slot, index 2) is among the three best paths that audio pairs
// are drawn from while every path weighs the same. Behind three server
// relays a peer path joins them only with a strictly higher priority, and a
// path no pair takes is measured as idle, so its priority decays to nothing
// within seconds and it never gets a pair of any kind.
#include <gtest/gtest.h>

#include <chrono>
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
using natlabtest::MemberProcess;
using vrltest::NatLab;
using vrltest::NatType;

constexpr int kRelayCount = 2;
constexpr int kPeerRelaySlot = kRelayCount;  // the first peer slot: the member at position 0
constexpr int kRatio = 50;
constexpr int64_t kSession = 991;
constexpr int64_t kUidRelay = 7201;  // position 0 of the call's members
constexpr int64_t kOthers[] = {7202, 7203, 7204};
constexpr int kStrongCores = 4;
constexpr int kWeakCores = 2;  // too few for the peer-relay role
constexpr int kAudioEveryMs = 20;
constexpr int kEnoughViaPeer = 10;  // audio messages per sender, to call the peer path used
constexpr int kEnoughVideoViaPeer = 6;
constexpr auto kWait = std::chrono::seconds(20);
constexpr auto kAnswerWait = std::chrono::seconds(5);
// Once the peer relay is cut off, the delay a sender measured on its path
// grows with the age of the last measurement, and the path's priority falls
// below half of the best one (out of the paths audio is drawn from) within a
// few one-second recomputations: about 5 s here. The bound, which includes
// the quiet seconds that confirm it, is on kit timers, so not scaled.
constexpr auto kFallbackBound = std::chrono::seconds(20);
// How long a sender must send nothing over peer paths, and how often it is asked.
constexpr auto kQuietFor = std::chrono::seconds(3);
constexpr auto kStatsEvery = std::chrono::milliseconds(250);
// Audio messages (about four seconds of them) over which each sender's audio
// must arrive whole after the fall-back; before it, about one pair in eight
// drew the dead peer path.
constexpr int kDeliveryWindow = 100;
constexpr int kLossTolerance = 50;  // 2 %
constexpr int kSampleSlack = 3;     // in flight while the counts are read

int count(const nlohmann::json& media, const char* path) { return media.is_object() ? media.value(path, 0) : 0; }

int viaSlot(const nlohmann::json& media, const char* kind, int slot) {
    if (!media.is_object() || !media.contains(kind)) return 0;
    return media[kind].value(std::to_string(slot), 0);
}

}  // namespace

TEST(NatPeerRelay, MediaGoesThroughTheElectedPeerRelayAndBackToTheRelaysWhenItIsCutOff) {
    NatLab lab;
    if (!lab.ok()) GTEST_SKIP() << "no NAT lab here: " << lab.error();
    auto* service = lab.startService(vrltest::TestCertificates::shared().serverCert(),
                                     vrltest::TestCertificates::shared().serverKey());
    ASSERT_NE(service, nullptr) << lab.error();
    std::string relayError;
    const std::string relayList = natlabtest::startTurnRelays(*service, kRelayCount, relayError);
    ASSERT_FALSE(relayList.empty()) << relayError;
    std::string members = std::to_string(kUidRelay);
    for (int64_t u : kOthers) members += "," + std::to_string(u);

    auto relay =
        std::make_unique<MemberProcess>(lab, NatType::FullCone, kUidRelay, kSession, relayList, members, kRatio,
                                        std::vector<std::string>{"--cores", std::to_string(kStrongCores)});
    ASSERT_GE(relay->index, 0) << lab.error();
    std::vector<std::unique_ptr<MemberProcess>> others;
    for (int64_t u : kOthers) {
        others.push_back(
            std::make_unique<MemberProcess>(lab, NatType::FullCone, u, kSession, relayList, members, kRatio,
                                            std::vector<std::string>{"--cores", std::to_string(kWeakCores)}));
        ASSERT_GE(others.back()->index, 0) << lab.error();
    }
    std::vector<MemberProcess*> all = {relay.get()};
    for (auto& o : others) all.push_back(o.get());

    auto pollAll = [&] {
        for (auto* m : all) m->poll();
    };
    auto waitUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!done() && Clock::now() < end) pollAll();
        return done();
    };
    const auto wait = vrl::test::scaledTimeout(kWait);

    // Every member reaches every other directly.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (auto* m : all)
                for (auto* o : all)
                    if (m != o && m->pathTo(o->uid).empty()) return false;
            return true;
        },
        wait))
        << "not every direct path confirmed" << natlabtest::logTail(vrltest::readFile(relay->logFile(lab)));
    // The session hands the socket its members when they change; by now the
    // relays have named them all, so each peer slot gets its member.
    for (auto* m : all) ASSERT_TRUE(m->proc.writeLine(nlohmann::json{{"cmd", "participants"}}.dump()));

    // Only the member with the cores for it forwards, with the relay set's ratio.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (auto& o : others)
                if (o->peerRelay[kUidRelay] != kRatio) return false;
            return true;
        },
        wait))
        << "no peer relay elected" << natlabtest::logTail(vrltest::readFile(relay->logFile(lab)));
    for (auto* m : all)
        for (const auto& [peer, ratio] : m->peerRelay)
            EXPECT_TRUE(peer == kUidRelay || ratio == 0) << m->uid << " sees " << peer << " forwarding";

    // The third member asks the peer relay for the first one's main video;
    // the others ask for none.
    MemberProcess& b = *others[0];
    MemberProcess& c = *others[1];
    MemberProcess& d = *others[2];
    ASSERT_TRUE(d.proc.writeLine(nlohmann::json{{"cmd", "request"}, {"main", {b.uid}}}.dump()));

    // The peer relay streams audio, the others audio and main video.
    ASSERT_TRUE(relay->proc.writeLine(nlohmann::json{{"cmd", "stream"}, {"every_ms", kAudioEveryMs}}.dump()));
    for (auto& o : others)
        ASSERT_TRUE(
            o->proc.writeLine(nlohmann::json{{"cmd", "stream"}, {"every_ms", kAudioEveryMs}, {"video", true}}.dump()));

    // Each member's audio reaches every other through the peer relay's path
    // (besides the server relays'): the peer relay forwards it with that
    // path's index. Main video goes through it only to the member that asked.
    nlohmann::json media;
    std::string missing;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (auto& rx : others)
                for (auto& tx : others) {
                    if (rx == tx) continue;
                    media = rx->mediaFrom(tx->uid, kAnswerWait);
                    if (viaSlot(media, "paths", kPeerRelaySlot) < kEnoughViaPeer) {
                        missing = std::to_string(tx->uid) + " -> " + std::to_string(rx->uid) + ": " + media.dump();
                        return false;
                    }
                }
            media = d.mediaFrom(b.uid, kAnswerWait);
            missing = "video: " + media.dump();
            return viaSlot(media, "video_paths", kPeerRelaySlot) >= kEnoughVideoViaPeer;
        },
        wait))
        << "media did not go through the peer relay: " << missing << natlabtest::logTail(vrltest::readFile(relay->logFile(lab)));
    const std::pair<MemberProcess*, MemberProcess*> notAsked[] = {{&c, &b}, {&c, &d}, {&d, &c}, {&b, &c}, {&b, &d}};
    for (const auto& [rx, tx] : notAsked) {
        media = rx->mediaFrom(tx->uid, kAnswerWait);
        EXPECT_EQ(viaSlot(media, "video_paths", kPeerRelaySlot), 0)
            << rx->uid << " got " << tx->uid << "'s video through the peer relay unasked: " << media.dump();
        EXPECT_GT(media["video_paths"].size(), 0u) << "no video " << tx->uid << " -> " << rx->uid;
    }

    // Audio only from here: a video pair is drawn from every registered path,
    // so a failing peer path keeps a share of video until its priority has
    // decayed to nothing (about 12 s more), while audio leaves it as soon as
    // it is no longer among the best paths.
    for (auto& o : others)
        ASSERT_TRUE(o->proc.writeLine(nlohmann::json{{"cmd", "stream"}, {"every_ms", kAudioEveryMs}}.dump()));

    // The peer relay's NAT drops everything to and from the other members.
    // Its path goes silent; the senders leave it within the bound and their
    // audio keeps flowing over the relays.
    for (auto& o : others) {
        const auto cut =
            lab.natCommand(relay->index, {{"cmd", "block"}, {"on", true}, {"ip", lab.member(o->index).publicIp}});
        ASSERT_TRUE(cut.is_object()) << "NAT did not answer";
    }
    const auto cutAt = Clock::now();
    // peer_out is the last second's figure: a sender has left the peer path
    // once it stays 0 for kQuietFor.
    std::vector<Clock::time_point> quietSince(others.size(), Clock::time_point::max());
    nlohmann::json lastStats;
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto now = Clock::now();
            bool done = true;
            for (size_t i = 0; i < others.size(); ++i) {
                lastStats = others[i]->stats(kAnswerWait);
                const bool quiet = lastStats.is_object() && lastStats.value("peer_out", -1) == 0;
                if (!quiet)
                    quietSince[i] = Clock::time_point::max();
                else if (quietSince[i] == Clock::time_point::max())
                    quietSince[i] = now;
                done = done && quiet && now - quietSince[i] >= kQuietFor;
            }
            // Reads what the members print meanwhile, instead of asking again at once.
            const auto paced = Clock::now() + kStatsEvery;
            while (!done && Clock::now() < paced) pollAll();
            return done;
        },
        kFallbackBound))
        << "a sender kept sending to the cut-off peer relay: " << lastStats.dump();
    const auto fellBackMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cutAt).count();
    RecordProperty("fallback_ms", static_cast<int>(fellBackMs));

    // From now on every pair goes through a server relay: what each sender
    // sends, the others receive.
    const auto sample = [&] {
        std::vector<long long> sent;
        std::vector<std::vector<int>> got(others.size(), std::vector<int>(others.size(), 0));
        for (size_t t = 0; t < others.size(); ++t) {
            for (size_t r = 0; r < others.size(); ++r)
                if (r != t) got[r][t] = count(others[r]->mediaFrom(others[t]->uid, kAnswerWait), "relay");
            const auto st = others[t]->stats(kAnswerWait);
            sent.push_back(st.is_object() ? st.value("sent", 0LL) : -1);
        }
        return std::make_pair(sent, got);
    };
    const auto before = sample();
    ASSERT_TRUE(waitUntil(
        [&] {
            for (size_t r = 0; r < others.size(); ++r)
                for (size_t t = 0; t < others.size(); ++t) {
                    if (r == t) continue;
                    media = others[r]->mediaFrom(others[t]->uid, kAnswerWait);
                    if (count(media, "relay") < before.second[r][t] + kDeliveryWindow) return false;
                }
            return true;
        },
        wait))
        << "audio stopped with the peer relay: " << media.dump();
    const auto after = sample();
    for (size_t t = 0; t < others.size(); ++t) {
        const long long sent = after.first[t] - before.first[t];
        for (size_t r = 0; r < others.size(); ++r) {
            if (r == t) continue;
            const int got = after.second[r][t] - before.second[r][t];
            EXPECT_GE(got, sent - sent / kLossTolerance - kSampleSlack)
                << "audio " << others[t]->uid << " -> " << others[r]->uid << " still lost after the fall-back";
            RecordProperty("delivered_" + std::to_string(others[t]->uid) + "_" + std::to_string(others[r]->uid),
                           std::to_string(got) + "/" + std::to_string(sent));
        }
    }
    for (auto* m : all) EXPECT_EQ(m->finish(), 0);
}
