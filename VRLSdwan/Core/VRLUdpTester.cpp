/*
 * Runs relay tests from the first probe to a ranked list. testRelays creates a test and startTest
 * sets up its socket; timers on that socket's thread then lead through checkAndStart and endTest
 * to testStop, which ranks the times that receivedUmsg gathered meanwhile. A relay's index in the
 * test's list is also its slot in rtts_ and the tid of its probe, so these must stay aligned. The
 * tester's mutex_ guards the results and the running tests, while each test guards its times with
 * a mutex of its own.
 */
#include "VRLSdwan/Core/VRLUdpTester.h"

#include <algorithm>
#include <numeric>

#include "VRLSdwan/Core/VRLUdpRelayRanking.h"
#include "VRLSdwan/Relay/ClientVirtualUdpSocket.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpMessageType.h"
#include "VRLSdwan/Relay/VirtualChannel.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

namespace {

// Each use gets an engine of its own, so no generator state is shared between the callers' threads
// and the test sockets' threads.
std::mt19937 freshEngine() {
    std::random_device device;
    return std::mt19937(device());
}

bool hasHighBit(const std::string& s) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative and never reach
    // 0x80.
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The low 16 bits wrap every 65536 ms, so two of these values may only be compared by 16-bit
// subtraction.
uint16_t wallMs16() { return static_cast<uint16_t>(vrl::KitClock::wallMs() & 0xFFFF); }

}  // namespace

// ---- one test ---------------------------------------------------------------

UdpTesterImpl::UdpTesterImpl(const VRLRelayList& relays, int16_t testId,
                             std::shared_ptr<ClientVirtualUdpSocket> socket)
    : testSocket_(std::move(socket)), relayList_(relays), testId_(testId) {
    // Slots whose relay never answers, or was never probed, keep this value up to the ranking.
    rtts_.fill(VRLUdpRelayRanking::kNoAnswer);
}

UdpTesterImpl::~UdpTesterImpl() {
    if (testSocket_) testSocket_->close();
}

std::vector<int> UdpTesterImpl::rttsSnapshot() const {
    vrl::LockGuard lk(rttMutex_);
    // Cut to the number of relays, so that the ranking does not take the unused slots for relays
    // without an answer.
    return std::vector<int>(rtts_.begin(), rtts_.begin() + static_cast<long>(relayDetails_.size()));
}

void UdpTesterImpl::receivedUmsg(std::shared_ptr<VirtualChannel> channel, std::shared_ptr<VRLUdpMessage> msg) {
    if (!msg) return;
    if (msg->type != VRLUdpMessageTypeKeepAlive) {
        VRL_LOGI("umsg with wrong type:%d for tester", static_cast<int>(msg->type));
        return;
    }
    // Must precede the indexing below, since tid comes from the received message.
    if (msg->tid >= relayDetails_.size()) {
        VRL_LOGI("umsg with wrong tid:%d for tester", static_cast<int>(msg->tid));
        return;
    }
    // The id travels as an unsigned 16-bit value and is cast back here: an id of -1 is sent as
    // 65535 and compares equal again.
    if (static_cast<int16_t>(msg->tseq) != testId_) {
        VRL_LOGI("tseq %d belong to last test, current: %d", static_cast<int>(static_cast<int16_t>(msg->tseq)),
                 static_cast<int>(testId_));
        return;
    }
    const auto& relay = relayDetails_[msg->tid];
    if (channel != relay->channel) {
        // Another relay answering for this one would steer which relays
        // calls get: only the tested relay's own channel counts.
        VRL_LOGW("should not happen: test relay channel %p is not channel %p in tid %d",
                 static_cast<const void*>(channel.get()), static_cast<const void*>(relay->channel.get()),
                 static_cast<int>(msg->tid));
        return;
    }
    // The cast undoes a wrap between sending and receiving: sent at 65500 and received at 20 gives
    // 56 ms. The result lies between 0 and 65535, so it cannot be mistaken for the -1 of a missing
    // answer.
    const int rtt = static_cast<uint16_t>(wallMs16() - msg->sentTime);
    vrl::LockGuard lk(rttMutex_);
    // A time above the limit is logged but still stored, so the relay ranks as answered and slow.
    if (rtt > VRLUdpTester::kLargestPlainRttMs) {
        VRL_LOGI("test rtt wrong %d for %s. using:%d", static_cast<int>(static_cast<int16_t>(rtt)),
                 relay->resolvedIp().c_str(), rtt);
    }
    // A repeated answer overwrites the earlier time.
    rtts_[msg->tid] = rtt;
}

// ---- the tester ---------------------------------------------------------------

void VRLUdpTester::testRelays(const VRLRelayList& relays) {
    for (size_t i = 0; i < relays.size(); ++i) {
        if (hasHighBit(relays[i].first)) {
            // Only logged; the entry stays in the list to be tested.
            VRL_LOGE("to check relay %d : %s is wrong", static_cast<int>(i), VRLLogText::escape(relays[i].first).c_str());
        }
    }
    if (relays.empty()) return;
    std::shared_ptr<UdpTesterImpl> test;
    {
        // The spacing check and the new start time share one hold of the lock, so two simultaneous
        // callers cannot both start a test.
        vrl::LockGuard lk(mutex_);
        if (stopped_) return;
        const int64_t now = vrl::KitClock::wallMs();
        // Unsigned, so that a clock that went back starts a test.
        if (static_cast<uint64_t>(now - lastTestStart_) < static_cast<uint64_t>(kMinTestSpacingMs)) return;
        testId_ = static_cast<int16_t>(testId_ + 1);
        // A longer list is tested as a random choice of kMaxRelays relays.
        VRLRelayList chosen = relays;
        if (chosen.size() > UdpTesterImpl::kMaxRelays) {
            auto engine = freshEngine();
            std::shuffle(chosen.begin(), chosen.end(), engine);
            // The cap keeps each index inside rtts_ and within the single byte of a probe's tid.
            chosen.resize(UdpTesterImpl::kMaxRelays);
        }
        test = std::make_shared<UdpTesterImpl>(chosen, testId_, createForTest());
        lastTestStart_ = now;
        // The first test becomes the result before it has finished, which lets suggestedRelays
        // hand out its list in the meantime.
        if (!currentResult_) currentResult_ = test;
        // This entry is what keeps the test alive once testRelays returns, because the timer
        // handlers hold it weakly.
        running_.push_back(test);
    }
    startTest(test);
}

void VRLUdpTester::startTest(const std::shared_ptr<UdpTesterImpl>& test) {
    for (size_t i = 0; i < test->relayList_.size(); ++i) {
        const std::string& address = test->relayList_[i].first;
        auto detail = std::make_shared<VRLRelayDetail>(std::make_shared<const std::string>(address),
                                                       static_cast<uint8_t>(i), std::string(), false);
        // The record parsed the address and logged it when it is none.
        detail->isP2pRelay = detail->host == "p2p";
        test->relayDetails_.push_back(detail);
        VRL_LOGI("added relay %s to relay test idx %d\n", VRLLogText::escape(address).c_str(), static_cast<int>(i));
    }
    test->testSocket_->addRelays(test->relayDetails_);
    test->testSocket_->startForTest(test->testId_, test);
    // Every later step runs on the test socket's one thread, where the
    // resolutions write the records.
    auto timer = test->testSocket_->getTimer();
    std::weak_ptr<VRLUdpTester> weak = shared_from_this();
    std::weak_ptr<UdpTesterImpl> weakTest = test;
    // Taken from the steady clock, so a change of the wall clock neither shortens nor extends the
    // wait for name resolution.
    const int64_t start = vrl::KitClock::steadyMs();
    // Expires at once: the timer serves only to move the first check onto the socket's thread. The
    // handler captures the timer because destroying it would cancel the wait.
    timer->expires_after(std::chrono::milliseconds(0));
    timer->async_wait(
        [timer, weak, weakTest, start](const boost::system::error_code&) { checkAndStart(weak, weakTest, start); });
}

// Looks every 10 ms whether all addresses are resolved and sends the probes as soon as they are,
// or with whatever is resolved once more than 2000 ms have passed. With the 5000 ms of collecting,
// a test thus lasts about 7 seconds at most.
void VRLUdpTester::checkAndStart(std::weak_ptr<VRLUdpTester> tester, std::weak_ptr<UdpTesterImpl> weakTest,
                                 int64_t startTime) {
    const auto test = weakTest.lock();
    if (!test) return;  // stopped
    const auto& relays = test->relayDetails_;
    const int resolved = static_cast<int>(
        std::count_if(relays.begin(), relays.end(), [](const auto& r) { return !r->resolvedIp().empty(); }));
    if (resolved < static_cast<int>(relays.size())) {
        if (vrl::KitClock::steadyMs() - startTime <= kResolveWaitMs) {
            auto timer = test->testSocket_->getTimer();
            timer->expires_after(std::chrono::milliseconds(kResolveCheckStepMs));
            timer->async_wait([timer, tester, weakTest, startTime](const boost::system::error_code&) {
                checkAndStart(tester, weakTest, startTime);
            });
            return;
        }
        VRL_LOGW("dns query for test relay havn't finish after 2000ms: %d/%d. startTime:%lld", resolved,
                 static_cast<int>(relays.size()), static_cast<long long>(startTime));
    }
    std::vector<size_t> order(relays.size());
    std::iota(order.begin(), order.end(), 0);
    auto engine = freshEngine();
    // A random order keeps the place in the list from deciding which relay is probed first.
    std::shuffle(order.begin(), order.end(), engine);
    for (size_t i : order) {
        const auto& relay = relays[i];
        // A relay skipped here keeps its -1 and is ranked like one that did not answer.
        if (relay->resolvedIp().empty() || !relay->channel) continue;
        VRLUdpMessage probe(VRLUdpMessageTypeKeepAlive, 0, 0, 0, shared_const_buffer(), shared_const_buffer());
        probe.tseq = static_cast<uint16_t>(test->testId_);
        probe.tid = static_cast<uint8_t>(i);
        // Read separately for each probe just before it is written, so that time spent on earlier
        // probes does not count against later relays.
        probe.sentTime = wallMs16();
        relay->channel->writeAndFlush(probe);
    }
    auto timer = test->testSocket_->getTimer();
    timer->expires_after(std::chrono::milliseconds(kCollectMs));
    timer->async_wait([timer, tester, weakTest](const boost::system::error_code&) { endTest(tester, weakTest); });
}

void VRLUdpTester::endTest(std::weak_ptr<VRLUdpTester> weak, std::weak_ptr<UdpTesterImpl> weakTest) {
    const auto test = weakTest.lock();
    if (!test) return;  // stopped
    test->testSocket_->close();
    auto tester = weak.lock();
    if (!tester) return;
    {
        vrl::LockGuard lk(tester->mutex_);
        auto& running = tester->running_;
        // Finds nothing when stop() has already taken the list. The local pointer keeps the test
        // alive for the ranking either way.
        running.erase(std::remove(running.begin(), running.end(), test), running.end());
    }
    // This runs inside a handler on the socket's thread, where an escaping exception would
    // propagate out of the io_context's run().
    try {
        tester->testStop(test);
    } catch (const std::exception& e) {
        VRL_LOGE("should not throw exception in relay test stop. %s", e.what());
    }
}

void VRLUdpTester::testStop(const std::shared_ptr<UdpTesterImpl>& test) {
    const std::vector<int> rtts = test->rttsSnapshot();
    const auto& relays = test->relayDetails_;
    if (relays.empty()) return;
    std::string raw;
    for (size_t i = 0; i < relays.size(); ++i) raw += *relays[i]->address + ": " + std::to_string(rtts[i]) + " ;";
    VRL_LOGI("udp test %d raw result: %s\n", static_cast<int>(test->testId_), VRLLogText::escape(raw).c_str());

    auto engine = freshEngine();
    const VRLUdpRelayRanking::Result ranking = VRLUdpRelayRanking::rank(rtts, engine);
    std::vector<std::string> ordered;
    // Ranking indexes refer to `rtts`, which has the same order as relayDetails_, so they can be
    // used on the records directly.
    for (int index : ranking.order) ordered.push_back(*relays[static_cast<size_t>(index)]->address);
    {
        vrl::LockGuard lk(mutex_);
        // suggestedRelays reads this list under the same mutex, and the first test is already the
        // current result at this point.
        test->orderedRelays_ = std::move(ordered);
    }
    // Called after the block above has ended, because updateResult locks mutex_ itself.
    updateResult(test);

    // Logged once the ranking is what suggestedRelays() hands out: a reader
    // of the log who asks for the relays then gets the ranked list, not the
    // shuffled one of a test still running.
    std::string first;
    for (int index : ranking.sorted) first += *relays[static_cast<size_t>(index)]->address + " ; ";
    VRL_LOGI("udp test result first sort: %s", VRLLogText::escape(first).c_str());
    std::string positions;
    for (int p : ranking.chosenPositions) positions += (positions.empty() ? "" : ", ") + std::to_string(p);
    VRL_LOGI("adjusted orderList as first value index:%s", positions.c_str());
}

void VRLUdpTester::stop() {
    std::vector<std::shared_ptr<UdpTesterImpl>> ending;
    {
        vrl::LockGuard lk(mutex_);
        stopped_ = true;
        // Taking the list out lets the sockets be closed without the mutex. endTest locks it on a
        // socket's thread, so joining that thread while holding it could deadlock. stopped_ is set
        // in the same hold, so no test is added after the swap.
        ending.swap(running_);
    }
    // Closed from here, not from the socket's own thread: close() then joins
    // that thread instead of leaving it to finish on its own.
    for (const auto& test : ending) test->testSocket_->close();
}

void VRLUdpTester::updateResult(const std::shared_ptr<UdpTesterImpl>& test) {
    vrl::LockGuard lk(mutex_);
    // Tests can overlap, since they may start 3000 ms apart but collect for 5000 ms. If test 3
    // reports when test 4 is already the result, test 4 stays. The very first test is already
    // current and is left in place.
    if (!currentResult_ || (test && test->testId_ > currentResult_->testId_)) currentResult_ = test;
}

std::shared_ptr<UdpTesterImpl> VRLUdpTester::currentResult() const {
    vrl::LockGuard lk(mutex_);
    return currentResult_;
}

// Keeps the order of `addresses` and takes the key from the first relay with that address; an
// address not found gets an empty key.
VRLRelayList VRLUdpTester::fillPub(const VRLRelayList& relays, const std::vector<std::string>& addresses) {
    VRLRelayList out;
    for (const auto& address : addresses) {
        auto it = std::find_if(relays.begin(), relays.end(), [&](const VRLRelayPair& r) { return r.first == address; });
        out.emplace_back(address, it == relays.end() ? std::string() : it->second);
    }
    return out;
}

VRLRelayList VRLUdpTester::suggestedRelays() {
    vrl::LockGuard lk(mutex_);
    if (!currentResult_) return {};
    // No ranking yet means the current test is still running. This path gives the whole tested
    // list, up to 64 relays, whereas the ranked path below stops at 16.
    if (currentResult_->orderedRelays_.empty()) {
        // A copy, because shuffling the test's own list would change what later calls and fillPub
        // read.
        VRLRelayList list = currentResult_->relayList_;
        if (list.size() > UdpTesterImpl::kMaxRelays) list.resize(UdpTesterImpl::kMaxRelays);
        for (size_t i = 0; i < list.size(); ++i) {
            if (hasHighBit(list[i].first)) {
                VRL_LOGW("relayList relay %d :%s is wrong.", static_cast<int>(i), VRLLogText::escape(list[i].first).c_str());
            }
        }
        auto engine = freshEngine();
        std::shuffle(list.begin(), list.end(), engine);
        return list;
    }
    const auto& ordered = currentResult_->orderedRelays_;
    for (size_t i = 0; i < ordered.size(); ++i) {
        if (hasHighBit(ordered[i])) {
            VRL_LOGW("ordered relay %d :%s is wrong.", static_cast<int>(i), VRLLogText::escape(ordered[i]).c_str());
        }
    }
    const size_t n = std::min(ordered.size(), kMaxSuggested);
    // The keys are those the list carried when the test began.
    return fillPub(currentResult_->relayList_, std::vector<std::string>(ordered.begin(), ordered.begin() + static_cast<long>(n)));
}
