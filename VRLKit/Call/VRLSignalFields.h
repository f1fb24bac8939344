#pragma once
// The fields that call and custom signals share with the signal packet,
// copied in one place so both kinds travel alike. Each signal adds what it
// alone carries (the call signal's stamp, id and source on the way out).

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Signal/VRLSignalPacket.h"

namespace VRLSignalFields {

// An empty option or info becomes a JSON null member.
inline nlohmann::json copyOrNull(const std::shared_ptr<nlohmann::json>& value) {
    return value ? *value : nlohmann::json(nullptr);
}

// Type, addresses, session, lifetime, option and info onto a packet of the
// given category.
template <class Signal>
std::shared_ptr<VRLSignalPacket> packetOf(const Signal& signal, uint16_t category) {
    auto p = std::make_shared<VRLSignalPacket>();
    p->category = category;
    p->type = signal.type;
    p->from = signal.from;
    p->to = signal.to;
    p->sessionId = signal.sessionId;
    p->ttl = signal.lifetime;
    p->option = copyOrNull(signal.option);
    p->info = copyOrNull(signal.info);
    return p;
}

// Every shared field back from a packet; option and info always come back
// set (JSON null when the member was null).
template <class Signal>
void readFrom(const VRLSignalPacket& packet, Signal& signal) {
    signal.type = packet.type;
    signal.from = packet.from;
    signal.to = packet.to;
    signal.sessionId = packet.sessionId;
    signal.lifetime = packet.ttl;
    signal.timestamp = packet.timestamp;
    signal.uuid = packet.uuid;
    signal.option = std::make_shared<nlohmann::json>(packet.option);
    signal.info = std::make_shared<nlohmann::json>(packet.info);
}

}  // namespace VRLSignalFields
