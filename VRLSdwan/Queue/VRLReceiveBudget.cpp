#include "VRLSdwan/Queue/VRLReceiveBudget.h"

#include <algorithm>

#include "VRLSdwan/Fec/VRLRaptorPacket.h"

VRLReceiveBudget::VRLReceiveBudget(size_t maxBytes) : maxBytes_(maxBytes) {}

size_t VRLReceiveBudget::packetBytes(const VRLRaptorPacket& p) { return p.data.size() + kPacketOverheadBytes; }

bool VRLReceiveBudget::fits(size_t own, size_t n) const {
    if (held_.load() + n <= maxBytes_) return true;
    // Over the limit: only a queue still below its share grows.
    const size_t holders = holders_.load() + (own == 0 ? 1 : 0);
    return own + n <= maxBytes_ / std::max<size_t>(holders, 1);
}

void VRLReceiveBudget::add(size_t before, size_t n) {
    held_ += n;
    if (before == 0 && n != 0) ++holders_;
}

void VRLReceiveBudget::release(size_t after, size_t n) {
    held_ -= n;
    if (after == 0 && n != 0) --holders_;
}

VRLReceiveBudget::Account::Account(std::shared_ptr<VRLReceiveBudget> session, size_t maxBytes)
    : session_(std::move(session)), max_(maxBytes) {}

bool VRLReceiveBudget::Account::fits(size_t n) const {
    const size_t own = held_.load();
    if (own + n > max_) return false;
    return !session_ || session_->fits(own, n);
}

void VRLReceiveBudget::Account::add(size_t n) {
    const size_t before = held_.fetch_add(n);
    if (session_) session_->add(before, n);
}

void VRLReceiveBudget::Account::release(size_t n) {
    const size_t after = held_.fetch_sub(n) - n;
    if (session_) session_->release(after, n);
}

VRLReceiveBudget::Charge::~Charge() {
    if (account_ && bytes_ != 0) account_->release(bytes_);
}

void VRLReceiveBudget::Charge::add(size_t n) {
    if (!account_) return;
    account_->add(n);
    bytes_ += n;
}
