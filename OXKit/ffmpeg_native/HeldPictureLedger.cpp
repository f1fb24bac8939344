/*
 * Counts the bytes of all shares in one atomic, held_, and keeps a line of refused shares whose
 * claims are subtracted from the room others see. hold() checks that room and takes it by
 * compare-exchange; after a refusal the caller can queue with wait() and call hold() again later.
 * held_ grows under lineMutex_, while bytes go back through giveBack() without it, so held_ can
 * fall but not rise while a check runs. Claims are made when settle() runs at a later call, not
 * when bytes are freed. A share's own fields have no lock, so one share must not be used by two
 * threads at once.
 */
#include "OXKit/ffmpeg_native/HeldPictureLedger.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "OXKit/ffmpeg_native/FFmpegVideoDecoderImpl.h"
#include "VRLSdwan/Utils/KitClock.h"

namespace vrl {
namespace decoder {

namespace {

static_assert(std::is_trivially_destructible<HeldPictureLedger>::value,
              "decoders ended by exit hooks and static destructors count in the process's ledger");
static_assert(kMaxHeldPictureBytesTogether >= 2 * kMaxCountedPictureBytes,
              "two streams at one decoder's bound fit together");
static_assert(kMaxCountedPictureBytes >= kMaxHeldPictureBytes,
              "a stream within what a decoder may announce may hold that much");

// Constant-initialized: there before any static constructor runs, and never
// destroyed.
HeldPictureLedger gProcessLedger{static_cast<uint64_t>(kMaxHeldPictureBytesTogether)};

// a - b, or 0 when b is larger.
uint64_t lessOrNothing(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

HeldPictureLedger& HeldPictureLedger::process() { return gProcessLedger; }

// The place in line is found by ticket and not by address, so it moves along with the bytes; the
// emptied source then gives nothing back when destroyed.
HeldPictureLedger::Share::Share(Share&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      line_(std::exchange(other.line_, nullptr)),
      ticket_(std::exchange(other.ticket_, 0)) {}

HeldPictureLedger::Share& HeldPictureLedger::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        // What this share held and waited for is given up first, or its bytes would stay counted
        // with no share left to return them.
        release();
        if (line_) line_->stopWaiting(*this);
        ledger_ = std::exchange(other.ledger_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        line_ = std::exchange(other.line_, nullptr);
        ticket_ = std::exchange(other.ticket_, 0);
    }
    return *this;
}

HeldPictureLedger::Share::~Share() {
    release();
    if (line_) line_->stopWaiting(*this);
}

void HeldPictureLedger::Share::release() {
    if (ledger_) ledger_->giveBack(bytes_);
    ledger_ = nullptr;
    bytes_ = 0;
}

// With a total of 100, 60 held of which 20 are this share's, and 15 claimed for another waiter,
// the room is 25: hold(45) succeeds and held_ becomes 85, while hold(46) is refused. A failed
// exchange reloads `held`, and the room is checked again.
bool HeldPictureLedger::hold(Share& share, uint64_t bytes) {
    if (share.ledger_ != this) share.release();
    const uint64_t mine = share.bytes_;
    vrl::LockGuard lock(lineMutex_);
    settle();
    uint64_t held = held_.load();
    for (;;) {
        // Bytes only go back outside the lock: the room found here can only
        // grow before the exchange.
        if (bytes > mine && bytes - mine > roomFor(share, held)) return false;
        // Never below 0: `mine` is counted in `held` until it goes back.
        if (held_.compare_exchange_weak(held, held - mine + bytes)) break;
    }
    share.ledger_ = bytes > 0 ? this : nullptr;
    share.bytes_ = bytes;
    const size_t place = placeOf(share);
    if (place < count_ && bytes > mine) {
        Waiter& w = line_[place];
        // A claimed waiter lacking 30 that grows by 10 then lacks 20: its claim shrinks by what
        // held_ rose, so the others' room stays the same.
        w.lacks = lessOrNothing(w.lacks, bytes - mine);
        if (w.lacks == 0) {
            removeAt(place);
            share.line_ = nullptr;
            share.ticket_ = 0;
        }
    }
    return true;
}

bool HeldPictureLedger::hasRoomFor(const Share& share, uint64_t bytes) const {
    const uint64_t mine = share.ledger_ == this ? share.bytes_ : 0;
    if (bytes <= mine) return true;
    vrl::LockGuard lock(lineMutex_);
    settle();
    return bytes - mine <= roomFor(share, held_.load());
}

bool HeldPictureLedger::wait(Share& share, uint64_t bytes) {
    if (share.line_ && share.line_ != this) share.line_->stopWaiting(share);
    const uint64_t mine = share.ledger_ == this ? share.bytes_ : 0;
    if (bytes <= mine) {
        stopWaiting(share);
        return false;
    }
    vrl::LockGuard lock(lineMutex_);
    settle();
    size_t place = placeOf(share);
    if (place == count_) {
        if (count_ == kMaxWaiting) return false;
        // Tickets count up from 1, so a share whose entry was removed does not match a later one;
        // the new entry can get its claim from the next settle() on.
        line_[count_] = Waiter{nextTicket_++, 0, kNotClaimed};
        ++count_;
        share.line_ = this;
        share.ticket_ = line_[place].ticket;
    }
    // A claim keeps its start: changing what it waits for does not lengthen it.
    line_[place].lacks = bytes - mine;
    return true;
}

void HeldPictureLedger::stopWaiting(Share& share) {
    if (share.line_ != this) return;
    leaveLine(share.ticket_);
    share.line_ = nullptr;
    share.ticket_ = 0;
}

bool HeldPictureLedger::waits(const Share& share) const {
    if (share.line_ != this) return false;
    vrl::LockGuard lock(lineMutex_);
    settle();
    // settle() can drop an entry but cannot reach its Share, so line_ may still be set after a
    // claim ran out; the ticket lookup decides.
    return placeOf(share) < count_;
}

void HeldPictureLedger::giveBack(uint64_t bytes) { held_.fetch_sub(bytes); }

void HeldPictureLedger::leaveLine(uint64_t ticket) {
    vrl::LockGuard lock(lineMutex_);
    for (size_t i = 0; i < count_; ++i) {
        if (line_[i].ticket == ticket) {
            removeAt(i);
            return;
        }
    }
}

void HeldPictureLedger::settle() const {
    const int64_t now = vrl::KitClock::steadyMs();
    for (size_t i = 0; i < count_;) {
        if (line_[i].claimedAtMs != kNotClaimed && now - line_[i].claimedAtMs >= kClaimMs) {
            removeAt(i);
        } else {
            ++i;
        }
    }
    uint64_t free = lessOrNothing(lessOrNothing(total_.load(), held_.load()), claimedBesides(count_));
    // With 50 free and waiters lacking 60, 30 and 20, the first is passed over and the other two
    // claim all of it.
    for (size_t i = 0; i < count_; ++i) {
        Waiter& w = line_[i];
        if (w.claimedAtMs != kNotClaimed || w.lacks > free) continue;
        w.claimedAtMs = now;
        free -= w.lacks;
    }
}

size_t HeldPictureLedger::placeOf(const Share& share) const {
    if (share.line_ != this) return count_;
    for (size_t i = 0; i < count_; ++i) {
        if (line_[i].ticket == share.ticket_) return i;
    }
    return count_;
}

uint64_t HeldPictureLedger::claimedBesides(size_t place) const {
    uint64_t claimed = 0;
    for (size_t i = 0; i < count_; ++i) {
        if (i != place && line_[i].claimedAtMs != kNotClaimed) claimed += line_[i].lacks;
    }
    return claimed;
}

// The share's own claim is left out, as that room is meant for it. The subtraction stops at 0
// because a lowered total, or a claim raised by wait(), can exceed what is free.
uint64_t HeldPictureLedger::roomFor(const Share& share, uint64_t held) const {
    return lessOrNothing(lessOrNothing(total_.load(), held), claimedBesides(placeOf(share)));
}

void HeldPictureLedger::removeAt(size_t place) const {
    std::move(line_.begin() + static_cast<std::ptrdiff_t>(place) + 1,
              line_.begin() + static_cast<std::ptrdiff_t>(count_), line_.begin() + static_cast<std::ptrdiff_t>(place));
    --count_;
    line_[count_] = Waiter{};
}

}  // namespace decoder
}  // namespace vrl
