#include "VRLKit/Call/VRLCustomSignal.h"

#include "VRLSdwan/Signal/VRLSignalCategory.h"
#include "VRLSdwan/Signal/VRLSignalPacket.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

std::shared_ptr<VRLCustomSignal> VRLCustomSignal::init() {
    auto s = std::make_shared<VRLCustomSignal>();
    s->lifetime = kDefaultLifetimeSec;
    s->timestamp = vrl::KitClock::serverMs();
    s->uuid = VRLSignalPacket::newUuid();
    return s;
}

std::shared_ptr<VRLSignalPacket> VRLCustomSignal::packetOfCustomSignal() const {
    auto p = std::make_shared<VRLSignalPacket>();
    p->category = VRLSignalCategoryCustom;
    p->type = type;
    p->from = from;
    p->to = to;
    p->sessionId = sessionId;
    p->ttl = lifetime;
    p->option = option ? *option : nlohmann::json(nullptr);
    p->info = info ? *info : nlohmann::json(nullptr);
    return p;
}

std::shared_ptr<VRLCustomSignal> VRLCustomSignal::signalFromPacket(const std::shared_ptr<VRLSignalPacket>& packet) {
    if (!packet) return nullptr;
    if (packet->category != VRLSignalCategoryCustom) {
        VRL_LOGW("signal category is not custom:%d", static_cast<int>(packet->category));
        return nullptr;
    }
    return copied(*packet);
}

std::shared_ptr<VRLCustomSignal> VRLCustomSignal::signalFromPacket(const VRLSignalPacket& packet) {
    if (packet.category != VRLSignalCategoryCustom && packet.category != VRLSignalCategorySDKCustom) {
        VRL_LOGW("signal category is not custom:%d", static_cast<int>(packet.category));
        return nullptr;
    }
    return copied(packet);
}

std::shared_ptr<VRLCustomSignal> VRLCustomSignal::copied(const VRLSignalPacket& packet) {
    auto s = init();
    s->type = packet.type;
    s->from = packet.from;
    s->to = packet.to;
    s->sessionId = packet.sessionId;
    s->lifetime = packet.ttl;
    s->timestamp = packet.timestamp;
    s->uuid = packet.uuid;
    s->option = std::make_shared<nlohmann::json>(packet.option);
    s->info = std::make_shared<nlohmann::json>(packet.info);
    return s;
}
