// Virtual UDP socket on loopback: channels, relay names, short datagrams,
// bulk exchange without loss, close under load and release.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tests/VRLSdwan/Relay/SocketTestSupport.h"
#include "VRLSdwan/Http/corbalith/VRLHttpThreadPool.h"
#include "VRLSdwan/Relay/ClientVirtualChannel.h"
#include "VRLSdwan/Relay/ClientVirtualUdpSocket.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VirtualUdpSocketRegistry.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLObfuscate.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/LogCapture.h"

using relaytest::RecordingDelegate;
using udp = boost::asio::ip::udp;

namespace {

udp::endpoint loopbackOf(const std::shared_ptr<ClientVirtualUdpSocket>& s) {
    return udp::endpoint(boost::asio::ip::address_v4::loopback(), s->localEndPoint().port());
}

// The number travels twice, so that a receiver can cross-check it: whole in from, and its low 16
// bits in tseq. For 70000 that is from 70000 and tseq 4464.
VRLUdpMessage numbered(uint32_t n, size_t payload = 200) {
    VRLUdpMessage m(VRLUdpMessageTypeAudio, n, 99, 0, shared_const_buffer(std::string(payload, 'a')),
                    shared_const_buffer());
    m.tseq = static_cast<uint16_t>(n);
    return m;
}

// Reads the names from the kernel's per-thread entries under /proc, so it works on Linux. If the
// directory can't be opened the set is empty, and a thread that ends during the walk may add an
// empty name. Threads with equal names count once.
std::set<std::string> threadNames() {
    std::set<std::string> names;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(f, n);
        names.insert(n);
    }
    if (d) closedir(d);
    return names;
}

// A plain socket outside the kit, to send raw bytes from unlisted ports.
struct RawPeer {
    // Port 0 lets the kernel choose a free port, which tests read back from the socket when they
    // check a sender.
    RawPeer() : socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
    void send(const std::string& bytes, const udp::endpoint& to) { socket.send_to(boost::asio::buffer(bytes), to); }
    // Declared before the socket, which is built on it and has to be destroyed first. Sends are
    // synchronous, so nothing runs this context.
    boost::asio::io_context io;
    udp::socket socket;
};

}  // namespace

TEST(ClientVirtualUdpSocket, RunThreadsPerCoreCount) {
    // The rows sit at the steps: up to 2 cores give one thread, 3 to 5 two, 6 to 15 three, and 16
    // and 64 give a quarter of the cores. A count of zero still yields one thread, without which
    // nothing would be received.
    const std::pair<unsigned, unsigned long> table[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {5, 2}, {6, 3},
                                                        {15, 3}, {16, 4}, {64, 16}};
    for (const auto& [cores, threads] : table) EXPECT_EQ(ClientVirtualUdpSocket::udpThreadCount(cores), threads) << cores;
    // The steps don't all fall alike: 10 and 100 already take the next ratio, while 200 keeps 10
    // and 201 is the first to give 20.
    const std::pair<unsigned long, unsigned long> ratios[] = {{1, 1}, {9, 1}, {10, 5}, {99, 5}, {100, 10},
                                                              {200, 10}, {201, 20}, {1000, 100}, {5001, 500},
                                                              {100001, 2000}, {2000000, 10000}};
    for (const auto& [n, r] : ratios) EXPECT_EQ(ClientVirtualUdpSocket::errorLogRatio(n), r) << n;
}

// A kit pinned to fewer cores than the machine has gets the run threads of
// the cores it may use: more would only pass datagrams between threads.
TEST(ClientVirtualUdpSocket, MediaSocketsRunThreadsForTheCoresTheProcessMayUse) {
    const std::pair<int, unsigned long> table[] = {{1, 1}, {4, 2}, {8, 3}};
    for (const auto& [cores, threads] : table) {
        auto facts = vrltest::FakeDeviceFacts::notLowEnd();
        facts->cores = cores;
        // Has to be in place before the socket is created, since the thread count is settled from
        // the core count at creation.
        vrltest::ScopedDeviceFacts machine(facts);
        const auto media = createForUdp();
        EXPECT_EQ(media->threadCount(), threads) << cores;
        media->close();
    }
}

TEST(ClientVirtualUdpSocket, ThreadNamesAndRegistryRoles) {
    auto d = std::make_shared<RecordingDelegate>();
    auto media = std::make_shared<ClientVirtualUdpSocket>(std::make_shared<boost::asio::io_context>(2), 2);
    auto report = std::make_shared<ClientVirtualUdpSocket>(std::make_shared<boost::asio::io_context>(1), 1);
    auto signal = createForSignal();
    EXPECT_EQ(VirtualUdpSocketRegistry::roleOfForTesting(media.get()), "unknown");
    // The id's remainder ends up in the thread names: 1234567 gives 567 here and 67 for the signal
    // socket, while -1234 gives -234 because a C++ remainder keeps the sign. The thread index
    // follows it.
    media->startForUdp(1234567, d);
    // Goes through the same start call as the media socket, yet its negative id puts it in a role
    // of its own.
    report->startForUdp(-1234, d);
    signal->startForSignal(1234567, d);
    EXPECT_EQ(VirtualUdpSocketRegistry::roleOfForTesting(media.get()), "udp");
    EXPECT_EQ(VirtualUdpSocketRegistry::roleOfForTesting(report.get()), "realtime-report");
    EXPECT_EQ(VirtualUdpSocketRegistry::roleOfForTesting(signal.get()), "signal");
    // The kernel keeps 15 bytes of a name; wait until every thread has named itself.
    const std::string expected[] = {VRLUtils::os_thread_name("CorbixUdp_s567_0"),
                                    VRLUtils::os_thread_name("CorbixUdp_s567_1"),
                                    VRLUtils::os_thread_name("CorbixUdp_s-234_0"),
                                    VRLUtils::os_thread_name("CorbixSignal_67_0")};
    // Threads name themselves some time after the start calls return, so the list is polled for
    // about two seconds. One snapshot has to hold all the names together; hits from different
    // rounds don't add up.
    bool all = false;
    for (int i = 0; i < 2000 && !all; ++i) {
        const auto names = threadNames();
        all = true;
        for (const auto& e : expected) all = all && names.count(e) > 0;
        if (!all) VRLUtils::msleep(1);
    }
    EXPECT_TRUE(all);
    for (auto& s : {media, report, signal}) s->close();
}

TEST(ClientVirtualUdpSocket, HundredThousandScrambledDatagramsWithoutLoss) {
    auto sender = createForTest();
    auto receiver = createForTest();
    auto d = std::make_shared<RecordingDelegate>();
    // The checks run inside onReceive and the loop waits on the count alone, so nothing needs the
    // messages later.
    d->keep = false;
    std::vector<std::atomic<uint8_t>> seen(100000);
    std::atomic<uint32_t> duplicates{0}, damaged{0};
    d->onReceive = [&](const std::shared_ptr<VirtualChannel>&, const std::shared_ptr<VRLUdpMessage>& m) {
        // The range test comes first because from is used as an index into seen below; a damaged
        // number must not reach it.
        if (m->from < 0 || m->from >= 100000 || m->payload.size() != 200 || m->tseq != static_cast<uint16_t>(m->from))
            ++damaged;
        else if (seen[static_cast<size_t>(m->from)].exchange(1))
            ++duplicates;
    };
    sender->startForUdp(1, std::make_shared<RecordingDelegate>());
    receiver->startForSignal(2, d);
    const auto to = loopbackOf(receiver);
    // A window keeps the kernel's receive buffer from overflowing: loss here
    // would be the kit's, not the machine's.
    constexpr uint32_t kTotal = 100000, kWindow = 64;
    for (uint32_t n = 0; n < kTotal; ++n) {
        // Before number n goes out, n - 63 messages must have arrived: number 64 waits for the
        // first. At most 64 datagrams are therefore under way at once.
        if (n >= kWindow) {
            ASSERT_TRUE(d->waitFor(n - kWindow + 1)) << "stalled at " << n;
        }
        sender->writeAndFlush(numbered(n), to);
    }
    // The full count, with no duplicates and no damage, means each number from 0 to 99999 arrived
    // exactly once.
    ASSERT_TRUE(d->waitFor(kTotal));
    EXPECT_EQ(duplicates.load(), 0u);
    EXPECT_EQ(damaged.load(), 0u);
    sender->close();
    receiver->close();
}

// While the delegate is busy, datagrams queue in the kernel; the socket then
// takes them in batches. Each keeps its bytes, its length and its sender,
// in arrival order, and a short one among them is skipped.
TEST(ClientVirtualUdpSocket, AQueuedBurstArrivesWholeInOrderWithItsSenders) {
    // Three full batches and five more, so that the last one is only partly filled and its unused
    // slots must not be delivered.
    constexpr uint32_t kBurst = 3 * DatagramBatch::kCapacity + 5;
    auto socket = createForTest();
    auto d = std::make_shared<RecordingDelegate>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blocked;
    // Number 0 holds the socket's thread inside the delegate until the test releases it. It is
    // sent once, which matters because setting the promise a second time would throw.
    d->onReceive = [&, released](const std::shared_ptr<VirtualChannel>&, const std::shared_ptr<VRLUdpMessage>& m) {
        if (m->from == 0) {
            blocked.set_value();
            released.wait();
        }
    };
    socket->startForTest(1, d);
    RawPeer peers[3];
    peers[0].send(numbered(0).toObfucatedData().toString(), loopbackOf(socket));
    // Without this wait the burst could be read one by one as it is sent, and no batch would form.
    blocked.get_future().wait();
    for (uint32_t n = 1; n <= kBurst; ++n) {
        // Sizes vary so that a length taken from the wrong slot shows.
        peers[n % 3].send(numbered(n, 20 + n).toObfucatedData().toString(), loopbackOf(socket));
        // Too short for a message, so it takes a place in the middle of the burst but adds nothing
        // to the count awaited below.
        if (n == kBurst / 2) peers[0].send(std::string(10, 'x'), loopbackOf(socket));
    }
    release.set_value();
    // Number 0 counts too, hence one more than the burst.
    ASSERT_TRUE(d->waitFor(kBurst + 1));
    const auto got = d->received();
    ASSERT_EQ(got.size(), kBurst + 1);
    for (uint32_t n = 0; n <= kBurst; ++n) {
        const auto& m = *got[n].msg;
        EXPECT_EQ(m.from, static_cast<long long>(n));
        EXPECT_EQ(m.tseq, static_cast<uint16_t>(n));
        EXPECT_EQ(m.payload.size(), n == 0 ? 200u : 20u + n) << n;
        // Number n came from peer n % 3, and number 0 from peer 0, so the origin of each channel
        // shows whether senders were swapped within a batch.
        EXPECT_EQ(*socket->getOriginAddr(got[n].channel),
                  "127.0.0.1:" + std::to_string(peers[n % 3].socket.local_endpoint().port()))
            << n;
    }
    socket->close();
}

TEST(ClientVirtualUdpSocket, UnlistedSendersGetFreshChannelsThatAnswerThem) {
    auto socket = createForTest();
    auto d = std::make_shared<RecordingDelegate>();
    socket->startForTest(1, d);
    auto peer = createForTest();
    auto peerD = std::make_shared<RecordingDelegate>();
    peer->startForTest(2, peerD);
    peer->writeAndFlush(numbered(1), loopbackOf(socket));
    peer->writeAndFlush(numbered(2), loopbackOf(socket));
    ASSERT_TRUE(d->waitFor(2));
    const auto got = d->received();
    // Both datagrams come from one address and port, yet an unlisted sender gets a new channel per
    // datagram; code must not treat the channel as the sender's identity.
    EXPECT_NE(got[0].channel, got[1].channel);
    EXPECT_EQ(*socket->getOriginAddr(got[0].channel), "127.0.0.1:" + std::to_string(peer->localEndPoint().port()));
    // No address is given here: the channel itself remembers where its datagram came from.
    got[0].channel->writeAndFlush(numbered(7));
    ASSERT_TRUE(peerD->waitFor(1));
    EXPECT_EQ(peerD->received()[0].msg->from, 7);
    socket->close();
    peer->close();
}

// Anybody can send malformed datagrams at the rate of the link: each cause
// writes at most a line per second, however many datagrams arrive.
TEST(ClientVirtualUdpSocket, MalformedDatagramFloodsWriteFewLogLines) {
    constexpr int kFlood = 500;
    // This test runs on the real clock, so the bound leaves room for a run that crosses into
    // further seconds.
    constexpr size_t kFewLines = 4;
    auto socket = createForTest();
    auto d = std::make_shared<RecordingDelegate>();
    socket->startForTest(1, d);
    RawPeer raw;
    vrltest::LogCapture log;
    const std::string shortOne(10, 'x');
    // A payload length beyond the datagram: the 16-bit length sits after the
    // header, and the scrambled form is made from the altered plain bytes.
    std::string plain = numbered(1).toData().toString();
    // Both bytes are set, so the length reads 65535 in either byte order, far beyond the 200 bytes
    // of payload present.
    plain[VRLUdpMessage::kHeaderSize] = '\xff';
    plain[VRLUdpMessage::kHeaderSize + 1] = '\xff';
    const auto lie = VRLObfuscate::ObfuscateData(shared_const_buffer(plain));
    const std::string lengthLie(reinterpret_cast<const char*>(lie.data()), lie.size());
    for (int i = 0; i < kFlood; ++i) {
        raw.send(shortOne, loopbackOf(socket));
        raw.send(lengthLie, loopbackOf(socket));
        // Handled in order on the socket's one thread: wait for each valid marker.
        if (i % 50 == 49) {
            // Each marker follows 100 malformed datagrams, and waiting for it keeps the kernel's
            // buffer from filling up. The count grows by one each time: i = 49 waits for 1, i =
            // 499 for 10.
            raw.send(numbered(static_cast<uint32_t>(i)).toObfucatedData().toString(), loopbackOf(socket));
            ASSERT_TRUE(d->waitFor(static_cast<size_t>(i / 50 + 1)));
        }
    }
    EXPECT_LE(log.count("data len < 26"), kFewLines);
    EXPECT_LE(log.count("Wrong payloard len"), kFewLines);
    socket->close();
}

TEST(ClientVirtualUdpSocket, RelayNamesResolveToIpv4AndMapTheirDatagrams) {
    auto relaySide = createForTest();
    auto relayD = std::make_shared<RecordingDelegate>();
    relaySide->startForTest(3, relayD);
    auto socket = createForUdp();
    auto d = std::make_shared<RecordingDelegate>();
    {
        // Before relays have been added a miss is silent; the second capture below shows that the
        // same kind of miss is logged afterwards.
        vrltest::LogCapture log;
        EXPECT_FALSE(socket->getRelayChannel(std::make_shared<const std::string>("x")));
        EXPECT_TRUE(log.records().empty()) << "no log before any addRelays";
    }
    // "localhost" has an IPv6 record as well; the socket is IPv4.
    const std::string text = "localhost:" + std::to_string(relaySide->localEndPoint().port());
    auto relay = std::make_shared<VRLRelayDetail>(std::make_shared<const std::string>(text), 0, "", false);
    // Relays may be added before the start. The channel is made for the record and also stored in
    // it, which the two checks below compare.
    socket->addRelays({relay});
    socket->startForUdp(77, d);
    auto channel = socket->getRelayChannel(relay->address);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel, relay->channel);
    {
        vrltest::LogCapture log;
        // The text is equal but the string object is another one, and it isn't found: relays are
        // looked up by the shared pointer, so callers must pass the record's own address.
        EXPECT_FALSE(socket->getRelayChannel(std::make_shared<const std::string>(text)));
        EXPECT_TRUE(log.contains("cannot find channel for relay " + text));
    }
    auto cvc = std::static_pointer_cast<ClientVirtualChannel>(channel);
    // The name is resolved on the socket's thread and the port stays 0 until that is done. A write
    // before then would have no destination, so the test waits up to about five seconds.
    for (int i = 0; i < 5000 && cvc->endpoint().port() == 0; ++i) VRLUtils::msleep(1);
    EXPECT_TRUE(cvc->endpoint().address().is_v4());
    EXPECT_EQ(cvc->endpoint().address().to_string(), "127.0.0.1");
    channel->writeAndFlush(numbered(5));
    ASSERT_TRUE(relayD->waitFor(1));
    // The relay's answer arrives on the relay's own channel.
    relayD->received()[0].channel->writeAndFlush(numbered(6));
    ASSERT_TRUE(d->waitFor(1));
    EXPECT_EQ(d->received()[0].channel, channel);
    socket->close();
    relaySide->close();
    // The address found is noted on the relay record and stays readable after the socket has
    // closed.
    EXPECT_EQ(relay->resolvedIp(), "127.0.0.1");
}

TEST(ClientVirtualUdpSocket, ShortDatagramsAreSkippedAndTheNextOneArrives) {
    auto socket = createForTest();
    auto d = std::make_shared<RecordingDelegate>();
    socket->startForTest(4, d);
    RawPeer raw;
    // The line is sampled per interval, and other tests send short ones too.
    vrl::ScopedManualClock manual;
    // Starts a new interval, so that a line sampled in an earlier test doesn't hold back the one
    // expected here.
    vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
    vrltest::LogCapture log;
    // 25 bytes, one below the minimum of 26.
    raw.send(std::string(25, '\x01'), loopbackOf(socket));
    const auto wire = numbered(9).toObfucatedData();
    raw.send(wire.toString(), loopbackOf(socket));
    // Datagrams are handled in order on one thread, so once the valid one has arrived the lines
    // about the short one have been written.
    ASSERT_TRUE(d->waitFor(1));
    EXPECT_EQ(d->received()[0].msg->from, 9);
    // The middle string has all its characters replaced by nothing and is empty. The text looked
    // for is thus the prefix followed by two hex digits for each of the 25 bytes.
    EXPECT_TRUE(log.contains("raw hex:" + std::string(25, '0').replace(0, 25, "") +
                             "01010101010101010101010101010101010101010101010101"));
    EXPECT_TRUE(log.contains("received umsg data len < 26: 25"));
    EXPECT_TRUE(log.contains("from: 127.0.0.1:" + std::to_string(raw.socket.local_endpoint().port())));
    socket->close();
}

TEST(ClientVirtualUdpSocket, PeerChannelsEnterAndLeaveTheReverseMap) {
    auto socket = createForTest();
    auto d = std::make_shared<RecordingDelegate>();
    socket->startForTest(5, d);
    RawPeer raw;
    const udp::endpoint rawEp(boost::asio::ip::address_v4::loopback(), raw.socket.local_endpoint().port());
    // Two lookups of one unlisted endpoint give two distinct channels, which the removal below
    // relies on.
    auto peerChannel = socket->findChannel(rawEp);
    auto other = socket->findChannel(rawEp);
    socket->addP2pRelay(peerChannel);
    socket->removeP2pRelay(other);  // mapped to another channel: nothing changes
    raw.send(numbered(1).toObfucatedData().toString(), loopbackOf(socket));
    ASSERT_TRUE(d->waitFor(1));
    // While the mapping exists, datagrams from that endpoint arrive on the mapped channel and get
    // no new one. This also shows that removing the other channel left the mapping alone.
    EXPECT_EQ(d->received()[0].channel, peerChannel);
    // Done after the first datagram has been received; removed earlier, the mapping might be gone
    // before the socket's thread looks it up.
    socket->removeP2pRelay(peerChannel);
    raw.send(numbered(2).toObfucatedData().toString(), loopbackOf(socket));
    ASSERT_TRUE(d->waitFor(2));
    EXPECT_NE(d->received()[1].channel, peerChannel);
    socket->close();
}

TEST(ClientVirtualUdpSocket, NoSenderEmitsADatagramTooLongForAReceiver) {
    auto socket = createForTest();
    auto receiver = createForTest();
    auto d = std::make_shared<RecordingDelegate>();
    socket->startForTest(6, std::make_shared<RecordingDelegate>());
    receiver->startForTest(7, d);
    vrltest::LogCapture log;
    // 26 header bytes + 4068 payload + 2 scrambler bytes = 4096: the largest allowed.
    socket->writeAndFlush(numbered(1, 4068), loopbackOf(receiver));
    // One byte more makes 4097. The ordinary send and the one through a temporary socket below
    // both refuse it, each with a line of its own.
    socket->writeAndFlush(numbered(2, 4069), loopbackOf(receiver));
    socket->createTempSockAndWrite(numbered(3, 4069), loopbackOf(receiver));
    // Sent last as a marker: receiving 1 and then 4 shows that neither of the long ones came
    // between.
    socket->writeAndFlush(numbered(4, 10), loopbackOf(receiver));
    ASSERT_TRUE(d->waitFor(2));
    const auto got = d->received();
    EXPECT_EQ(got[0].msg->from, 1);
    EXPECT_EQ(got[1].msg->from, 4);
    EXPECT_EQ(log.count("udp datagram too long to send"), 2u);
    socket->close();
    receiver->close();
}

TEST(ClientVirtualUdpSocket, CloseWhileEightThreadsSendIsCleanAndFreesTheSocket) {
    // Compared again at the end to show that both sockets left the registry. A socket still open
    // from an earlier test is part of the baseline.
    const size_t before = VirtualUdpSocketRegistry::count();
    auto receiver = createForTest();
    auto rd = std::make_shared<RecordingDelegate>();
    rd->keep = false;
    receiver->startForTest(8, rd);
    std::weak_ptr<ClientVirtualUdpSocket> weak;
    std::weak_ptr<VirtualChannel> weakChannel;
    {
        auto socket = std::make_shared<ClientVirtualUdpSocket>(std::make_shared<boost::asio::io_context>(3), 3);
        weak = socket;
        auto relay = std::make_shared<VRLRelayDetail>(
            std::make_shared<const std::string>("127.0.0.1:" + std::to_string(receiver->localEndPoint().port())), 0,
            "", false);
        socket->addRelays({relay});
        // The relay record owns the channel, so this expires with the record unless something else
        // keeps the channel alive.
        weakChannel = relay->channel;
        socket->startForUdp(8, std::make_shared<RecordingDelegate>());
        std::atomic<bool> go{true};
        std::vector<std::thread> senders;
        for (int t = 0; t < 8; ++t) {
            senders.emplace_back([&, t] {
                uint32_t n = 0;
                while (go.load()) {
                    // The thread number sits above bit 20 and the running number below it, so the
                    // eight threads send different values: thread 3 starts at 3145728.
                    relay->channel->writeAndFlush(numbered(static_cast<uint32_t>(t) << 20 | n++));
                    socket->writeAndFlush(numbered(n), loopbackOf(receiver));
                }
            });
        }
        // Makes sure that traffic is really flowing, so that the close meets sends in progress on
        // the relay channel and on the socket.
        ASSERT_TRUE(rd->waitFor(1000));
        // The senders are still looping here and go on writing to the closed socket until the flag
        // is cleared, so a write has to cope with a close at any moment.
        socket->close();
        EXPECT_FALSE(socket->isOpen());
        const size_t afterClose = rd->count();
        go = false;
        for (auto& s : senders) s.join();
        socket->writeAndFlush(numbered(1), loopbackOf(receiver));  // dropped silently
        // The record still holds its channel; the channel does not hold the socket.
        EXPECT_FALSE(relay->channel->isActive());
        (void)afterClose;
    }
    // The scope's own references are gone, so a pointer still alive here would mean that the
    // socket, its channel and its threads hold each other.
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(weakChannel.expired());
    receiver->close();
    receiver.reset();
    EXPECT_EQ(VirtualUdpSocketRegistry::count(), before);
}

TEST(ClientVirtualUdpSocket, TheDelegateMayCloseItsOwnSocket) {
    auto socket = createForTest();
    auto d = std::make_shared<RecordingDelegate>();
    std::weak_ptr<ClientVirtualUdpSocket> weak = socket;
    // The socket holds its delegate, so a strong pointer in this handler would close a cycle and
    // the socket would not be freed.
    d->onReceive = [weak](const std::shared_ptr<VirtualChannel>&, const std::shared_ptr<VRLUdpMessage>&) {
        if (auto s = weak.lock()) s->close();
    };
    socket->startForTest(9, d);
    RawPeer raw;
    raw.send(numbered(1).toObfucatedData().toString(), loopbackOf(socket));
    ASSERT_TRUE(d->waitFor(1));
    // The close runs on the socket's own thread, perhaps after the wait above has returned, so its
    // effect is polled for.
    for (int i = 0; i < 2000 && socket->isOpen(); ++i) VRLUtils::msleep(1);
    EXPECT_FALSE(socket->isOpen());
    socket.reset();
    // The run thread may still hold a reference while it leaves the handler, so the object can
    // outlive the reset for a moment.
    for (int i = 0; i < 2000 && !weak.expired(); ++i) VRLUtils::msleep(1);
    EXPECT_TRUE(weak.expired());
    // The run thread that closed its socket was handed over, not left
    // running: it is joined once the delegate has returned.
    EXPECT_EQ(VRLThread::reapForTesting(std::chrono::seconds(5)), 0u);
}

// An owner of an HTTP pool and a signal socket is let go inside one of the
// pool's tasks while the socket's thread is still in a handler, for longer
// than the close waits for its own task plus a thread's default join wait:
// the owner's end waits for that handler instead of leaving the thread
// running, and afterwards no thread of the socket or of the pool is left.
TEST(ClientVirtualUdpSocket, AnOwnerLetGoOnItsPoolThreadWaitsForASlowHandler) {
    constexpr auto kSlowHandler = std::chrono::seconds(8);
    constexpr auto kEndWait = std::chrono::seconds(60);
    constexpr auto kReapWait = std::chrono::seconds(5);
    // Tells what the close saw once the whole owner is gone, pool included.
    struct LastMember {
        std::atomic<bool> handlerDoneAtClose{false};
        std::function<void(bool)> onEnd;
        ~LastMember() { onEnd(handlerDoneAtClose.load()); }
    };
    struct Owner {
        // Declared first and therefore destroyed last: onEnd runs after the socket and the pool
        // have been released.
        LastMember last;
        std::shared_ptr<VRLHttpThreadPool> pool = VRLHttpThreadPool::initWithCores(2);
        std::shared_ptr<ClientVirtualUdpSocket> socket = createForSignal();
        const std::atomic<bool>* handlerDone = nullptr;
        // The body runs before any member is destroyed, so the flag is read right after close
        // returns and shows whether close waited for the handler.
        ~Owner() {
            socket->close();
            last.handlerDoneAtClose = handlerDone->load();
        }
    };
    const size_t before = VirtualUdpSocketRegistry::count();
    auto owner = std::make_shared<Owner>();
    auto d = std::make_shared<RecordingDelegate>();
    std::promise<void> entered;
    std::atomic<bool> handlerDone{false};
    // Signals entry before the sleep and completion after it. One datagram is sent, so the promise
    // is set once.
    d->onReceive = [&](const std::shared_ptr<VirtualChannel>&, const std::shared_ptr<VRLUdpMessage>&) {
        entered.set_value();
        std::this_thread::sleep_for(kSlowHandler);
        handlerDone = true;
    };
    std::promise<bool> ended;
    owner->handlerDone = &handlerDone;
    owner->last.onEnd = [&ended](bool doneAtClose) { ended.set_value(doneAtClose); };
    owner->socket->startForSignal(31, d);
    RawPeer raw;
    raw.send(numbered(1).toObfucatedData().toString(), loopbackOf(owner->socket));
    // The owner may be let go only once the handler is running; otherwise the close could finish
    // before the handler begins and prove nothing.
    ASSERT_EQ(entered.get_future().wait_for(kEndWait), std::future_status::ready);

    // Fetched beforehand because the next line moves the owner into the task, after which it can't
    // be used to reach the pool.
    VRLHttpThreadPool* pool = owner->pool.get();
    // The task holds the last reference, so the reset runs the owner's destructor, and with it the
    // release of the pool, on one of the pool's own threads. The lambda is mutable because reset
    // changes its capture.
    pool->execute([held = std::move(owner)]() mutable { held.reset(); });
    auto end = ended.get_future();
    // The handler and the owner's end refer to locals of this test, so it must not go on to its
    // end before both are done.
    ASSERT_EQ(end.wait_for(kEndWait), std::future_status::ready);
    EXPECT_TRUE(end.get()) << "the close returned while its thread was still in the handler";
    EXPECT_EQ(VRLThread::reapForTesting(kReapWait), 0u);
    EXPECT_EQ(VirtualUdpSocketRegistry::count(), before);
}

TEST(ClientVirtualUdpSocket, DestroyingAStartedSocketWithoutCloseWarnsAndCloses) {
    vrltest::LogCapture log;
    {
        // The inner scope drops the last reference without a close, while the capture outside it
        // is still open to receive the destructor's warning.
        auto socket = createForTest();
        socket->startForTest(10, std::make_shared<RecordingDelegate>());
    }
    EXPECT_TRUE(log.contains("should be closed (Call ClientVirtualUdpSocket::close() method) before dtor"));
}

TEST(ClientVirtualUdpSocket, WritesByHostTakeNumericIpv4Only) {
    // Hosts given here come from other members: a name must not make this
    // member look anything up.
    auto socket = createForTest();
    auto receiver = createForTest();
    auto d = std::make_shared<RecordingDelegate>();
    socket->startForTest(11, std::make_shared<RecordingDelegate>());
    receiver->startForTest(12, d);
    const int port = receiver->localEndPoint().port();
    vrltest::LogCapture log;
    // The receiver listens on this port, so a name that did get resolved to loopback would deliver
    // message 1 and show up in the checks below.
    socket->writeAndFlush(numbered(1), "localhost", port);
    socket->writeAndFlush(numbered(2), "127.0.0.1", port);
    ASSERT_TRUE(d->waitFor(1));
    EXPECT_EQ(d->received()[0].msg->from, 2);
    // The refusal may be logged on another thread, so it is polled for.
    for (int i = 0; i < 2000 && !log.contains("failed to resolve localhost"); ++i) VRLUtils::msleep(1);
    EXPECT_TRUE(log.contains("failed to resolve localhost:" + std::to_string(port)));
    // Counted again after the refusal was logged, so a late delivery of message 1 by then would be
    // noticed.
    EXPECT_EQ(d->count(), 1u);
    socket->close();
    receiver->close();
}
