#pragma once
// The line protocol of the two-process call kits (audio_call_kit,
// video_call_kit, sdl_call_kit) and of the tests that drive them, kept in
// one place so both ends read alike.
//
// A kit takes "--key value" arguments, always --uid, --peer and --relay
// HOST:PORT,PUBKEY. It prints "KIT-<WORD> ..." lines on what was its
// standard output: its log goes to standard error, so a test that reads only
// these lines never holds the kit's threads up on a full pipe. It stops on
// SIGTERM, or after kMaxLifeSeconds.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/SanitizerScale.h"
#include "tests/support/TestProcess.h"

namespace callkit {

// A kit never outlives a test that forgot it.
constexpr int kMaxLifeSeconds = 300;
// How long a test waits for a kit's "KIT-STARTED" line before it calls the
// kit dead. Only a kit that never starts meets it: a kit's start
// (registration, audio processing set up) under a sanitizer on a starved
// machine has taken well beyond its plain time.
constexpr std::chrono::seconds kStartWait{kSanitizedBuild ? 120 : 40};

// ---- The kit's side ----

// "--key value" pairs, keyed without the dashes.
inline std::map<std::string, std::string> parseArgs(int argc, char** argv) {
    std::map<std::string, std::string> a;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) == 0) a[argv[i] + 2] = argv[i + 1];
    }
    return a;
}

// A kit's arguments, with the ids and the relay every kit is started with.
struct KitArgs {
    KitArgs(int argc, char** argv) : all(parseArgs(argc, argv)) {
        uid = std::atoll((*this)["uid"].c_str());
        peer = std::atoll((*this)["peer"].c_str());
        const std::string relay = (*this)["relay"];
        const size_t comma = relay.find(',');
        if (comma != std::string::npos) {
            relayAddress = relay.substr(0, comma);
            relayKey = relay.substr(comma + 1);
            hasRelay = true;
        }
    }
    bool valid() const { return uid > 0 && peer > 0 && hasRelay; }
    // The value of "--key", empty when it was not given.
    std::string operator[](const std::string& key) const {
        const auto it = all.find(key);
        return it == all.end() ? std::string() : it->second;
    }

    std::map<std::string, std::string> all;
    long long uid = 0;
    long long peer = 0;
    std::string relayAddress;
    std::string relayKey;
    bool hasRelay = false;
};

// Where the kit's own lines go.
inline FILE*& protocolStream() {
    static FILE* stream = stdout;
    return stream;
}

// One "KIT-" line, flushed at once.
inline void say(const std::string& line) {
    std::fprintf(protocolStream(), "KIT-%s\n", line.c_str());
    std::fflush(protocolStream());
}

// The process set-up every kit runs first thing in main, and it returns the
// signal set waitForTerm takes. SIGTERM is blocked before any thread starts,
// so every thread inherits the mask and the signal is only ever taken by the
// wait; SIGPIPE is ignored, as the test may close its end of standard output
// while the log still writes.
inline sigset_t startKitProcess() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    signal(SIGPIPE, SIG_IGN);
    setenv("TZ", "UTC", 0);
    tzset();
    const int protocolFd = dup(STDOUT_FILENO);
    if (protocolFd >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) {
        if (FILE* f = fdopen(protocolFd, "w")) protocolStream() = f;
    }
    return term;
}

// Waits for SIGTERM, or kMaxLifeSeconds.
inline void waitForTerm(const sigset_t& set) {
    timespec limit{kMaxLifeSeconds, 0};
    for (;;) {
        const int sig = sigtimedwait(&set, nullptr, &limit);
        if (sig == SIGTERM || (sig < 0 && errno == EAGAIN)) return;
    }
}

// ---- The test's side ----

// The rest of the kit's next line marked "KIT-" + `prefix`; a line marked
// "KIT-ERROR" ends the wait and is kept in `error`; other lines are skipped.
// Empty on time-out or error.
inline std::string kitLine(vrltest::ChildProcess& kit, const std::string& prefix, std::chrono::seconds timeout,
                           std::string& error) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (error.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !kit.readLine(line, left)) {
            error = "no " + prefix + " from kit " + std::to_string(kit.pid());
            break;
        }
        const auto at = line.find("KIT-" + prefix);
        if (at != std::string::npos) return line.substr(at + 4 + prefix.size());
        const auto err = line.find("KIT-ERROR");
        if (err != std::string::npos) error = line.substr(err);
    }
    return std::string();
}

// The "key=value" numbers of a kit's line.
inline std::map<std::string, long> parseResult(const std::string& rest) {
    std::map<std::string, long> m;
    std::istringstream in(rest);
    std::string item;
    while (in >> item) {
        const auto eq = item.find('=');
        if (eq != std::string::npos) m[item.substr(0, eq)] = std::atol(item.c_str() + eq + 1);
    }
    return m;
}

}  // namespace callkit
