#include "VRLSdwan/Relay/VRLUdpSocketP2PRelayImpl.h"

#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

int VRLUdpSocketP2PRelayImpl::maxP2pRelayNum() const {
    // Slots are bound to members by the peer layer; none are bound yet.
    return 0;
}

void VRLUdpSocketP2PRelayImpl::setActiveParticipants(std::shared_ptr<const ParticipantMap> members,
                                                     const std::shared_ptr<UdpRelayInfo>&) {
    std::lock_guard<std::mutex> lk(mutex_);
    activeParticipants_ = std::move(members);
}

std::shared_ptr<VRLParticipantDetail> VRLUdpSocketP2PRelayImpl::correspondParticipantOfTid(
    int, const std::shared_ptr<UdpRelayInfo>&) {
    return nullptr;
}

bool VRLUdpSocketP2PRelayImpl::p2pRelayHandleMessage(const std::shared_ptr<VRLUdpMessage>& msg,
                                                     const std::shared_ptr<VirtualUdpSocket>&) {
    VRL_LOGD("p2p: forwarded message type %d from %lld refused: no peer relay", static_cast<int>(msg->type),
             static_cast<long long>(msg->from));
    return false;
}

void VRLUdpSocketP2PRelayImpl::receiveP2pRelayNegotiateMsg(const std::shared_ptr<VirtualChannel>&,
                                                           const std::shared_ptr<VRLUdpMessage>& msg, VRLUdpSocket&,
                                                           const std::shared_ptr<VirtualUdpSocket>&) {
    VRL_LOGD("p2p: negotiation type %d from %lld ignored", static_cast<int>(msg->type),
             static_cast<long long>(msg->from));
}

bool VRLUdpSocketP2PRelayImpl::send(const std::shared_ptr<VRLRelayDetail>&, const VRLUdpMessage&, VRLUdpSocket&,
                                    const std::shared_ptr<VirtualUdpSocket>&) {
    return false;
}

bool VRLUdpSocketP2PRelayImpl::heartbeatFrom(long long, const std::shared_ptr<VirtualChannel>&) { return false; }

void VRLUdpSocketP2PRelayImpl::set_all_turnParticipant_false(bool) {}

void VRLUdpSocketP2PRelayImpl::onSocketStart(VRLUdpSocket&) {}

bool VRLUdpSocketP2PRelayImpl::canp2p(long long) const { return false; }
