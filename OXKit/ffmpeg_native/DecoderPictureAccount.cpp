/*
 * Keeps a decoder's reserved and charged amounts in step with its share of the ledger. Changes to
 * either amount go through holdLocked, which asks the ledger for the larger of the two. The
 * account's mutex is held during the ledger calls, so ledger code must not call back into the same
 * account.
 */
#include "OXKit/ffmpeg_native/DecoderPictureAccount.h"

#include <algorithm>

namespace vrl {
namespace decoder {

// The amounts are stored only once the ledger accepts, so a refusal leaves both unchanged. With
// 100 reserved and 60 charged, charging 50 more asks for 110, not 210.
bool DecoderPictureAccount::holdLocked(uint64_t reserved, uint64_t charged) {
    if (!ledger_.hold(share_, std::max(reserved, charged))) return false;
    reserved_ = reserved;
    charged_ = charged;
    return true;
}

bool DecoderPictureAccount::reserve(uint64_t bytes) {
    vrl::LockGuard lk(mutex_);
    return holdLocked(bytes, charged_);
}

uint64_t DecoderPictureAccount::reserved() const {
    vrl::LockGuard lk(mutex_);
    return reserved_;
}

bool DecoderPictureAccount::hasRoomFor(uint64_t bytes) const {
    vrl::LockGuard lk(mutex_);
    return bytes <= bound_ && ledger_.hasRoomFor(share_, bytes);
}

bool DecoderPictureAccount::charge(uint64_t bytes) {
    vrl::LockGuard lk(mutex_);
    const uint64_t wanted = charged_ + bytes;
    // Comparing bytes with the bound first keeps bound_ - bytes from wrapping; the second test
    // then also rules out an overflow in wanted.
    if (bytes <= bound_ && charged_ <= bound_ - bytes && holdLocked(reserved_, wanted)) return true;
    refused_ = std::max(wanted, reserved_);
    return false;
}

// Giving back more than is charged stops at 0 instead of wrapping around.
void DecoderPictureAccount::giveBack(uint64_t bytes) {
    vrl::LockGuard lk(mutex_);
    // Shrinking always finds room.
    holdLocked(reserved_, charged_ - std::min(bytes, charged_));
}

uint64_t DecoderPictureAccount::charged() const {
    vrl::LockGuard lk(mutex_);
    return charged_;
}

uint64_t DecoderPictureAccount::takeRefusal() {
    vrl::LockGuard lk(mutex_);
    const uint64_t wanted = refused_;
    refused_ = 0;
    return wanted;
}

bool DecoderPictureAccount::wait(uint64_t bytes) {
    vrl::LockGuard lk(mutex_);
    return ledger_.wait(share_, bytes);
}

void DecoderPictureAccount::stopWaiting() {
    vrl::LockGuard lk(mutex_);
    ledger_.stopWaiting(share_);
}

bool DecoderPictureAccount::waits() const {
    vrl::LockGuard lk(mutex_);
    return ledger_.waits(share_);
}

}  // namespace decoder
}  // namespace vrl
