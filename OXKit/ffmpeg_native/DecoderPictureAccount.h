#pragma once
// What one decoder holds for its pictures, counted in the process's
// HeldPictureLedger and against the decoder's own bound. Two amounts count:
//   - reserved: the pictures its parameter sets announce, taken when a
//     context is made for them, so that a stream that cannot fit is refused
//     before FFmpeg allocates anything;
//   - charged: the memory really allocated for its pictures (FFmpeg's
//     picture buffers, pooled or in use, the codec's tables for each, the
//     decoder's output images), charged as it is allocated and given back
//     when it is freed, on whichever thread frees it.
// The ledger holds the larger of the two: a stream that keeps what it
// announces is counted once, one that keeps more is counted for all of it.
//
// Shared by the decoder and by every buffer charged to it, so that memory
// freed after the decoder ended (an image an application still shows, a
// picture FFmpeg gives back late) is given back to the ledger then, once.

#include <cstdint>

#include "OXKit/ffmpeg_native/HeldPictureLedger.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace vrl {
namespace decoder {

class DecoderPictureAccount {
public:
    // `bound`: the most the decoder may have charged at once.
    DecoderPictureAccount(HeldPictureLedger& ledger, uint64_t bound) : ledger_(ledger), bound_(bound) {}
    DecoderPictureAccount(const DecoderPictureAccount&) = delete;
    DecoderPictureAccount& operator=(const DecoderPictureAccount&) = delete;

    // Reserves `bytes` in place of what is reserved now, when the ledger has
    // room for the larger of them and what is charged (a reservation that
    // shrinks always has); false, with nothing changed, otherwise.
    bool reserve(uint64_t bytes) VRL_EXCLUDES(mutex_);
    uint64_t reserved() const VRL_EXCLUDES(mutex_);
    // Gives the reservation back; what is charged stays until freed.
    void release() VRL_EXCLUDES(mutex_) { reserve(0); }
    // Whether the decoder could hold `bytes` now: within its bound, and room
    // in the ledger beside the others.
    bool hasRoomFor(uint64_t bytes) const VRL_EXCLUDES(mutex_);

    // Charges `bytes` just allocated; false when the decoder would then hold
    // more than its bound or the ledger has no room: the allocation is to
    // fail, and the refusal is kept for takeRefusal.
    bool charge(uint64_t bytes) VRL_EXCLUDES(mutex_);
    // Gives back bytes charged before, once they are freed.
    void giveBack(uint64_t bytes) VRL_EXCLUDES(mutex_);
    uint64_t charged() const VRL_EXCLUDES(mutex_);

    // What the decoder would have held when a charge was last refused, and
    // forgets the refusal; 0 when none was since the last call.
    uint64_t takeRefusal() VRL_EXCLUDES(mutex_);
    uint64_t bound() const { return bound_; }

    // The decoder's place in the ledger's line of streams refused room (see
    // HeldPictureLedger::wait): it waits for room to hold `bytes` in all.
    // False when it has no place (the line is full, or nothing is lacking).
    bool wait(uint64_t bytes) VRL_EXCLUDES(mutex_);
    // Leaves the line; room claimed for the decoder is free at once. The
    // account may outlive its decoder (buffers still charged to it), so the
    // decoder leaves explicitly when it ends.
    void stopWaiting() VRL_EXCLUDES(mutex_);
    bool waits() const VRL_EXCLUDES(mutex_);

private:
    // Makes the ledger hold the larger of `reserved` and `charged`.
    bool holdLocked(uint64_t reserved, uint64_t charged) VRL_REQUIRES(mutex_);

    HeldPictureLedger& ledger_;
    const uint64_t bound_;
    mutable vrl::Mutex mutex_;
    HeldPictureLedger::Share share_ VRL_GUARDED_BY(mutex_);
    uint64_t reserved_ VRL_GUARDED_BY(mutex_) = 0;
    uint64_t charged_ VRL_GUARDED_BY(mutex_) = 0;
    uint64_t refused_ VRL_GUARDED_BY(mutex_) = 0;
};

}  // namespace decoder
}  // namespace vrl
