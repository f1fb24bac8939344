#pragma once
// Measures how fast this device reaches each UDP (media) relay and ranks the
// relays for new calls. A test probes every relay of a list once over a test
// socket of its own, collects answers for 5000 ms and ranks the round-trip
// times; the newest finished test is the result that suggestedRelays() hands
// out. Tests start at most once per 3000 ms.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Core/VRLRelayArchive.h"
#include "VRLSdwan/Relay/AsyncUdpSocketDelegate.h"

class ClientVirtualUdpSocket;
class VRLRelayDetail;
class VRLUdpTester;

// One relay test.
class UdpTesterImpl : public AsyncUdpSocketDelegate {
public:
    static constexpr size_t kMaxRelays = 64;

    UdpTesterImpl(const VRLRelayList& relays, int16_t testId, std::shared_ptr<ClientVirtualUdpSocket> socket);
    ~UdpTesterImpl() override;

    void receivedUmsg(std::shared_ptr<VirtualChannel> channel, std::shared_ptr<VRLUdpMessage> msg) override;

    int16_t testId() const { return testId_; }
    const VRLRelayList& relayList() const { return relayList_; }
    // Round-trip times by relay index (-1: no answer); read once the test ended.
    std::vector<int> rttsSnapshot() const;

private:
    friend class VRLUdpTester;

    std::shared_ptr<ClientVirtualUdpSocket> testSocket_;
    VRLRelayList relayList_;
    std::array<int32_t, kMaxRelays> rtts_ VRL_GUARDED_BY(rttMutex_);
    // Written under the tester's mutex when the test ends.
    std::vector<std::string> orderedRelays_;
    const int16_t testId_;
    std::vector<std::shared_ptr<VRLRelayDetail>> relayDetails_;
    mutable vrl::Mutex rttMutex_;
};

class VRLUdpTester : public std::enable_shared_from_this<VRLUdpTester> {
public:
    static constexpr int64_t kMinTestSpacingMs = 3000;
    static constexpr int kResolveCheckStepMs = 10;
    static constexpr int64_t kResolveWaitMs = 2000;
    static constexpr int kCollectMs = 5000;
    static constexpr int kLargestPlainRttMs = 4999;
    static constexpr size_t kMaxSuggested = 16;

    VRLUdpTester() = default;
    virtual ~VRLUdpTester() = default;

    // Starts a test of `relays` unless the list is empty or a test started
    // less than kMinTestSpacingMs ago.
    virtual void testRelays(const VRLRelayList& relays);
    // The newest ranking (at most 16 entries, with keys); the tested list
    // shuffled while the first test runs; empty before any test.
    virtual VRLRelayList suggestedRelays();
    // Ends the tests still running (their sockets closed and their threads
    // joined before it returns) and starts no more: the owner's close.
    virtual void stop();
    // Makes `test` the result when it is newer than the current one.
    void updateResult(const std::shared_ptr<UdpTesterImpl>& test);
    // The test whose answer suggestedRelays gives (tests observe it).
    std::shared_ptr<UdpTesterImpl> currentResult() const;

private:
    void startTest(const std::shared_ptr<UdpTesterImpl>& test);
    static void checkAndStart(std::weak_ptr<VRLUdpTester> tester, std::weak_ptr<UdpTesterImpl> weakTest,
                              int64_t startTime);
    static void endTest(std::weak_ptr<VRLUdpTester> tester, std::weak_ptr<UdpTesterImpl> weakTest);
    void testStop(const std::shared_ptr<UdpTesterImpl>& test);
    static VRLRelayList fillPub(const VRLRelayList& relays, const std::vector<std::string>& addresses);

    mutable vrl::Mutex mutex_;
    std::shared_ptr<UdpTesterImpl> currentResult_ VRL_GUARDED_BY(mutex_);
    // Tests between start and end. The socket's pending handlers hold their
    // test weakly, so a stopped test's socket, its context and those
    // handlers are freed together once it leaves this list.
    std::vector<std::shared_ptr<UdpTesterImpl>> running_ VRL_GUARDED_BY(mutex_);
    bool stopped_ VRL_GUARDED_BY(mutex_) = false;
    int64_t lastTestStart_ VRL_GUARDED_BY(mutex_) = 0;
    int16_t testId_ VRL_GUARDED_BY(mutex_) = 0;
};
