/*
 * Keeps count of the bytes each queue of a session holds and decides, under one mutex, whether a
 * queue may hold more. An Account enters itself in accounts_ when it is made and leaves when it is
 * destroyed; its calls go to the session with itself as the key. A Charge adds bytes through its
 * account and gives them back in its destructor. own_, pooled_ and held_ are running totals over
 * the entries, so a change to an entry's held bytes must reach its group and the session total
 * under the same lock.
 */
#include "VRLSdwan/Queue/VRLReceiveBudget.h"

#include <algorithm>
#include <limits>

#include "VRLSdwan/Fec/VRLRaptorPacket.h"
#include "VRLSdwan/Utils/KitClock.h"

namespace {
// The budget of a queue made without a session's: only its own limit counts.
constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
}  // namespace

VRLReceiveBudget::VRLReceiveBudget(size_t maxBytes)
    : maxBytes_(maxBytes), maxUndeliveredBytes_(maxBytes / kUndeliveredPart) {}

bool VRLReceiveBudget::takeRequest() { return requests_.take(vrl::KitClock::steadyMs()); }

size_t VRLReceiveBudget::heldBytesForTesting() const {
    vrl::LockGuard lk(mutex_);
    return held_;
}

size_t VRLReceiveBudget::packetBytes(const VRLRaptorPacket& p) { return p.data.size() + kPacketOverheadBytes; }

void VRLReceiveBudget::setParticipants(std::shared_ptr<const Participants> list) {
    vrl::LockGuard lk(mutex_);
    list_ = std::move(list);
    // Shares follow the list once it is set and delivery before that, so a new list can move any
    // account to the other group; the totals have to follow at once.
    for (auto& kv : accounts_) regroup(kv.second, ownShare(kv.second.uid, kv.second.delivered));
}

uint64_t VRLReceiveBudget::deliveredBytes(long long uid) const {
    const int64_t now = vrl::KitClock::steadyMs();
    vrl::LockGuard lk(mutex_);
    const auto it = senders_.find(uid);
    return it == senders_.end() ? 0 : it->second.recent.sum(now);
}

bool VRLReceiveBudget::ownShare(long long uid, bool delivered) const {
    return listed() ? list_->count(uid) != 0 : delivered;
}

// groupOf goes by e.own, so the bytes must leave the old group before the flag changes and join
// the new one after it.
void VRLReceiveBudget::regroup(Entry& e, bool own) {
    if (e.own == own) return;
    Group& from = groupOf(e);
    from.held -= e.held;
    if (e.held != 0) --from.holders;
    e.own = own;
    Group& to = groupOf(e);
    to.held += e.held;
    if (e.held != 0) ++to.holders;
}

size_t VRLReceiveBudget::shareOf(const Entry& e, int64_t nowMs) const {
    // An account that holds nothing is not among the holders yet, so it counts itself in before
    // the limit is divided.
    const size_t newHolder = e.held == 0 ? 1 : 0;
    if (listed()) {
        // Each listed sender's queue an even share, the rest one share together.
        const size_t shares = own_.holders + (e.own ? newHolder : 0) + (pooled_.holders != 0 || !e.own ? 1 : 0);
        // With a limit of 16 MiB, three listed holders and two unlisted ones, there are 4 shares:
        // 4 MiB for each listed queue, and 2 MiB for each unlisted one out of their common share.
        const size_t share = maxBytes_ / std::max<size_t>(shares, 1);
        return e.own ? share : share / std::max<size_t>(pooled_.holders + newHolder, 1);
    }
    if (!e.own) return maxBytes_ / std::max<size_t>(pooled_.holders + newHolder, 1);
    // By cost: what this queue handed over lately against what all did.
    const uint64_t mine = e.recent.sum(nowMs);
    const uint64_t all = delivered_.sum(nowMs);
    // A queue that delivered once but not within the window has no share left: it grows only while
    // the session is within its limit. The check also keeps the division below from dividing by
    // zero.
    if (mine == 0 || all == 0) return 0;
    // With a limit of 16 MiB, a queue that handed over 3 MB of the 12 MB delivered lately gets 4
    // MiB.
    const double share = static_cast<double>(maxBytes_) * static_cast<double>(mine) / static_cast<double>(all);
    return static_cast<size_t>(std::min(share, static_cast<double>(maxBytes_)));
}

void VRLReceiveBudget::open(const Account& a, long long uid) {
    const int64_t now = vrl::KitClock::steadyMs();
    vrl::LockGuard lk(mutex_);
    Entry& e = accounts_[&a];
    e.uid = uid;
    e.own = ownShare(uid, false);
    e.lastDeliveryMs = now;
    ++senders_[uid].queues;
}

void VRLReceiveBudget::close(const Account& a) {
    vrl::LockGuard lk(mutex_);
    const auto it = accounts_.find(&a);
    if (it == accounts_.end()) return;
    Entry& e = it->second;
    // Every frame gave its bytes back before the account goes (each holds
    // the account); what it delivered no longer weighs against the others.
    Group& g = groupOf(e);
    g.held -= e.held;
    if (e.held != 0) --g.holders;
    held_ -= e.held;
    // What the account delivered leaves both sums while its entry still exists, since e refers
    // into accounts_ and dies with the erase below.
    delivered_.subtract(e.recent);
    const auto s = senders_.find(e.uid);
    if (s != senders_.end()) {
        s->second.recent.subtract(e.recent);
        if (--s->second.queues == 0) senders_.erase(s);
    }
    accounts_.erase(it);
}

// Only answers and reserves nothing; the caller has to add the bytes itself afterwards.
bool VRLReceiveBudget::fits(const Account& a, size_t n) const {
    const int64_t now = vrl::KitClock::steadyMs();
    vrl::LockGuard lk(mutex_);
    const auto it = accounts_.find(&a);
    if (it == accounts_.end()) return false;
    const Entry& e = it->second;
    if (e.held + n > a.max_) return false;
    // With a 16 MiB limit, pooled queues pass here only up to 8 MiB together. Beyond that they are
    // held to their share even if the session has room.
    if (held_ + n <= maxBytes_ && (e.own || pooled_.held + n <= maxUndeliveredBytes_)) return true;
    // Over the limit: only a queue still below its share grows.
    return e.held + n <= shareOf(e, now);
}

void VRLReceiveBudget::add(const Account& a, size_t n) {
    vrl::LockGuard lk(mutex_);
    const auto it = accounts_.find(&a);
    if (it == accounts_.end() || n == 0) return;
    Entry& e = it->second;
    Group& g = groupOf(e);
    // Holders change only when an account goes from nothing to something, so this test must come
    // before the bytes are added. release mirrors it after subtracting.
    if (e.held == 0) ++g.holders;
    e.held += n;
    g.held += n;
    held_ += n;
}

void VRLReceiveBudget::release(const Account& a, size_t n) {
    vrl::LockGuard lk(mutex_);
    const auto it = accounts_.find(&a);
    if (it == accounts_.end() || n == 0) return;
    Entry& e = it->second;
    Group& g = groupOf(e);
    // n must not exceed what was added, or the unsigned totals wrap. Charge keeps to this by
    // releasing exactly its own sum.
    e.held -= n;
    g.held -= n;
    held_ -= n;
    if (e.held == 0) --g.holders;
}

void VRLReceiveBudget::markDelivered(const Account& a, size_t n) {
    const int64_t now = vrl::KitClock::steadyMs();
    vrl::LockGuard lk(mutex_);
    const auto it = accounts_.find(&a);
    if (it == accounts_.end()) return;
    Entry& e = it->second;
    e.delivered = true;
    e.lastDeliveryMs = now;
    // The same now goes into all three tallies, so the bytes land in steps of the same index and
    // close can subtract them again.
    e.recent.add(now, n);
    delivered_.add(now, n);
    senders_[e.uid].recent.add(now, n);
    regroup(e, ownShare(e.uid, true));
}

size_t VRLReceiveBudget::held(const Account& a) const {
    vrl::LockGuard lk(mutex_);
    const auto it = accounts_.find(&a);
    return it == accounts_.end() ? 0 : it->second.held;
}

bool VRLReceiveBudget::delivered(const Account& a) const {
    vrl::LockGuard lk(mutex_);
    const auto it = accounts_.find(&a);
    return it != accounts_.end() && it->second.delivered;
}

int64_t VRLReceiveBudget::lastDeliveryMs(const Account& a) const {
    vrl::LockGuard lk(mutex_);
    const auto it = accounts_.find(&a);
    return it == accounts_.end() ? 0 : it->second.lastDeliveryMs;
}

VRLReceiveBudget::Account::Account(std::shared_ptr<VRLReceiveBudget> session, long long uid, size_t maxBytes)
    : session_(session ? std::move(session) : std::make_shared<VRLReceiveBudget>(kUnbounded)), max_(maxBytes) {
    session_->open(*this, uid);
}

VRLReceiveBudget::Account::~Account() { session_->close(*this); }

bool VRLReceiveBudget::Account::fits(size_t n) const { return session_->fits(*this, n); }

void VRLReceiveBudget::Account::add(size_t n) { session_->add(*this, n); }

void VRLReceiveBudget::Account::release(size_t n) { session_->release(*this, n); }

size_t VRLReceiveBudget::Account::held() const { return session_->held(*this); }

void VRLReceiveBudget::Account::markDelivered(size_t n) { session_->markDelivered(*this, n); }

bool VRLReceiveBudget::Account::delivered() const { return session_->delivered(*this); }

int64_t VRLReceiveBudget::Account::lastDeliveryMs() const { return session_->lastDeliveryMs(*this); }

VRLReceiveBudget::Charge::~Charge() {
    // The charge still owns the account here, so the bytes go back before the account can close.
    if (account_ && bytes_ != 0) account_->release(bytes_);
}

void VRLReceiveBudget::Charge::add(size_t n) {
    if (!account_) return;
    account_->add(n);
    bytes_ += n;
}
