/*
 * Builds call-control messages and converts them to and from signal packets. A new signal gets its
 * time, id and default source from init(), and a received one is built on the same base before the
 * packet's fields are read over it. The copying shared with custom signals sits in
 * VRLSignalFields; what only call signals need is added around it.
 */
#include "VRLKit/Call/VRLCallSignal.h"

#include "VRLKit/Call/VRLSignalFields.h"
#include "VRLSdwan/Signal/VRLSignalCategory.h"
#include "VRLSdwan/Signal/VRLSignalPacket.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

std::shared_ptr<VRLCallSignal> VRLCallSignal::init() {
    auto s = std::make_shared<VRLCallSignal>();
    s->type = VRLCallSignalEnd;
    s->lifetime = kDefaultLifetimeSec;
    s->timestamp = vrl::KitClock::serverMs();
    s->uuid = VRLSignalPacket::newUuid();
    s->source = kDefaultSource;
    return s;
}

std::shared_ptr<VRLSignalPacket> VRLCallSignal::packetOfCallSignal() const {
    // packetOf() leaves the packet its own time and id, as it does for custom signals, so this
    // signal's values are written over them. Without that the receiver would see another id than
    // the one held here.
    auto p = VRLSignalFields::packetOf(*this, VRLSignalCategoryCall);
    p->timestamp = timestamp;
    p->uuid = uuid;
    p->source = source;
    return p;
}

std::shared_ptr<VRLCallSignal> VRLCallSignal::signalFromPacket(const std::shared_ptr<VRLSignalPacket>& packet) {
    if (!packet) return nullptr;
    return signalFromPacket(*packet);
}

std::shared_ptr<VRLCallSignal> VRLCallSignal::signalFromPacket(const VRLSignalPacket& packet) {
    if (packet.category != VRLSignalCategoryCall) {
        VRL_LOGW("signal category is not call:%d", static_cast<int>(packet.category));
        return nullptr;
    }
    auto s = init();
    VRLSignalFields::readFrom(packet, *s);
    // Custom signals have no source field, so the shared copying cannot cover it; without this
    // line the default 1 from init() would stay.
    s->source = packet.source;
    return s;
}

std::string VRLCallSignal::signalString() const { return signalString(type); }

std::string VRLCallSignal::signalString(int32_t type) {
    // The parameter is a plain integer, so numbers between the known types, such as 11 or 23, can
    // arrive and give the text "null".
    switch (type) {
        case VRLCallSignalInvite: return "invite";
        case VRLCallSignalSidRequest: return "sid_request";
        case VRLCallSignalSidCreated: return "sid_created";
        case VRLCallSignalRing: return "ring";
        case VRLCallSignalServerRing: return "server_ring";
        case VRLCallSignalAccept: return "accept";
        case VRLCallSignalReject: return "reject";
        case VRLCallSignalCancel: return "cancel";
        case VRLCallSignalEnd: return "end";
        case VRLCallSignalBusy: return "busy";
        case VRLCallSignalMemberOperation: return "member_operation";
        case VRLCallSignalMemberState: return "member_state";
        case VRLCallSignalMemberStateRequest: return "member_state_request";
        case VRLCallSignalExtensionOp: return "extension_op";
        case VRLCallSignalStateSync: return "state_sync";
        case VRLCallSignalStateInfo: return "state_info";
        case VRLCallSignalNewRelays: return "new_relays";
        default: return "null";
    }
}
