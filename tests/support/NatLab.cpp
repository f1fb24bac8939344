/*
 * Builds a test network out of Linux network namespaces and runs one NAT emulator process per
 * member between that member's namespace and a shared outer one. The constructor makes the outer
 * namespace; startService and addMember then add to it and do nothing once error_ is set, so the
 * first recorded failure closes the lab to further setup. A namespace is noted in namespaces_
 * right after it is made, which lets the destructor delete it even when a later step failed.
 * Commands and answers pass as JSON lines through the emulator's process, while its events are
 * read from a file.
 */
#include "tests/support/NatLab.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace vrltest {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kNetnsDir = "/run/netns";
constexpr const char* kTun = "/dev/net/tun";
// Namespace names: kNamePrefix + pid + "-" + lab number + "-" + role.
constexpr const char* kNamePrefix = "vrlnat-";
constexpr auto kReadyWait = std::chrono::seconds(15);
constexpr auto kStopWait = std::chrono::milliseconds(3000);
// Members' addresses. Each member gets its own /24 inside (10.<k+1>.0.0/24)
// and a public address 10.<100+k>.0.1: the first six characters of two public
// addresses differ, so the members never count as sharing a network.
constexpr int kFirstPublicOctet = 100;
// With k at most 97, the inside octet k + 1 ends at 98 and the public octet 100 + k at 197, so the
// two ranges cannot meet and both fit in one byte.
constexpr int kMaxMembers = 98;
constexpr int kInsidePrefix = 24;
// Distinct port ranges per NAT keep the emulators' logs easy to read.
constexpr int kFirstNatPort = 20000;
// Member k's NAT starts at port 20000 + 100 * k, so the last one (k = 97) starts at 29700, well
// inside the port range.
constexpr int kNatPortStride = 100;

// Shared by the labs of this process: they have the same pid in their names, and this number keeps
// them apart.
std::atomic<int> gLabCount{0};

std::string emulatorScript() { return std::string(VRL_TEST_SOURCE_DIR) + "/service/nat_emulator.py"; }

}  // namespace

const char* natTypeName(NatType type) {
    switch (type) {
        case NatType::Open: return "open";
        case NatType::FullCone: return "full-cone";
        case NatType::PortRestricted: return "port-restricted";
        case NatType::SymmetricSequential: return "symmetric-sequential";
        case NatType::SymmetricRandom: return "symmetric-random";
    }
    // The switch has no default case, so a compiler that warns about switches can point at a new
    // enumerator without a name.
    return "?";
}

// For pid 4711 the first lab's prefix is "vrlnat-4711-0-", its outer namespace "vrlnat-4711-0-w"
// and its first member "vrlnat-4711-0-m0". Each failure leaves the object usable but with ok()
// false.
NatLab::NatLab()
    : prefix_(std::string(kNamePrefix) + std::to_string(getpid()) + "-" + std::to_string(gLabCount++) + "-") {
    if (geteuid() != 0) {
        error_ = "needs root for network namespaces";
        return;
    }
    if (access(kTun, R_OK | W_OK) != 0) {
        error_ = std::string("no ") + kTun;
        return;
    }
    removeStaleNamespaces();
    world_ = prefix_ + "w";
    if (!runIp({"netns", "add", world_})) {
        error_ = "cannot create network namespaces (ip netns add)";
        // Cleared so that worldNetns() does not name a namespace that was never made.
        world_.clear();
        return;
    }
    namespaces_.push_back(world_);
    // Loopback starts out down in a new namespace. The service address is put on it as a /32,
    // which makes the address local there without any other interface.
    if (!runIp({"-n", world_, "link", "set", "lo", "up"}) ||
        !runIp({"-n", world_, "addr", "add", std::string(kServiceIp) + "/32", "dev", "lo"})) {
        error_ = "cannot set up the world namespace";
    }
}

NatLab::~NatLab() {
    // Processes first, so that nothing holds a namespace while it is deleted.
    for (auto& m : members_)
        if (m.nat) m.nat->waitOrStop(kStopWait);
    service_.reset();
    // Newest first, so the members' namespaces go before the outer one. A failed delete is ignored
    // and the rest are still tried.
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) runIp({"netns", "del", *it});
}

bool NatLab::runIp(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv) == 0;
}

// Takes the pid out of each matching name: "vrlnat-4711-0-w" leaves "4711-0-w" after the prefix,
// and the part before the dash is 4711. Names that do not fit this pattern are left alone.
void NatLab::removeStaleNamespaces() {
    // A test process that crashed cannot delete its namespaces; the next lab
    // deletes those whose process is gone.
    DIR* d = opendir(kNetnsDir);
    // `ip netns add` makes this directory when needed, so without it there is nothing to delete.
    if (!d) return;
    std::vector<std::string> stale;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind(kNamePrefix, 0) != 0) continue;
        const std::string rest = name.substr(strlen(kNamePrefix));
        const size_t dash = rest.find('-');
        if (dash == std::string::npos) continue;
        pid_t pid = 0;
        try {
            pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
        } catch (const std::exception&) {
            continue;
        }
        // Signal 0 sends nothing and only checks the pid. Only ESRCH proves that the process is
        // gone; EPERM would mean that it lives. Zero and negative pids are ruled out because
        // kill() takes them as process groups.
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    closedir(d);
    // Deleting waits until the walk is over, so the directory does not change while readdir goes
    // through it.
    for (const auto& name : stale) runIp({"netns", "del", name});
}

// The lab owns the returned service; the pointer ends with the lab or with another call of this
// method.
TestService* NatLab::startService(const std::string& certFile, const std::string& keyFile) {
    if (!ok()) return nullptr;
    service_ = std::make_unique<TestService>(certFile, keyFile, world_, kServiceIp);
    if (!service_->ok()) {
        error_ = "test service: " + service_->error();
        return nullptr;
    }
    return service_.get();
}

int NatLab::addMember(NatType type, int lifetimeMs) {
    if (!ok()) return -1;
    const int k = static_cast<int>(members_.size());
    if (k >= kMaxMembers) {
        error_ = "too many members";
        return -1;
    }
    Member m;
    m.type = type;
    m.netns = prefix_ + "m" + std::to_string(k);
    m.publicIp = "10." + std::to_string(kFirstPublicOctet + k) + ".0.1";
    // Without NAT the member's own address is the public one.
    m.insideIp = type == NatType::Open ? m.publicIp : "10." + std::to_string(k + 1) + ".0.2";
    m.eventsFile = dir_.file("nat" + std::to_string(k) + ".events");
    if (!runIp({"netns", "add", m.netns})) {
        error_ = "cannot create " + m.netns;
        return -1;
    }
    namespaces_.push_back(m.netns);
    if (!runIp({"-n", m.netns, "link", "set", "lo", "up"}) ||
        !runIp({"-n", world_, "addr", "add", m.publicIp + "/32", "dev", "lo"})) {
        error_ = "cannot set up " + m.netns;
        return -1;
    }
    try {
        // The last argument asks for an input channel, which natCommand needs for its commands.
        m.nat = std::make_unique<ChildProcess>(
            std::vector<std::string>{kPython, emulatorScript(), "--inside-netns", m.netns, "--outside-netns", world_,
                                     "--inside-addr", m.insideIp + "/" + std::to_string(kInsidePrefix),
                                     "--public-ip", m.publicIp, "--type", natTypeName(type), "--lifetime-ms",
                                     std::to_string(lifetimeMs), "--first-port",
                                     std::to_string(kFirstNatPort + k * kNatPortStride), "--seed",
                                     std::to_string(k + 1), "--events", m.eventsFile},
            true);
        m.nat->waitForLine("READY", kReadyWait);
    } catch (const std::exception& e) {
        error_ = std::string("NAT emulator for ") + m.netns + ": " + e.what();
        return -1;
    }
    members_.push_back(std::move(m));
    return k;
}

// An index of -1 from a failed addMember turns into a huge size_t, so at() throws instead of
// reading outside the vector.
nlohmann::json NatLab::natCommand(int i, const nlohmann::json& cmd, std::chrono::milliseconds timeout) {
    auto& nat = *members_.at(static_cast<size_t>(i)).nat;
    if (!nat.writeLine(cmd.dump())) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        // The time left is worked out anew for each line, so a stream of other output cannot
        // stretch the time-out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !nat.readLine(line, left)) return nullptr;
        // With exceptions turned off, a line that is not JSON gives a discarded value, which
        // is_object() rejects. Lines other than answers are dropped here.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == "answer") return j;
    }
}

// Reads the whole file again on each call. A last line that is only half written does not parse
// and is left out until a later call; a missing file gives an empty list.
std::vector<nlohmann::json> NatLab::natEvents(int i) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(members_.at(static_cast<size_t>(i)).eventsFile);
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
}

// The lab keeps no record of this process, and its destructor stops only the NATs and the service.
// The caller owns the result and should end it before the lab goes.
ChildProcess NatLab::startInMember(int i, const std::vector<std::string>& argv, bool withInput) {
    std::vector<std::string> full{"ip", "netns", "exec", members_.at(static_cast<size_t>(i)).netns};
    full.insert(full.end(), argv.begin(), argv.end());
    return ChildProcess(full, withInput);
}

}  // namespace vrltest
