#pragma once
// A test network of namespaces: one "world" namespace that holds the test
// service (its relays on kServiceIp) and every NAT's public address, and one
// namespace per member whose only way out is the NAT emulator
// (tests/service/nat_emulator.py) of the member's type. Members, their NATs
// and the service are child processes tracked by pid; the namespaces carry
// this process's pid in their names and are deleted with the lab (and, by a
// later lab, when the process that made them is gone).
//
// Needs root, `ip netns` and /dev/net/tun; ok() is false (and error() says
// why) when any is missing, so tests can skip.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"

namespace vrltest {

enum class NatType { Open, FullCone, PortRestricted, SymmetricSequential, SymmetricRandom };

// The emulator's name of the type ("full-cone", ...).
const char* natTypeName(NatType type);

class NatLab {
public:
    static constexpr const char* kServiceIp = "10.0.0.1";
    static constexpr int kDefaultLifetimeMs = 30000;

    struct Member {
        NatType type;
        std::string netns;
        std::string insideIp;  // the member's own address
        std::string publicIp;  // its NAT's address in the world namespace
        std::string eventsFile;
        std::unique_ptr<ChildProcess> nat;
    };

    NatLab();
    ~NatLab();
    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& worldNetns() const { return world_; }
    // A directory for the lab's files (NAT events, member logs).
    const TestDataDir& dir() const { return dir_; }

    // Starts the test service in the world namespace; null (and error()) on failure.
    TestService* startService(const std::string& certFile, const std::string& keyFile);
    TestService* service() { return service_.get(); }

    // A member namespace behind a NAT of `type`; returns its index, or -1
    // (and error()) when it could not be set up.
    int addMember(NatType type, int lifetimeMs = kDefaultLifetimeMs);
    const Member& member(int i) const { return members_.at(static_cast<size_t>(i)); }
    size_t memberCount() const { return members_.size(); }

    // Sends one command to member i's NAT and returns its answer (null on time-out).
    nlohmann::json natCommand(int i, const nlohmann::json& cmd,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Every event member i's NAT wrote so far ("map", "expire").
    std::vector<nlohmann::json> natEvents(int i) const;

    // Starts argv inside member i's namespace.
    ChildProcess startInMember(int i, const std::vector<std::string>& argv, bool withInput);

private:
    bool runIp(const std::vector<std::string>& args);
    void removeStaleNamespaces();

    std::string prefix_;
    std::string world_;
    std::string error_;
    std::vector<std::string> namespaces_;  // made here, deleted in the destructor
    TestDataDir dir_;
    std::unique_ptr<TestService> service_;
    std::vector<Member> members_;
};

}  // namespace vrltest
