#pragma once
// What the decoders of one process may hold together: the bytes of their
// pictures, counted as each decoder's own bound counts them (see
// DecoderPictureAccount: what its parameter sets announce, or what it really
// holds when that is more). Each remote member sends one stream, so the bound of
// one decoder alone leaves the process's memory to the number of members.
//
// A context holds a Share for as long as it lives; the share goes back when
// it is released or destroyed. Taking or changing a share is one atomic step
// against the total, so decoders that meet at the limit on several threads
// never take more than it together. The ledger itself is trivially
// destructible and constant-initialized: a decoder destroyed by an exit hook
// or a static destructor still finds it whole.
//
// A stream refused for room waits in line (wait) for the room it was refused
// for. Decoders that end and free room would otherwise hand it to whichever
// newcomer's key frame comes first: a newcomer sends its key frame at once,
// while a refused stream must ask its sender for one and wait a round trip,
// so under churn it might never get in. Room that frees is therefore
// claimed, in the order the streams were refused, by each waiter it covers;
// a claim is room only its waiter may take, until the waiter takes it
// (through hold, in one step or in pieces), leaves the line, or kClaimMs pass
// (a waiter whose sender never sends its key frame keeps nobody out for
// long). Room too small for a waiter is not held back for it: a stream
// larger than what frees must not keep smaller ones out of room that is
// there.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "VRLSdwan/Utils/VRLMutex.h"

namespace vrl {
namespace decoder {

class HeldPictureLedger {
public:
    class Share {
    public:
        Share() = default;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        Share(Share&& other) noexcept;
        Share& operator=(Share&& other) noexcept;
        // Gives the bytes back and leaves the line.
        ~Share();

        uint64_t bytes() const { return bytes_; }
        // Gives the bytes back; a share that holds none gives nothing. Its
        // place in line stays: a refused stream gives its bytes back and
        // waits.
        void release();

    private:
        friend class HeldPictureLedger;
        HeldPictureLedger* ledger_ = nullptr;
        uint64_t bytes_ = 0;
        // The ledger whose line the share waits in, and its place there.
        HeldPictureLedger* line_ = nullptr;
        uint64_t ticket_ = 0;
    };

    // How many shares wait in line at most; a share refused while it is
    // full takes what room it finds, as if there were no line.
    static constexpr size_t kMaxWaiting = 64;
    // How long room claimed for a waiter stays its own. A sender keeps its
    // key frames at least 0.5 to 3 s apart and drops asks within that
    // spacing, so a waiter asks again about every second (1.1 s, a sender's
    // ordinary spacing): three asks then let one through even at the
    // longest spacing, with a round trip to spare.
    static constexpr int64_t kClaimMs = 4000;

    constexpr explicit HeldPictureLedger(uint64_t total) : total_(total) {}
    HeldPictureLedger(const HeldPictureLedger&) = delete;
    HeldPictureLedger& operator=(const HeldPictureLedger&) = delete;

    // The one every decoder of the process counts in.
    static HeldPictureLedger& process();

    // Makes `share` hold `bytes` in place of what it holds now, when the
    // others' shares, and the room claimed for other waiters, leave room
    // for them (a share that shrinks always does); false, with `share`
    // unchanged, otherwise. A share of another ledger gives its bytes back
    // there first. What a waiting share grows by comes out of its claim; a
    // claim taken whole ends the share's wait.
    bool hold(Share& share, uint64_t bytes) VRL_EXCLUDES(lineMutex_);
    // Whether hold(share, bytes) would find room now.
    bool hasRoomFor(const Share& share, uint64_t bytes) const VRL_EXCLUDES(lineMutex_);

    // Puts `share`, refused room for holding `bytes`, in line for the room
    // it lacks (`bytes` less what it holds), behind the shares refused
    // before it; a share already in line keeps its place and now waits for
    // this. False when it has no place: the line is full, or it lacks
    // nothing.
    bool wait(Share& share, uint64_t bytes) VRL_EXCLUDES(lineMutex_);
    // Takes `share` out of line; room claimed for it is free at once.
    void stopWaiting(Share& share) VRL_EXCLUDES(lineMutex_);
    // Whether `share` still has its place (a claim that ran out took it).
    bool waits(const Share& share) const VRL_EXCLUDES(lineMutex_);

    uint64_t held() const { return held_.load(); }
    uint64_t total() const { return total_.load(); }
    // Shares already held stay; only what is taken afterwards sees it.
    void setTotalForTesting(uint64_t total) { total_.store(total); }

private:
    static constexpr int64_t kNotClaimed = -1;
    struct Waiter {
        uint64_t ticket = 0;
        // The room it still lacks.
        uint64_t lacks = 0;
        // When room was first claimed for it; kNotClaimed before.
        int64_t claimedAtMs = kNotClaimed;
    };

    void giveBack(uint64_t bytes);
    void leaveLine(uint64_t ticket) VRL_EXCLUDES(lineMutex_);
    // Ends the claims older than kClaimMs, then claims the room nobody holds
    // or has claimed for every unclaimed waiter it covers, in line order.
    // Run before every answer, so that room freed since is claimed before
    // anyone may take it.
    void settle() const VRL_REQUIRES(lineMutex_);
    // Where `share` waits in line; count_ when it does not.
    size_t placeOf(const Share& share) const VRL_REQUIRES(lineMutex_);
    // The room claimed for waiters other than the one at `place`.
    uint64_t claimedBesides(size_t place) const VRL_REQUIRES(lineMutex_);
    // The room `share` may grow into (beyond what it holds) now.
    uint64_t roomFor(const Share& share, uint64_t held) const VRL_REQUIRES(lineMutex_);
    void removeAt(size_t place) const VRL_REQUIRES(lineMutex_);

    std::atomic<uint64_t> held_{0};
    std::atomic<uint64_t> total_;
    // Settling the line at an answer is bookkeeping of room freed and time
    // passed: even questions do it.
    mutable vrl::Mutex lineMutex_;
    mutable std::array<Waiter, kMaxWaiting> line_ VRL_GUARDED_BY(lineMutex_){};
    mutable size_t count_ VRL_GUARDED_BY(lineMutex_) = 0;
    uint64_t nextTicket_ VRL_GUARDED_BY(lineMutex_) = 1;
};

}  // namespace decoder
}  // namespace vrl
