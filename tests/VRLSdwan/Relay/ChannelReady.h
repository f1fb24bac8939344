#pragma once
// Whether a relay channel can reach its relay. A channel is active as soon as
// its socket is open, but its relay's name resolves on the socket's thread a
// moment later: a send before that goes to no address and is lost. Tests on
// the settable clock wait for this before they let a check send.

#include <memory>

#include "VRLSdwan/Relay/ClientVirtualChannel.h"
#include "VRLSdwan/Relay/VirtualChannel.h"

namespace relaytest {

inline bool channelCanSend(const std::shared_ptr<VirtualChannel>& channel) {
    const auto client = std::dynamic_pointer_cast<ClientVirtualChannel>(channel);
    return client && client->isActive() && client->endpoint().port() != 0;
}

}  // namespace relaytest
