#pragma once
// One call-control message (packet category 1) and its conversion to and
// from the signal packet the signal manager carries.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

class VRLSignalPacket;

// Call-signal types; signalString() names them.
enum VRLCallSignalType : int32_t {
    VRLCallSignalInvite = 1,
    VRLCallSignalSidRequest = 2,
    VRLCallSignalSidCreated = 3,
    VRLCallSignalRing = 4,
    VRLCallSignalServerRing = 5,
    VRLCallSignalAccept = 6,
    VRLCallSignalReject = 7,
    VRLCallSignalCancel = 8,
    VRLCallSignalEnd = 9,
    VRLCallSignalBusy = 10,
    VRLCallSignalMemberOperation = 20,
    VRLCallSignalMemberState = 21,
    VRLCallSignalMemberStateRequest = 22,
    VRLCallSignalExtensionOp = 24,
    VRLCallSignalStateSync = 30,
    VRLCallSignalStateInfo = 31,
    VRLCallSignalNewRelays = 32,
};

class VRLCallSignal {
public:
    static constexpr uint32_t kDefaultLifetimeSec = 40;
    static constexpr int32_t kDefaultSource = 1;

    // A new "end" signal valid for 40 s, stamped now with a fresh id. Every
    // call signal is made here; the plain constructor leaves lifetime and
    // timestamp unset.
    static std::shared_ptr<VRLCallSignal> init();

    // A new packet of category 1 holding every field; an empty option or
    // info becomes a JSON null member (absent from the packet's text).
    std::shared_ptr<VRLSignalPacket> packetOfCallSignal() const;
    // Empty, with a warning, for a packet of another category. Option and
    // info always come back set (JSON null when the member was null).
    static std::shared_ptr<VRLCallSignal> signalFromPacket(const std::shared_ptr<VRLSignalPacket>& packet);
    static std::shared_ptr<VRLCallSignal> signalFromPacket(const VRLSignalPacket& packet);

    // The type's name, "null" for a value without one.
    std::string signalString() const;
    static std::string signalString(int32_t type);

    int32_t type = 0;
    int64_t from = 0;
    // -1 addresses the service.
    int64_t to = 0;
    int64_t sessionId = 0;
    uint32_t lifetime = 0;
    // Server-aligned ms.
    int64_t timestamp = 0;
    std::string uuid;
    std::shared_ptr<nlohmann::json> option;
    std::shared_ptr<nlohmann::json> info;
    // Written into logs only; travels in the packet object, not its text.
    int32_t source = 0;
};
