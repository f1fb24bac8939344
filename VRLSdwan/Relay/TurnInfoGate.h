#pragma once
// Turn info comes unenciphered from the relays, so anyone sending with a
// relay's address can repeat it at will, and inflating and parsing one costs
// milliseconds. The gate admits a few per relay and interval before anything
// reads them. Each turn info describes the whole session, so of the ones a
// relay sent over its budget only the newest matters: it is held (one per
// relay, replacing an older one) and handed out later, and a burst of real
// ones, members joining together, still ends with the relay's latest word.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLRateWindow.h"

class VirtualUdpSocket;
class VRLUdpMessage;

class TurnInfoGate {
public:
    struct Held {
        std::shared_ptr<VRLUdpMessage> msg;
        std::shared_ptr<VirtualUdpSocket> socket;
    };

    TurnInfoGate(uint32_t perRelay, int64_t intervalMs) : perRelay_(perRelay), intervalMs_(intervalMs) {}

    // True when a turn info from relay path msg.tid may be read now; it then
    // drops that relay's held one, which is older. Otherwise a copy of msg
    // becomes the relay's held one, and false.
    bool admit(const VRLUdpMessage& msg, const std::shared_ptr<VirtualUdpSocket>& s);
    // The held turn infos whose socket is still open, at most one per relay;
    // none stays held.
    std::vector<Held> takeHeld();

private:
    struct Relay {
        Relay(uint32_t limit, int64_t intervalMs) : budget(limit, intervalMs) {}
        VRLRateWindow budget;
        std::shared_ptr<VRLUdpMessage> held;
        std::weak_ptr<VirtualUdpSocket> socket;
    };

    const uint32_t perRelay_;
    const int64_t intervalMs_;
    vrl::Mutex mutex_;
    // By path index, which has 8 bits: the map stays small.
    std::map<int, Relay> relays_ VRL_GUARDED_BY(mutex_);
};
