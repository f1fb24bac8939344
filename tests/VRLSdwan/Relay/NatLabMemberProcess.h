#pragma once
// The test's side of one natlab_member process (NatLabMember.cpp): starts it
// in a member namespace of the NAT lab and keeps what it reported.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/NatLab.h"
#include "tests/support/TestService.h"
#include "tests/support/TestProcess.h"

namespace natlabtest {

// readLine waits whole milliseconds: 2 ms leave it one to poll.
constexpr auto kPollStep = std::chrono::milliseconds(2);
constexpr auto kFinishWait = std::chrono::seconds(20);

struct MemberProcess {
    int64_t uid = 0;
    int index = -1;  // in the lab
    vrltest::ChildProcess proc;
    long long registeredMs = -1;
    std::map<int64_t, std::string> direct;  // peer -> address, empty when relayed
    std::map<int64_t, long long> directMs;
    std::map<int64_t, int> peerRelay;       // peer -> announced ratio, 0 when it stopped forwarding
    nlohmann::json lastMedia;               // the latest "media" answer
    nlohmann::json lastStats;               // the latest "stats" answer

    // A member with its own namespace behind a NAT of `type`; index < 0 when
    // the lab could not add it.
    MemberProcess(vrltest::NatLab& lab, vrltest::NatType type, int64_t uid, int64_t session,
                  const std::string& relays, const std::string& members, int ratio,
                  const std::vector<std::string>& extra = {})
        : uid(uid), index(lab.addMember(type)) {
        if (index < 0) return;
        std::vector<std::string> argv = {NATLAB_MEMBER_BIN, "--uid",   std::to_string(uid), "--session",
                                         std::to_string(session), "--relays", relays, "--members", members,
                                         "--ratio", std::to_string(ratio), "--log", logFile(lab)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = lab.startInMember(index, argv, true);
    }

    std::string logFile(const vrltest::NatLab& lab) const {
        return lab.dir().file("member" + std::to_string(uid) + ".log");
    }

    // Reads what the process printed so far.
    void poll() {
        std::string line;
        while (proc.readLine(line, kPollStep)) {
            static const std::string kEvent = "EVENT ";
            if (line.compare(0, kEvent.size(), kEvent) != 0) continue;
            const auto e = nlohmann::json::parse(line.substr(kEvent.size()), nullptr, false);
            if (!e.is_object()) continue;
            const std::string what = e.value("event", "");
            if (what == "registered") {
                registeredMs = e.value("ms", 0LL);
            } else if (what == "direct") {
                direct[e["peer"].get<int64_t>()] = e.value("address", "");
                directMs[e["peer"].get<int64_t>()] = e.value("ms", 0LL);
            } else if (what == "relayed") {
                direct[e["peer"].get<int64_t>()].clear();
            } else if (what == "peer_relay") {
                peerRelay[e["peer"].get<int64_t>()] = e.value("on", false) ? e.value("ratio", 0) : 0;
            } else if (what == "media") {
                lastMedia = e;
            } else if (what == "stats") {
                lastStats = e;
            }
        }
    }

    // Closes the member's input and waits for it to stop; its exit status (0
    // unless it failed, a sanitizer's report included).
    int finish() { return proc.waitOrStop(kFinishWait); }

    std::string pathTo(int64_t peer) const {
        const auto it = direct.find(peer);
        return it == direct.end() ? std::string() : it->second;
    }

    // Audio received from `peer` so far, {"relay": n, "peer": m}; null on time-out.
    nlohmann::json mediaFrom(int64_t peer, std::chrono::milliseconds timeout) {
        lastMedia = nullptr;
        if (!proc.writeLine(nlohmann::json{{"cmd", "received"}, {"from", peer}}.dump())) return nullptr;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (lastMedia.is_null() && std::chrono::steady_clock::now() < end) poll();
        return lastMedia;
    }

    // {"sent": audio messages sent, "peer_out": bytes sent over peer paths in
    // the last second}; null on time-out.
    nlohmann::json stats(std::chrono::milliseconds timeout) {
        lastStats = nullptr;
        if (!proc.writeLine(nlohmann::json{{"cmd", "stats"}}.dump())) return nullptr;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (lastStats.is_null() && std::chrono::steady_clock::now() < end) poll();
        return lastStats;
    }
};

// The end of a member's log for a failure message.
inline std::string logTail(const std::string& log) {
    constexpr size_t kTail = 3000;
    return "\n" + (log.size() > kTail ? log.substr(log.size() - kTail) : log);
}

// Starts `count` keyless relays that send turn info and turn sync; answers
// their "ip:port" list for the members, empty (with `error` set) on failure.
// Their ids for relay commands go to `ids` when given.
inline std::string startTurnRelays(vrltest::TestService& service, int count, std::string& error,
                                   std::vector<int>* ids = nullptr) {
    const auto relays = service.relayAdd(count, false);
    if (relays.size() != static_cast<size_t>(count)) {
        error = relays.dump();
        return {};
    }
    std::string list;
    for (const auto& r : relays) {
        const auto answer = service.relayCommand(r["id"], {{"cmd", "config"}, {"turn_info", true}, {"turn_sync", true}});
        if (answer.contains("error")) {
            error = answer.dump();
            return {};
        }
        if (ids) ids->push_back(r["id"].get<int>());
        list += (list.empty() ? "" : ",") + std::string(vrltest::NatLab::kServiceIp) + ":" +
                std::to_string(r["port"].get<int>());
    }
    return list;
}

}  // namespace natlabtest
