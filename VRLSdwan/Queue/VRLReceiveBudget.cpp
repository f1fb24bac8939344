#include "VRLSdwan/Queue/VRLReceiveBudget.h"

#include <algorithm>

#include "VRLSdwan/Fec/VRLRaptorPacket.h"
#include "VRLSdwan/Utils/KitClock.h"

VRLReceiveBudget::VRLReceiveBudget(size_t maxBytes)
    : maxBytes_(maxBytes), maxUndeliveredBytes_(maxBytes / kUndeliveredPart) {}

bool VRLReceiveBudget::takeRequest() { return requests_.take(vrl::KitClock::steadyMs()); }

size_t VRLReceiveBudget::heldBytesForTesting() const {
    vrl::LockGuard lk(mutex_);
    return held_;
}

size_t VRLReceiveBudget::packetBytes(const VRLRaptorPacket& p) { return p.data.size() + kPacketOverheadBytes; }

bool VRLReceiveBudget::fits(const Account& a, size_t n) const {
    vrl::LockGuard lk(mutex_);
    const bool delivered = a.delivered_.load();
    const Group& g = delivered ? delivered_ : undelivered_;
    const size_t own = a.held_.load();
    if (held_ + n <= maxBytes_ && (delivered || g.held + n <= maxUndeliveredBytes_)) return true;
    // Over the limit: only a queue still below its share grows.
    const size_t holders = g.holders + (own == 0 ? 1 : 0);
    return own + n <= maxBytes_ / std::max<size_t>(holders, 1);
}

void VRLReceiveBudget::add(Account& a, size_t n) {
    vrl::LockGuard lk(mutex_);
    const size_t before = a.held_.fetch_add(n);
    Group& g = groupOf(a);
    held_ += n;
    g.held += n;
    if (before == 0 && n != 0) ++g.holders;
}

void VRLReceiveBudget::release(Account& a, size_t n) {
    vrl::LockGuard lk(mutex_);
    const size_t after = a.held_.fetch_sub(n) - n;
    Group& g = groupOf(a);
    held_ -= n;
    g.held -= n;
    if (after == 0 && n != 0) --g.holders;
}

void VRLReceiveBudget::markDelivered(Account& a) {
    vrl::LockGuard lk(mutex_);
    if (a.delivered_.load()) return;
    const size_t own = a.held_.load();
    undelivered_.held -= own;
    delivered_.held += own;
    if (own != 0) {
        --undelivered_.holders;
        ++delivered_.holders;
    }
    a.delivered_ = true;
}

VRLReceiveBudget::Account::Account(std::shared_ptr<VRLReceiveBudget> session, size_t maxBytes)
    : session_(std::move(session)), max_(maxBytes) {}

bool VRLReceiveBudget::Account::fits(size_t n) const {
    if (held_.load() + n > max_) return false;
    return !session_ || session_->fits(*this, n);
}

void VRLReceiveBudget::Account::add(size_t n) {
    if (session_)
        session_->add(*this, n);
    else
        held_ += n;
}

void VRLReceiveBudget::Account::release(size_t n) {
    if (session_)
        session_->release(*this, n);
    else
        held_ -= n;
}

void VRLReceiveBudget::Account::markDelivered() {
    if (session_)
        session_->markDelivered(*this);
    else
        delivered_ = true;
}

VRLReceiveBudget::Charge::~Charge() {
    if (account_ && bytes_ != 0) account_->release(bytes_);
}

void VRLReceiveBudget::Charge::add(size_t n) {
    if (!account_) return;
    account_->add(n);
    bytes_ += n;
}
