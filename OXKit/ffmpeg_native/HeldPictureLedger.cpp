#include "OXKit/ffmpeg_native/HeldPictureLedger.h"

#include <type_traits>
#include <utility>

#include "OXKit/ffmpeg_native/FFmpegVideoDecoderImpl.h"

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

}  // namespace

HeldPictureLedger& HeldPictureLedger::process() { return gProcessLedger; }

HeldPictureLedger::Share::Share(Share&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

HeldPictureLedger::Share& HeldPictureLedger::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        release();
        ledger_ = std::exchange(other.ledger_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void HeldPictureLedger::Share::release() {
    if (ledger_) ledger_->giveBack(bytes_);
    ledger_ = nullptr;
    bytes_ = 0;
}

bool HeldPictureLedger::hold(Share& share, uint64_t bytes) {
    if (share.ledger_ != this) share.release();
    const uint64_t mine = share.bytes_;
    uint64_t held = held_.load();
    for (;;) {
        // Never below 0: `mine` is counted in `held` until it goes back.
        const uint64_t others = held - mine;
        const uint64_t total = total_.load();
        if (bytes > mine && (others > total || bytes > total - others)) return false;
        if (held_.compare_exchange_weak(held, others + bytes)) break;
    }
    share.ledger_ = bytes > 0 ? this : nullptr;
    share.bytes_ = bytes;
    return true;
}

bool HeldPictureLedger::hasRoomFor(const Share& share, uint64_t bytes) const {
    const uint64_t mine = share.ledger_ == this ? share.bytes_ : 0;
    const uint64_t others = held_.load() - mine;
    const uint64_t total = total_.load();
    return bytes <= mine || (others <= total && bytes <= total - others);
}

void HeldPictureLedger::giveBack(uint64_t bytes) { held_.fetch_sub(bytes); }

}  // namespace decoder
}  // namespace vrl
