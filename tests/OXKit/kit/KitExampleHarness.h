#pragma once
// What the tests that run the example program as child processes share:
// the loopback service set up for the example's users, and readers of the
// children's output (the example prints one line per step and its figures
// as "figures: key=value ..."; the kit's console log shares the stream).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Core/VRLRelayArchive.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"

namespace kitexample {

constexpr long long kCaller = 1001;
constexpr long long kCallee = 1002;
constexpr long long kShareUid = 777;
constexpr auto kRunTime = std::chrono::seconds(60);

// The service's relays as the relay-list replies carry them.
inline nlohmann::json relayList(const nlohmann::json& relays) {
    auto list = nlohmann::json::array();
    for (const auto& r : relays) {
        list.push_back({{"address", "127.0.0.1:" + std::to_string(r["port"].get<int>())}, {"pubkey", r["pub"]}});
    }
    return list;
}

// Makes every relay-list request of the service answer with `relays`
// (address and key, or the addresses alone).
inline bool answerRelayLists(vrltest::TestService& service, const nlohmann::json& relays) {
    auto plain = nlohmann::json::array();
    for (const auto& r : relays) plain.push_back(r["address"]);
    return service.restDefault("/relaymgr/relay/list/sessionrelaywithauth", {{"response", relays}}) &&
           service.restDefault("/relaymgr/relay/list/udprelaywithauth", {{"response", relays}}) &&
           service.restDefault("/relay/list/udprelay", {{"response", plain}}) &&
           service.restDefault("/relay/list/sessionrelay", {{"response", plain}});
}

// Reads the child's lines until one holds `step`; false at its end.
inline bool sawStep(vrltest::ChildProcess& child, const std::string& step,
                    std::chrono::milliseconds within = kRunTime) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!child.readLine(line, left)) return false;
        if (line.find(step) != std::string::npos) return true;
    }
    return false;
}

// Reads the child's output until a line holds `step` (its colour codes may
// lead a line); the rest of it.
inline std::string waitForStep(vrltest::ChildProcess& child, const std::string& step) {
    const auto deadline = std::chrono::steady_clock::now() + kRunTime;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!child.readLine(line, left)) break;
        const size_t at = line.find(step);
        if (at != std::string::npos) return line.substr(at + step.size());
    }
    ADD_FAILURE() << "no \"" << step << "\" from child " << child.pid();
    return std::string();
}

// The child's lines up to and including the one holding `last`.
inline std::vector<std::string> linesUntil(vrltest::ChildProcess& child, const std::string& last,
                                           std::chrono::milliseconds within = kRunTime) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::vector<std::string> lines;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!child.readLine(line, left)) break;
        lines.push_back(line);
        if (line.find(last) != std::string::npos) return lines;
    }
    ADD_FAILURE() << "no \"" << last << "\" from child " << child.pid();
    return lines;
}

// Whether the steps appear in this order (other lines between them).
inline bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& steps) {
    auto at = lines.begin();
    for (const auto& step : steps) {
        at = std::find_if(at, lines.end(), [&](const std::string& l) { return l.find(step) != std::string::npos; });
        if (at == lines.end()) return false;
    }
    return true;
}

inline bool holds(const std::vector<std::string>& lines, const std::string& text) { return inOrder(lines, {text}); }

// The rest of the first line holding `text`; empty when none does.
inline std::string after(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines) {
        const size_t at = l.find(text);
        if (at != std::string::npos) return l.substr(at + text.size());
    }
    return std::string();
}

// The example's own lines (not the kit's log), for a failure message.
inline std::string stepsOf(const std::vector<std::string>& lines) {
    std::string steps;
    for (const auto& l : lines) {
        if (l.find(" [") == std::string::npos) steps += l + "\n";
    }
    return steps;
}

// The "key=value" pairs of the example's figures line.
inline std::map<std::string, std::string> figuresOf(const std::vector<std::string>& lines) {
    std::map<std::string, std::string> figures;
    const std::string tag = "figures:";
    for (const auto& l : lines) {
        const size_t at = l.find(tag);
        if (at == std::string::npos) continue;
        std::istringstream pairs(l.substr(at + tag.size()));
        std::string pair;
        while (pairs >> pair) {
            const size_t eq = pair.find('=');
            if (eq != std::string::npos) figures[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
    }
    return figures;
}

// A figure as a number; -1 when it is missing.
inline long long figure(const std::map<std::string, std::string>& f, const char* key) {
    const auto it = f.find(key);
    return it == f.end() ? -1LL : std::atoll(it->second.c_str());
}

// The loopback service with the two example users and the share's user,
// two keyed relays, and data directories that already hold those relays.
struct ShareService {
    ShareService() : certs(vrltest::TestCertificates::shared()), service(certs.serverCert(), certs.serverKey()) {}

    void start() {
        ASSERT_TRUE(service.ok()) << service.error();
        ASSERT_TRUE(service.restConfig({{"apps", {{"A1", "app-secret-1"}}}}));
        ASSERT_TRUE(service.command({{"role", "accounts"}, {"cmd", "config"}, {"enabled", true},
                                     {"users",
                                      {{"alice", kCaller}, {"bob", kCallee}, {std::to_string(kShareUid), kShareUid}}}})
                        .value("ok", false));
        const auto relays = relayList(service.relayAdd(2, true));
        ASSERT_TRUE(answerRelayLists(service, relays));
        env = "127.0.0.1:" + std::to_string(service.restPort());
        VRLRelayList stored;
        for (const auto& r : relays) stored.emplace_back(r["address"].get<std::string>(), r["pubkey"].get<std::string>());
        // The share's own data directory lies under its main client's when
        // the example runs it (<data dir>/share).
        shareUnderMain = mainDir.path() + "/share";
        ::mkdir(shareUnderMain.c_str(), S_IRWXU);
        for (const auto& dir : {shareDir.path(), mainDir.path(), otherDir.path(), shareUnderMain}) {
            VRLRelayArchive archive;
            archive.setAppDataPathPre(dir);
            archive.archiveUdpRelays(stored);
            archive.archiveSessionRelays(stored);
        }
        savedHttp = VRLHttpSettings::current();
        vrltest::trustTestCa(certs);
        VRLSdwan::setAllowLocalRelays(true);
    }
    ~ShareService() {
        VRLHttpSettings::set(savedHttp);
        vrltest::clearTestCa();
    }
#ifdef VRL_KIT_EXAMPLE
    // The example program as `account`, with `extra` arguments (in the
    // suites built with the example).
    std::vector<std::string> example(const std::string& account, const vrltest::TestDataDir& dir,
                                     std::vector<std::string> extra) const {
        std::vector<std::string> args{VRL_KIT_EXAMPLE, "--env", env, "--ca", certs.caCert(), "--local-relays",
                                      "--data-dir", dir.path(), "--account", account};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
#endif

    const vrltest::TestCertificates& certs;
    vrltest::TestService service;
    std::string env;
    vrltest::TestDataDir shareDir, mainDir, otherDir, dumpDir;
    std::string shareUnderMain;
    VRLHttpSettings savedHttp;
};

}  // namespace kitexample
