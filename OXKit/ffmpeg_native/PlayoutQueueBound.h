#pragma once
// Keeps a standing backlog out of SDL's playout queue. Playout is pulled at
// the pace of the wall clock, so whatever the queue gained while the sound
// server did not consume (at its start, or on a busy machine) or while SDL
// played silence for an empty queue stays in front of every later sample:
// the call keeps that delay to its end. The queue's lowest level over a
// window is that standing delay (a single late pass or a short stall raises
// the level only for a moment); above a bound, the excess is left out of the
// next pieces, a one-time skip in place of a lasting delay.
//
// Used by the playback delivery thread alone.

#include <cstddef>
#include <cstdint>

class PlayoutQueueBound {
public:
    static constexpr int64_t kWindowMs = 1000;
    // A healthy queue falls to about one SDL buffer (21 ms) before each
    // piece; a lowest level above this is delay the device path added.
    static constexpr int kStandingAboveMs = 40;
    // What stays after the skip: one pull of margin.
    static constexpr int kKeepMs = 20;

    explicit PlayoutQueueBound(int rate = 0) { reset(rate); }

    // Before a piece of `piece` bytes (mono 16-bit) is queued behind
    // `queued` bytes at `nowMs`: how many bytes of its head to leave out
    // (even, at most `piece`).
    size_t onPiece(size_t queued, size_t piece, int64_t nowMs);
    // A new stream: the queue was emptied or the rate changed.
    void reset(int rate);

    // Bytes left out so far.
    uint64_t skippedBytesForTesting() const { return skipped_; }

private:
    size_t bytesFor(int ms) const;

    int rate_ = 0;
    int64_t windowStartMs_ = -1;
    size_t lowest_ = 0;
    size_t budget_ = 0;
    uint64_t skipped_ = 0;
};
