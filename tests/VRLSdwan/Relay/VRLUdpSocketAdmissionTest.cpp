// Who may send what to the relay socket: every class of datagram, with every
// flag that changes who may send it, claiming this member, a listed member,
// an unlisted id or no one, on every path index, from each source a datagram
// can have. A refused burst changes nothing and delivers nothing; no
// datagram writes more than a line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VRLSdwan/Relay/ClientVirtualChannel.h"
#include "VRLSdwan/Relay/ClientVirtualUdpSocket.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/VRLSdwan/Relay/PeerLayerTestSupport.h"
#include "tests/VRLSdwan/Relay/RelaySocketTestSupport.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/LogCapture.h"

using relaytest::entry;
using relaytest::PeerMember;
using relaytest::RelaySocketMember;
using relaytest::waitUntil;
using json = nlohmann::json;

namespace {

constexpr int64_t kSession = 7373;
constexpr long long kSelf = 5301;
constexpr long long kMember = 5302;
constexpr long long kUnlisted = 5399;
constexpr int kRatio = 100;
constexpr int kStrongCores = 8;
constexpr int kWeakCores = 2;
constexpr int kBurst = 20;
constexpr int kMemberSlot = 2;  // two server relays, then the member at position 0
constexpr uint16_t kEnciphered = VRLUdpMessageFlagEncCKeyEven;
// Log bytes per datagram over the whole walk.
constexpr size_t kLogBytesPerDatagram = 8;

// Relays on an IP of their own, the member on 127.0.0.1.
const UdpRelayInfo::RelayList kRelays = {{"127.0.0.3:9", ""}, {"127.0.0.3:10", ""}};
const char* const kReported = "127.0.0.1:19";       // reported for the member (inner), never confirmed
const char* const kSameIp = "127.0.0.1:4001";       // another port of the member's IP
const char* const kStranger = "127.0.0.2:4000";

enum Src { kRelay0, kRelay1, kMemberPath, kReportedAddress, kMemberIp, kElsewhere };
const char* const kSrcNames[] = {"relay 0", "relay 1", "member's confirmed path (its peer relay)",
                                 "reported, unconfirmed", "member's IP, another port", "stranger"};

struct Kind {
    const char* name;
    int type;
};
const Kind kKinds[] = {{"relay answer", VRLUdpMessageTypeTurnRegReceived},
                       {"relay notice", VRLUdpMessageTypeTurnRegChange},
                       {"turn info", VRLUdpMessageTypeTurnInfo},
                       {"direct probe", VRLUdpMessageTypeTurnProbe},
                       {"peer-relay announcement", VRLUdpMessageTypeTurnP2pRelayEnable},
                       {"heartbeat", VRLUdpMessageTypeP2pHeartbeat},
                       {"media", VRLUdpMessageTypeAudio},
                       {"repair request", VRLUdpMessageTypeVideoNack},
                       {"stream request", VRLUdpMessageTypeStreamRequest},
                       {"unknown", 99},
                       {"unknown", 177}};

struct Cell {
    int type;
    uint16_t flags;
    long long sender;
    Src src;
    int tid;
};

// Written from the rules, not from the production table: relays send on
// their own path index from their own address; members send probes from an
// address (or, for probes, the IP) the relays reported, announcements from a
// reported address or their path, heartbeats and what goes through a peer
// relay from their confirmed path; media and requests come on a path index
// from whoever owns it, naming that member (media of another listed member
// too from an announced peer relay, and this call lists no other). Only
// relays encipher; members send only media and stream requests through a
// peer relay; nothing a member sends claims this member.
bool expectAdmitted(const Cell& c) {
    const bool via = (c.flags & VRLUdpMessageFlagViaP2pRelay) != 0;
    const bool enc = (c.flags & kEnciphered) != 0;
    const int relay = c.src == kRelay0 ? 0 : c.src == kRelay1 ? 1 : -1;
    const bool ownRelayPath = relay >= 0 && c.tid == relay;
    const bool member = c.sender == kMember;
    switch (c.type) {
        case VRLUdpMessageTypeTurnRegReceived:
        case VRLUdpMessageTypeTurnRegChange:
        case VRLUdpMessageTypeTurnInfo: return !via && ownRelayPath;
        case VRLUdpMessageTypeTurnProbe:
            return !via && !enc && member && (c.src == kMemberPath || c.src == kReportedAddress || c.src == kMemberIp);
        case VRLUdpMessageTypeTurnP2pRelayEnable:
            return !via && !enc && member && (c.src == kMemberPath || c.src == kReportedAddress);
        case VRLUdpMessageTypeP2pHeartbeat: return !via && !enc && member && c.src == kMemberPath;
        // A session relay's media and requests count on its own index,
        // whatever index they carry; media from the member, an announced
        // peer relay, on its own slot on whatever slot it carries.
        case VRLUdpMessageTypeAudio:
            if (via) return !enc && member && c.src == kMemberPath;
            return enc ? relay >= 0 : relay >= 0 || (member && c.tid >= kMemberSlot && c.src == kMemberPath);
        case VRLUdpMessageTypeStreamRequest:
            if (via) return !enc && member && c.src == kMemberPath;
            return enc ? relay >= 0 : relay >= 0 || (member && c.tid == kMemberSlot && c.src == kMemberPath);
        case VRLUdpMessageTypeVideoNack:
            if (via) return false;
            return enc ? relay >= 0 : relay >= 0 || (member && c.tid == kMemberSlot && c.src == kMemberPath);
        default:
            if (via) return false;
            return enc ? relay >= 0 : relay >= 0 || (c.tid == kMemberSlot && c.src == kMemberPath);
    }
}

std::string payloadOf(int type, size_t cell) {
    switch (type) {
        case VRLUdpMessageTypeTurnRegChange:
        case VRLUdpMessageTypeP2pHeartbeat: return std::string();
        case VRLUdpMessageTypeStreamRequest: {
            // 466 entries with an unknown key: a full datagram of malformed entries.
            std::string p;
            for (int i = 0; i < 466; ++i) p += std::string("\x00\x00\x09", 3);
            return p;
        }
        default: return "cell " + std::to_string(cell);
    }
}

std::shared_ptr<VirtualChannel> channelTo(const std::string& address) {
    const auto colon = address.find(':');
    return std::make_shared<ClientVirtualChannel>(
        std::make_shared<const std::string>(address),
        ClientVirtualChannel::Endpoint(boost::asio::ip::make_address(address.substr(0, colon)),
                                       static_cast<uint16_t>(std::stoi(address.substr(colon + 1)))),
        std::weak_ptr<ClientVirtualUdpSocket>());
}

std::shared_ptr<vrltest::FakeDeviceFacts> machineFor(bool role) {
    auto m = vrltest::FakeDeviceFacts::notLowEnd();
    m->cores = role ? kStrongCores : kWeakCores;
    return m;
}

// This member (kSelf) registered with two silent relays, the member confirmed
// on a direct path and forwarding as peer relay, and this member holding the
// peer-relay role itself or not (its cores decide).
struct AdmissionCall {
    explicit AdmissionCall(bool role)
        : machine(machineFor(role)), a(kSelf, kSession, kRelays, false, kRatio), b(kMember, PeerMember::kRatio) {
        b.layer->coreCount = [] { return 4; };
        b.layer->reachabilityStatus = [] { return 100; };
    }
    void confirm(bool role) {
        // The socket started as it was made; starting it again would retire
        // the first one on other threads while the walk runs.
        ASSERT_TRUE(a.waitChannelsActive());
        const auto vs = std::dynamic_pointer_cast<ClientVirtualUdpSocket>(a.socket->virtualSocket());
        ASSERT_TRUE(vs);
        const std::string addressA = "127.0.0.1:" + std::to_string(vs->localEndPoint().port());
        VRLUdpMessage info(VRLUdpMessageTypeTurnInfo, 0, kSelf, 0,
                           shared_const_buffer(json::array({entry(kSelf, 1, addressA, true),
                                                            entry(kMember, 1, b.address(), false, kReported)})
                                                   .dump()),
                           shared_const_buffer());
        a.socket->receivedUmsg(a.record(0)->channel, std::make_shared<VRLUdpMessage>(info));
        b.turnInfo(json::array({entry(kMember, 1, b.address(), true), entry(kSelf, 1, addressA)}));
        // Both confirm the path; the member announces itself as peer relay,
        // and this member takes the role too where its cores allow.
        ASSERT_TRUE(waitUntil([&] {
            return a.socket->peerRelayRatioForTesting(kMember) > 0 && (!role || a.socket->p2pRelayEnabled() >= 0);
        }));
        a.socket->setActiveParticipants(
            std::make_shared<VRLUdpSocket::ParticipantMap>(VRLUdpSocket::ParticipantMap{{kMember, 0}, {kSelf, 1}}));
        ASSERT_EQ(a.socket->p2pRelayEnabled() >= 0, role);
        for (int i = 0; i < 2; ++i) a.record(i)->registered = true;
        // From here on the member only counts what reaches it.
        b.delegate->setOnReceive(nullptr);
    }

    vrltest::ScopedDeviceFacts machine;
    RelaySocketMember a;
    PeerMember b;
};

// What a refused datagram must leave as it was.
struct Snapshot {
    bool registered0, registered1;
    int key0, key1;
    int role;
    std::string memberPath;
    int memberRatio;
    bool strangersConfirmed;
    bool operator==(const Snapshot& o) const {
        return registered0 == o.registered0 && registered1 == o.registered1 && key0 == o.key0 && key1 == o.key1 &&
               role == o.role && memberPath == o.memberPath && memberRatio == o.memberRatio &&
               strangersConfirmed == o.strangersConfirmed;
    }
};

Snapshot snapshot(RelaySocketMember& a) {
    return {a.record(0)->registered.load(),
            a.record(1)->registered.load(),
            a.record(0)->keyId,
            a.record(1)->keyId,
            a.socket->p2pRelayEnabled(),
            a.socket->directPathAddressForTesting(kMember),
            a.socket->peerRelayRatioForTesting(kMember),
            a.socket->canp2p(kUnlisted) || a.socket->canp2p(0) || a.socket->canp2p(kSelf)};
}

void walk(bool role) {
    SCOPED_TRACE(role ? "this member holds the peer-relay role" : "without the role");
    AdmissionCall call(role);
    call.confirm(role);
    if (::testing::Test::HasFatalFailure()) return;
    auto& a = call.a;
    const std::shared_ptr<VirtualChannel> sources[] = {a.record(0)->channel, a.record(1)->channel,
                                                       channelTo(call.b.address()), channelTo(kReported),
                                                       channelTo(kSameIp), channelTo(kStranger)};
    // Time stands still: the walk stays within one sampling interval, so a
    // line any datagram writes beyond its place's one line shows, and no
    // timer of the socket writes lines of its own meanwhile.
    vrl::ScopedManualClock clock;
    vrltest::LogCapture log;
    size_t datagrams = 0, cellIndex = 0, admittedCells = 0, bytes = 0;
    size_t worstLines = 0;
    for (const auto& kind : kKinds)
        for (uint16_t flags : {uint16_t{0}, uint16_t{VRLUdpMessageFlagViaP2pRelay}, kEnciphered})
            for (long long sender : {kSelf, kMember, kUnlisted, 0LL})
                for (int src = kRelay0; src <= kElsewhere; ++src)
                    for (int tid = 0; tid < 4; ++tid) {
                        const Cell c{kind.type, flags, sender, static_cast<Src>(src), tid};
                        const bool admitted = expectAdmitted(c);
                        admittedCells += admitted;
                        for (const auto& r : log.records()) bytes += r.text.size();
                        log.clear();
                        const Snapshot before = snapshot(a);
                        const uint64_t refused = a.socket->refusedDatagrams();
                        const size_t delivered = a.session->received().size();
                        const std::string payload = payloadOf(kind.type, cellIndex++);
                        for (int i = 0; i < kBurst; ++i) {
                            auto m = std::make_shared<VRLUdpMessage>(static_cast<VRLUdpMessageType>(kind.type), sender,
                                                                     kSession, 0, shared_const_buffer(payload),
                                                                     shared_const_buffer());
                            m->flags = flags;
                            m->tid = static_cast<uint8_t>(tid);
                            // The socket's timers log on their own threads meanwhile.
                            const size_t lines = log.recordsOfThisThread().size();
                            a.socket->receivedUmsg(sources[src], m);
                            worstLines = std::max(worstLines, log.recordsOfThisThread().size() - lines);
                            ++datagrams;
                        }
                        const std::string what = std::string(kind.name) + " type " + std::to_string(kind.type) +
                                                 " flags " + std::to_string(flags) + " from:" +
                                                 std::to_string(sender) + " tid " + std::to_string(tid) + " via " +
                                                 kSrcNames[src];
                        EXPECT_EQ(a.socket->refusedDatagrams() - refused, admitted ? 0u : uint64_t{kBurst}) << what;
                        if (!admitted) {
                            EXPECT_TRUE(snapshot(a) == before) << what;
                            EXPECT_EQ(a.session->received().size(), delivered) << what;
                        }
                    }
    EXPECT_GT(admittedCells, 0u);
    EXPECT_LE(worstLines, 1u);
    for (const auto& r : log.records()) bytes += r.text.size();
    EXPECT_LE(bytes, kLogBytesPerDatagram * datagrams) << bytes << " log bytes for " << datagrams << " datagrams";
}

}  // namespace

TEST(RelaySocketAdmission, EveryClassIsTakenOnlyFromWhoMaySendIt) {
    for (const bool role : {true, false}) walk(role);
}

namespace {

// A relay without key on loopback that answers every registration on its
// index, from the endpoint the member writes to or from another one, and
// sends media from an endpoint of the test's choice.
class StandInRelay {
public:
    enum From { kWrittenTo, kOtherPort, kOtherIp, kStrangerIp };

    explicit StandInRelay(From answers) : registered_(bindUdp("127.0.0.1", 0)) {
        answerFd_ = answers == kWrittenTo ? registered_ : other(answers);
        thread_ = std::thread([this] { run(); });
    }
    ~StandInRelay() {
        stop_ = true;
        thread_.join();
        for (int fd : owned_) ::close(fd);
    }
    StandInRelay(const StandInRelay&) = delete;
    StandInRelay& operator=(const StandInRelay&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(portOf(registered_)); }
    int answers() const { return answers_.load(); }
    bool sawMember() const { return haveMember_.load(); }
    // An endpoint to send media from: the one written to, or another.
    int mediaSource(From from) { return from == kWrittenTo ? registered_ : other(from); }
    static std::string endpointOf(int fd) {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
        return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    }
    void sendToMember(int fd, const VRLUdpMessage& m) {
        const auto bytes = m.toObfucatedData();
        const sockaddr_in to = member();
        ::sendto(fd, bytes.bytes(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    int bindUdp(const char* ip, uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        owned_.push_back(fd);
        return fd;
    }
    static uint16_t portOf(int fd) {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
    int other(From from) {
        if (from == kOtherPort) return bindUdp("127.0.0.1", 0);
        if (from == kStrangerIp) return bindUdp("127.0.0.2", 0);
        // The relay's port on another IP, where that port is free there.
        const int fd = bindUdp("127.0.0.2", portOf(registered_));
        return fd >= 0 ? fd : bindUdp("127.0.0.2", 0);
    }
    sockaddr_in member() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return member_;
    }
    void run() {
        std::vector<uint8_t> buf(ClientVirtualUdpSocket::kRecvBufferSize);
        while (!stop_) {
            pollfd p{registered_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got = ::recvfrom(registered_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got <= 0) continue;
            const auto m = VRLUdpMessage::umsgWithObfuscatedBytes(buf.data(), static_cast<size_t>(got));
            if (!m) continue;
            {
                std::lock_guard<std::mutex> lk(mutex_);
                member_ = from;
            }
            haveMember_ = true;
            if (m->type != VRLUdpMessageTypeTurnReg) continue;
            VRLUdpMessage a(VRLUdpMessageTypeTurnRegReceived, 0, kSession, 0, shared_const_buffer(std::string()),
                            shared_const_buffer());
            a.tid = m->tid;
            const auto bytes = a.toObfucatedData();
            ::sendto(answerFd_, bytes.bytes(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
            ++answers_;
        }
    }

    std::vector<int> owned_;
    const int registered_;
    int answerFd_ = -1;
    mutable std::mutex mutex_;
    sockaddr_in member_{};
    std::atomic<bool> haveMember_{false};
    std::atomic<int> answers_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// A relay is its endpoint. Named at two indexes it registers at both and its
// media is taken on both; answers and media from another endpoint than the
// one written to (another port or IP: a relay that answers from another
// address, or someone else) are refused, and named once as a configuration
// fault; a stranger's media is refused.
TEST(RelaySocketAdmission, ARelayIsKnownByTheEndpointWrittenTo) {
    using From = StandInRelay::From;
    constexpr int kMedia = 10;
    constexpr const char* kNamed = "index come from ";
    struct Row {
        const char* what;
        bool twice;  // the list names the relay at indexes 0 and 1
        From answers, media;
        bool registered;
        int delivered;  // of kMedia
        const char* named;  // the configuration line's first words, or null
    };
    const Row rows[] = {
        {"answers and media from the endpoint written to", false, From::kWrittenTo, From::kWrittenTo, true, kMedia,
         nullptr},
        {"one relay at two indexes", true, From::kWrittenTo, From::kWrittenTo, true, kMedia, nullptr},
        {"answers and media from another port", false, From::kOtherPort, From::kOtherPort, false, 0,
         "answers on relay 0's index come from 127.0.0.1:"},
        {"answers and media from another IP", false, From::kOtherIp, From::kOtherIp, false, 0,
         "answers on relay 0's index come from 127.0.0.2:"},
        {"answers from the endpoint, media from another port", false, From::kWrittenTo, From::kOtherPort, true, 0,
         "media on relay 0's index come from 127.0.0.1:"},
        {"a stranger's media", false, From::kWrittenTo, From::kStrangerIp, true, 0,
         "media on relay 0's index come from 127.0.0.2:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        vrltest::LogCapture log;
        StandInRelay relay(row.answers);
        UdpRelayInfo::RelayList list{{relay.address(), ""}};
        if (row.twice) list.push_back(list.front());
        RelaySocketMember me(kSelf, kSession, list, false, 0);
        const int indexes = row.twice ? 2 : 1;
        if (row.registered) {
            ASSERT_TRUE(row.twice ? me.waitRegistered({0, 1}, std::chrono::seconds(5))
                                  : me.waitRegistered({0}, std::chrono::seconds(5)));
        } else {
            // A few registrations answered, each while it awaited its answer.
            ASSERT_TRUE(waitUntil([&] { return relay.answers() >= 3; }));
            EXPECT_FALSE(me.record(0)->registered.load());
        }
        ASSERT_TRUE(waitUntil([&] { return relay.sawMember(); }));
        const int source = relay.mediaSource(row.media);
        for (int i = 0; i < kMedia; ++i) {
            VRLUdpMessage a(VRLUdpMessageTypeAudio, kMember, kSession, 0, shared_const_buffer("audio " + std::to_string(i)),
                            shared_const_buffer());
            a.tid = static_cast<uint8_t>(i % indexes);
            a.tseq = static_cast<uint16_t>(i);
            relay.sendToMember(source, a);
        }
        // The relay's own media after it: what went before has been judged.
        VRLUdpMessage end(VRLUdpMessageTypeAudio, kMember, kSession, 0, shared_const_buffer(std::string("end")),
                          shared_const_buffer());
        end.tseq = kMedia;
        relay.sendToMember(relay.mediaSource(From::kWrittenTo), end);
        ASSERT_TRUE(me.session->waitUntil([](const std::vector<VRLUdpMessage>& got) {
            for (const auto& m : got)
                if (m.payload.toString() == "end") return true;
            return false;
        }));
        int delivered[2] = {0, 0};
        for (const auto& m : me.session->received())
            if (m.payload.toString().rfind("audio ", 0) == 0) {
                ASSERT_LT(m.tid, indexes);
                // Taken on the index it carries: both name the relay.
                EXPECT_EQ(std::stoi(m.payload.toString().substr(6)) % indexes, m.tid);
                ++delivered[m.tid];
            }
        EXPECT_EQ(delivered[0] + delivered[1], row.delivered);
        if (row.twice) {
            EXPECT_EQ(delivered[0], delivered[1]);
        }
        for (int i = 0; i < indexes; ++i) EXPECT_EQ(me.record(i)->registered.load(), row.registered) << i;
        // At most one line per relay, naming both endpoints.
        if (row.named) {
            EXPECT_EQ(log.count(kNamed), 1u);
            EXPECT_EQ(log.count(row.named), 1u);
            EXPECT_EQ(log.count(", not from the address written to, " + relay.address() + ": "), 1u);
        } else {
            EXPECT_EQ(log.count(kNamed), 0u);
        }
    }
}
