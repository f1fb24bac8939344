#pragma once
// Types and flags of the relay datagram. The codec accepts every type value
// from 0 to 255; what a receiver does with one is its dispatcher's business.

#include <cstdint>

enum VRLUdpMessageType : int32_t {
    VRLUdpMessageTypeKeepAlive = 0,
    VRLUdpMessageTypeTurnReg = 1,
    VRLUdpMessageTypeTurnRegReceived = 2,
    VRLUdpMessageTypeTurnUnReg = 3,
    VRLUdpMessageTypeTurnRegNoExist = 4,
    VRLUdpMessageTypeTurnInfo = 5,
    VRLUdpMessageTypeTurnProbe = 6,
    VRLUdpMessageTypeTurnProbeAck = 7,
    VRLUdpMessageTypeTurnProbe2 = 8,
    VRLUdpMessageTypeTurnP2pRelayEnable = 9,
    VRLUdpMessageTypeTurnRegChange = 10,
    VRLUdpMessageTypeTurnInfoAddition = 11,
    VRLUdpMessageTypeTurnSync = 12,
    VRLUdpMessageTypeTurnSyncReport = 13,
    VRLUdpMessageTypeP2pHeartbeat = 14,
    VRLUdpMessageTypeAudio = 20,
    VRLUdpMessageTypeVideoPFrame = 30,
    VRLUdpMessageTypeVideoIFrame = 31,
    VRLUdpMessageTypeVideoNack = 32,
    VRLUdpMessageTypeVideoIFrameRequest = 33,
    // The kit never makes one; the send path gives it to each registered
    // server relay (no peer path) with the relay's own index.
    VRLUdpMessageTypeToServerRelays = 35,
    VRLUdpMessageTypeStreamRequest = 40,
    VRLUdpMessageTypeThumbPFrame = 50,
    VRLUdpMessageTypeThumbIFrame = 51,
    VRLUdpMessageTypeThumbNack = 52,
    VRLUdpMessageTypeThumbIFrameRequest = 53,
    VRLUdpMessageTypeNonUniData = 60,
    VRLUdpMessageTypeNonUniDataNack = 61,
    VRLUdpMessageTypeUniData = 62,
    VRLUdpMessageTypeUniDataNack = 63,
    VRLUdpMessageTypeUserReg = 200,
    VRLUdpMessageTypeUserRegReceived = 201,
    VRLUdpMessageTypeSignal = 202,
    VRLUdpMessageTypeUserUnReg = 203,
    VRLUdpMessageTypeUserRegNoExist = 204,
};

enum VRLUdpMessageFlag : uint16_t {
    VRLUdpMessageFlagExtra = 0x1,
    VRLUdpMessageFlagDest = 0x2,
    VRLUdpMessageFlagGzip = 0x4,
    VRLUdpMessageFlagViaP2pRelay = 0x8,
    VRLUdpMessageFlagEncCKeyOdd = 0x100,
    VRLUdpMessageFlagEncCKeyEven = 0x200,
};

// Stream messages: media and data that travel in pairs and are counted by
// the metrics, the uplink reports and a forwarding member.
constexpr bool isStreamMessageType(int type) {
    switch (type) {
        case VRLUdpMessageTypeAudio:
        case VRLUdpMessageTypeVideoPFrame:
        case VRLUdpMessageTypeVideoIFrame:
        case VRLUdpMessageTypeThumbPFrame:
        case VRLUdpMessageTypeThumbIFrame:
        case VRLUdpMessageTypeNonUniData:
        case VRLUdpMessageTypeUniData:
            return true;
        default:
            return false;
    }
}
