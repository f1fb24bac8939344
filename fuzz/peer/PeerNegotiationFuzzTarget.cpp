// Fuzzes what relays and other members send the peer layer: turn info (plain
// and compressed), its additions, turn syncs, probes, their acknowledgements,
// probe2 and peer-relay announcements, from a few claimed members over a few
// source addresses. The layer's socket is never opened, so nothing the input
// names is ever contacted.
//
// Input: records of [type selector][member selector][source selector]
// [length: 2 bytes BE][payload].
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "VRLSdwan/Relay/ClientVirtualChannel.h"
#include "VRLSdwan/Relay/ClientVirtualUdpSocket.h"
#include "VRLSdwan/Relay/UdpRelayInfo.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpSocketP2PRelayImpl.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr long long kMe = 1;
constexpr int kRatio = 50;
constexpr int kErrorsOnly = 5;
constexpr size_t kRecordHead = 5;
constexpr uint16_t kGzipSelector = 0x80;
const int kTypes[] = {VRLUdpMessageTypeTurnInfo,  VRLUdpMessageTypeTurnProbe,
                      VRLUdpMessageTypeTurnProbeAck, VRLUdpMessageTypeTurnProbe2,
                      VRLUdpMessageTypeTurnP2pRelayEnable, VRLUdpMessageTypeTurnInfoAddition,
                      VRLUdpMessageTypeTurnSync};
const long long kMembers[] = {kMe, 2, 3, 4, 5000};
// Origins of the channels datagrams seem to come from (never contacted).
const char* const kOrigins[] = {"127.0.0.1:4000", "127.0.0.1:4001", "127.0.0.2:4000"};

struct Harness {
    Harness() {
        setStdoutLevel(kErrorsOnly);
        socket = std::make_shared<ClientVirtualUdpSocket>(std::make_shared<boost::asio::io_context>(1), 1);
        for (const char* o : kOrigins) {
            const std::string text(o);
            const auto colon = text.find(':');
            const boost::asio::ip::udp::endpoint ep(boost::asio::ip::make_address_v4(text.substr(0, colon)),
                                                    static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
            channels.push_back(std::make_shared<ClientVirtualChannel>(std::make_shared<const std::string>(text), ep,
                                                                      socket));
        }
    }
    ~Harness() { socket->close(); }
    std::shared_ptr<ClientVirtualUdpSocket> socket;
    std::vector<std::shared_ptr<VirtualChannel>> channels;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    // A fresh layer per input: records are what one input builds up.
    auto info = std::make_shared<UdpRelayInfo>(UdpRelayInfo::RelayList{{"127.0.0.1:9", "k"}}, kRatio);
    VRLUdpSocketP2PRelayImpl layer(kRatio, kMe, info);
    size_t at = 0;
    while (size - at >= kRecordHead) {
        const uint8_t typeSel = data[at];
        const long long from = kMembers[data[at + 1] % std::size(kMembers)];
        const uint8_t src = data[at + 2];
        const size_t len = static_cast<size_t>(data[at + 3]) << 8 | data[at + 4];
        at += kRecordHead;
        const size_t n = len < size - at ? len : size - at;
        VRLUdpMessage msg(static_cast<VRLUdpMessageType>(kTypes[(typeSel & ~kGzipSelector) % std::size(kTypes)]), from,
                          kMe, 0, shared_const_buffer(reinterpret_cast<const char*>(data + at), n),
                          shared_const_buffer());
        if (typeSel & kGzipSelector) msg.setFlag(VRLUdpMessageFlagGzip);
        at += n;
        const size_t c = src % (h.channels.size() + 1);
        layer.negotiate(c == h.channels.size() ? nullptr : h.channels[c], msg, h.socket);
    }
    return 0;
}
