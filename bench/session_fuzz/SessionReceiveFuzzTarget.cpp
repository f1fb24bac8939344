// Fuzzes what a media session takes from the network: relay messages of every
// media and request type from a few members, through the session's dispatch
// into its receive queues (run on this thread) and its request answering from
// send queues that hold some frames.
//
// Input: records of [type selector][member selector][length: 2 bytes BE][payload].
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Session/VRLSessionSocket.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr long long kSession = 99;
constexpr long long kMe = 1;
constexpr int kMembers = 4;
constexpr int kErrorsOnly = 5;
// A record's first byte is taken modulo the sixteen entries, so every byte value names a type: 17
// % 16 = 1 picks 20. Adding or reordering entries changes what saved inputs mean.
const int kTypes[] = {0, 20, 30, 31, 32, 33, 50, 51, 52, 53, 60, 61, 62, 63, 40, 202};

// Stands where the network would be: what the session sends is counted and dropped, and the
// queries return fixed answers, so a run depends on no real socket.
class NullSocket : public VRLSessionSocket {
public:
    // The added one lets a message with an empty payload count too.
    void sendUmsg(VRLUdpMessage& msg) override { sent += msg.payload.size() + 1; }
    void setDelegate(std::shared_ptr<VRLUdpSocketDelegate>) override {}
    void stopUdpSocket() override {}
    void setActiveParticipants(std::shared_ptr<const ParticipantMap>) override {}
    bool networkReachable() override { return true; }
    long long totalBytesIn() const override { return 0; }
    long long totalBytesOut() const override { return 0; }
    void statisticsTrafficOutBytes(long long& a, long long& m, long long& t) const override { a = m = t = 0; }
    void statisticsTrafficInBytes(long long& a, long long& m, long long& t) const override { a = m = t = 0; }
    long long totalTrafficP2pInBytes() const override { return 0; }
    long long totalTrafficP2pForwardOutBytes() const override { return 0; }
    bool p2pRelayEnabled() override { return false; }
    bool canp2p(long long) const override { return false; }
    std::shared_ptr<UdpRelayInfo> relays() const override { return nullptr; }
    void changeRelay(const RelayChange&) override {}
    void notifyRelayPubChange(const std::string&, const std::string&) override {}
    bool encryptionWish() const override { return false; }
    void setEncryptionWish(bool) override {}
    void reregisterWhenNeedEntryptChange() override {}
    size_t sent = 0;
};

// Holds one session with filled send queues and the io_context its posted work runs on. No thread
// is started here for that context; the fuzz entry polls it.
struct Harness {
    Harness() {
        setStdoutLevel(kErrorsOnly);
        session = std::make_shared<VRLTransportSession>(VRLTransportSessionTypeDefault, kSession, kMe,
                                                        VRLMetrix::initWithRelayList(nullptr, kMe, kSession),
                                                        std::make_shared<NullSocket>(), io, nullptr);
        session->init();
        // Frames the answers can come from: a range of sizes on every send queue.
        for (short s = 0; s < 8; ++s) {
            // Sizes run from 100 bytes at s = 0 to 10600 at s = 7, each filled with its own letter
            // from 'a' to 'h', so frames can be told apart in a dump.
            const std::string frame(static_cast<size_t>(100 + s * 1500), static_cast<char>('a' + s));
            const shared_const_buffer f(frame.data(), frame.size());
            session->sendVideoData(f, shared_const_buffer("vctx06", 6), s, s == 0, false);
            session->sendVideoData(f, shared_const_buffer("vctx06", 6), s, s == 0, true);
            session->sendData(f, shared_const_buffer("ctx", 3), s);
            session->sendData(f, shared_const_buffer("ctx", 3), s, 2);
        }
    }
    // Created by its member initialiser, before the constructor body hands it to the session.
    std::shared_ptr<boost::asio::io_context> io = std::make_shared<boost::asio::io_context>();
    std::shared_ptr<VRLTransportSession> session;
};

// Built on the first input and reused afterwards, so session state carries over from one input to
// the next and a finding may depend on inputs run before it.
Harness& harness() {
    static Harness* h = new Harness();  // lives for the process, like a call that never ends
    return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& h = harness();
    size_t pos = 0;
    // Needs a whole four-byte header; one to three bytes left at the end are ignored.
    while (pos + 4 <= size) {
        const int type = kTypes[data[pos] % (sizeof kTypes / sizeof kTypes[0])];
        const uint8_t who = data[pos + 1];
        // The stated length is cut to what is left: 0x01 0x00 asks for 256 bytes, but with 10
        // remaining len is 10. The loop condition keeps the subtraction from wrapping below zero.
        const size_t len = std::min<size_t>((static_cast<size_t>(data[pos + 2]) << 8) | data[pos + 3], size - pos - 4);
        pos += 4;
        // Senders are 2 to 5, so none equals kMe. The top bit chooses the destination without
        // changing the sender, as 128 is a multiple of four: 0x81 gives sender 3 and destination
        // kMe, 0x01 gives sender 3 and destination 0.
        const long long from = 2 + who % kMembers;
        const long long dest = (who & 0x80) ? kMe : 0;
        VRLUdpMessage msg(static_cast<VRLUdpMessageType>(type), from, kSession, dest,
                          shared_const_buffer(data + pos, len), shared_const_buffer::EMPTY());
        h.session->receivedUmsg(msg);
        pos += len;
    }
    // An io_context that ran out of work stays stopped, and poll() would then return at once;
    // restart() clears that. poll() runs the handlers that are ready without waiting for timers
    // still pending.
    h.io->restart();
    h.io->poll();
    return 0;
}
