#pragma once
// Turn info comes unenciphered from the relays, so anyone sending with a
// relay's address can send it at will, and reading one costs in proportion to
// its text: inflating, parsing, member records, probes. The gate budgets each
// relay's turn info by that cost, the bytes of text a datagram inflates to
// (its own size when it does not inflate), so small junk buys only its own
// few bytes and cannot spend the room of the relay's real turn info, however
// many datagrams it takes.
//
// Each turn info describes the whole session, so of the ones over a relay's
// budget only the newest readable one matters: it is held (one per relay,
// replacing an older one) and handed out at the next tick, and a burst of real
// ones, members joining together, still ends with the relay's latest word.
// Only a turn info that parsed is held, so junk never displaces it. Telling
// the two apart means inflating and parsing, which a few compressed bytes can
// make cost as much as a full-size turn info; so examining one is paid for
// before it is inflated, from the relay's share of the session's examination
// allowance, at the most text the datagram may come to (a few times its size;
// it is inflated no further). Once that share is spent a datagram is refused
// uninflated; the newest few refused ones are kept, and examined newest first
// at the tick, when a held one is older. Nothing tells a fake from the real
// turn info, so a flood that spends the share for as long as it lasts keeps
// the real one from being read: the share sets what that costs its sender.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLRateWindow.h"

class VirtualUdpSocket;
class VRLUdpMessage;
// A turn info that parsed as one (defined by its reader).
struct ReadableTurnInfo;

class TurnInfoGate {
public:
    using TurnInfo = std::shared_ptr<const ReadableTurnInfo>;
    using Datagram = std::shared_ptr<const VRLUdpMessage>;

    struct Held {
        // The newest readable one examined; may be null.
        TurnInfo turnInfo;
        // Refused datagrams that came after it, newest first.
        std::vector<Datagram> refused;
        int tid = 0;
        std::shared_ptr<VirtualUdpSocket> socket;
    };

    struct Limits {
        // Text read at once per relay and interval.
        uint32_t readBytes = 0;
        // Text examined per interval for the whole session, shared evenly by
        // its relays.
        uint32_t examinedBytesPerSession = 0;
        // Text per relay and interval beyond what datagrams pay for
        // themselves (examinedRoom), read or examined.
        uint32_t beyondRatioBytes = 0;
        // The most text per byte of a compressed datagram that is examined.
        size_t textPerDatagramByte = 0;
        // The most text of any turn info.
        size_t maxTextBytes = 0;
        // Refused datagrams kept per relay for the tick.
        size_t refusedKept = 0;
        int64_t intervalMs = 0;
    };

    explicit TurnInfoGate(const Limits& limits) : limits_(limits) {}

    // The most text a datagram of relay path `tid` may inflate to and be
    // read at once: within what is left of the relay's read budget, and no
    // more than examinedRoom unless the allowance beyond it has room too.
    // 0 when the budget lacks examinedRoom.
    size_t readRoom(int tid, size_t datagramBytes, bool compressed);
    // Charges one datagram read at once with `room`: the `textBytes` it came
    // to or, when it did not come to text within the room (0), its own size
    // and whatever room beyond examinedRoom it was given.
    void chargeRead(int tid, size_t datagramBytes, bool compressed, size_t room, size_t textBytes);
    // The most text a datagram may come to and pay for itself: a compressed
    // one a few times its size, a plain one its own, within the cap.
    size_t examinedRoom(size_t datagramBytes, bool compressed) const;
    // Charges an examination before anything is inflated: examinedRoom
    // against the relay's share of the session's allowance among `relays`,
    // and the rest of the cap, for a compressed one, against the allowance
    // beyond it when that has room. Returns the room the datagram may inflate
    // to, or 0 when the share lacks it.
    size_t chargeExamination(int tid, size_t datagramBytes, bool compressed, int relays);
    // A datagram refused unexamined: one of the newest kept for the tick.
    void keepRefused(int tid, Datagram datagram, const std::shared_ptr<VirtualUdpSocket>& s);
    // A readable turn info was read at once: whatever the relay's waits is older.
    void dropHeld(int tid);
    // A readable turn info was examined: it becomes the relay's held one, and
    // the refused ones before it are older.
    void hold(int tid, TurnInfo turnInfo, const std::shared_ptr<VirtualUdpSocket>& s);
    // What waits for each relay whose socket is still open; nothing stays.
    std::vector<Held> takeHeld();

private:
    struct Relay {
        Relay(const Limits& l)
            : read(l.readBytes, l.intervalMs),
              examined(l.examinedBytesPerSession, l.intervalMs),
              beyondRatio(l.beyondRatioBytes, l.intervalMs) {}
        VRLRateWindow read;
        VRLRateWindow examined;
        VRLRateWindow beyondRatio;
        TurnInfo held;
        // Oldest first.
        std::deque<Datagram> refused;
        std::weak_ptr<VirtualUdpSocket> socket;
    };

    Relay& relay(int tid) VRL_REQUIRES(mutex_);

    const Limits limits_;
    vrl::Mutex mutex_;
    // By path index, which has 8 bits: the map stays small.
    std::map<int, Relay> relays_ VRL_GUARDED_BY(mutex_);
};
