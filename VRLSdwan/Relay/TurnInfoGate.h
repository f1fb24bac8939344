#pragma once
// Turn info comes unenciphered from the relays, so anyone sending with a
// relay's address can send it at will, and reading one costs in proportion to
// its text: parsing, member records, probes. The gate budgets each relay's
// turn info by that cost, the bytes of text a datagram inflates to (its own
// size when it does not inflate), so small junk buys only its own few bytes
// and cannot spend the room of the relay's real turn info, however many
// datagrams it takes.
//
// Each turn info describes the whole session, so of the ones over a relay's
// budget only the newest readable one matters: it is held (one per relay,
// replacing an older one) and handed out at the next tick, and a burst of real
// ones, members joining together, still ends with the relay's latest word.
// Only a turn info that parsed is held, so junk never displaces it. Telling
// the two apart means parsing, which a few compressed bytes can make cost as
// much as a full-size turn info; so a refused datagram is examined when its
// text is at most a few times its own size (what members' entries compress
// to, so its sender paid for the work in bytes on the wire) or within an
// allowance of its own per relay. Anything else is refused unread, and is
// inflated no further than what it could be granted.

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

    struct Limits {
        // Text read at once per relay and interval.
        uint32_t readBytes = 0;
        // Text examined per relay and interval beyond what pays for itself.
        uint32_t examinedBytes = 0;
        // Text per byte of datagram that pays for its own examination.
        size_t textPerDatagramByte = 0;
        int64_t intervalMs = 0;
    };

    enum class Verdict {
        kReadNow,  // within the budget: read it now
        kSpent,    // within the budget, but no text to read
        kExamine,  // over the budget: held until the next tick if it parses
        kRefused,  // over the budget and not examined
    };

    explicit TurnInfoGate(const Limits& limits) : limits_(limits) {}

    // The most text a datagram of `datagramBytes` from relay path `tid` may
    // inflate to and still be read or examined now.
    size_t textRoom(int tid, size_t datagramBytes);
    // Charges one datagram of relay path `tid`: `textBytes` of text, or none
    // (0) when it did not inflate within its room, when its own size counts.
    Verdict charge(int tid, size_t datagramBytes, size_t textBytes);
    // A readable turn info was read at once: the relay's held one is older.
    void dropHeld(int tid);
    // A readable turn info was examined: it becomes the relay's held one.
    void hold(int tid, TurnInfo turnInfo, const std::shared_ptr<VirtualUdpSocket>& s);
    // The held turn infos whose socket is still open, at most one per relay;
    // none stays held.
    std::vector<Held> takeHeld();

private:
    struct Relay {
        explicit Relay(const Limits& l) : read(l.readBytes, l.intervalMs), examined(l.examinedBytes, l.intervalMs) {}
        VRLRateWindow read;
        VRLRateWindow examined;
        TurnInfo held;
        std::weak_ptr<VirtualUdpSocket> socket;
    };

    Relay& relay(int tid) VRL_REQUIRES(mutex_);

    const Limits limits_;
    vrl::Mutex mutex_;
    // By path index, which has 8 bits: the map stays small.
    std::map<int, Relay> relays_ VRL_GUARDED_BY(mutex_);
};
