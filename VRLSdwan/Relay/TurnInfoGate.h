#pragma once
// Turn info comes unenciphered from the relays, so anyone sending with a
// relay's address can send it at will, and reading one costs in proportion to
// its text: parsing, member records, probes. The gate budgets each relay's
// turn info by that cost, the bytes of text a datagram inflates to (its own
// size when it does not inflate), so small junk buys only its own few bytes
// and cannot spend the room of the relay's real turn info, however many
// datagrams it takes. Each turn info describes the whole session, so of the
// ones over a relay's budget only the newest readable one matters: it is held
// (one per relay, replacing an older one) and handed out at the next tick, and
// a burst of real ones, members joining together, still ends with the relay's
// latest word. Only a turn info that parsed is held: junk never displaces it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLRateWindow.h"

class VirtualUdpSocket;
// A turn info that parsed as one (defined by its reader).
struct ReadableTurnInfo;

class TurnInfoGate {
public:
    using TurnInfo = std::shared_ptr<const ReadableTurnInfo>;

    struct Held {
        TurnInfo turnInfo;
        int tid = 0;
        std::shared_ptr<VirtualUdpSocket> socket;
    };

    enum class Verdict {
        kReadNow,     // within the budget and readable: read it now
        kSpent,       // within the budget but not readable: nothing to read
        kHeld,        // over the budget: held until the next tick
        kOverBudget,  // over the budget and not readable: dropped
    };

    TurnInfoGate(uint32_t bytesPerRelay, int64_t intervalMs) : bytesPerRelay_(bytesPerRelay), intervalMs_(intervalMs) {}

    // Charges `cost` bytes to the budget of relay path `tid`. `turnInfo` is
    // what the datagram read as, null when it did not inflate or parse. A
    // readable one within the budget drops the relay's held one, which is
    // older; over the budget it becomes the held one. One that is not
    // readable never touches the held one.
    Verdict admit(int tid, size_t cost, const TurnInfo& turnInfo, const std::shared_ptr<VirtualUdpSocket>& s);
    // The held turn infos whose socket is still open, at most one per relay;
    // none stays held.
    std::vector<Held> takeHeld();

private:
    struct Relay {
        Relay(uint32_t bytes, int64_t intervalMs) : budget(bytes, intervalMs) {}
        VRLRateWindow budget;
        TurnInfo held;
        std::weak_ptr<VirtualUdpSocket> socket;
    };

    const uint32_t bytesPerRelay_;
    const int64_t intervalMs_;
    vrl::Mutex mutex_;
    // By path index, which has 8 bits: the map stays small.
    std::map<int, Relay> relays_ VRL_GUARDED_BY(mutex_);
};
