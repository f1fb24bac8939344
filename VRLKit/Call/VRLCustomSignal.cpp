/*
 * Builds custom signals and converts them to and from packets through the field copying shared
 * with call signals. The sending side always produces the application category, while the
 * receiving side checks the category before it copies.
 */
#include "VRLKit/Call/VRLCustomSignal.h"

#include "VRLKit/Call/VRLSignalFields.h"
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
    return VRLSignalFields::packetOf(*this, VRLSignalCategoryCustom);
}

std::shared_ptr<VRLCustomSignal> VRLCustomSignal::signalFromPacket(const std::shared_ptr<VRLSignalPacket>& packet) {
    if (!packet) return nullptr;
    // Stricter than the overload taking a reference, which also accepts commands to the kit.
    // Passing a pointer instead of the object therefore drops those commands with a warning.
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
    // Starting from init() means a field that readFrom() does not set still has a usable default.
    auto s = init();
    VRLSignalFields::readFrom(packet, *s);
    return s;
}
