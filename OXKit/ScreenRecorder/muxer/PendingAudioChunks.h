#pragma once
// The mixed audio a recording hands its writer before the file is open. The
// file opens only at the first encoded key frame, which on a busy machine
// comes seconds after the recording began; the sound of those seconds
// belongs in the file all the same. Chunks are kept in the order they came,
// up to a limit in bytes: past it the oldest go first, so a file that never
// opens holds no more than that. Not locked: its owner's lock guards it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "VRLSdwan/Utils/shared_buffer.h"

class PendingAudioChunks {
public:
    struct Chunk {
        shared_const_buffer pcm;
        int64_t ms = 0;
    };

    explicit PendingAudioChunks(size_t max_bytes = 0) : max_bytes_(max_bytes) {}

    // Applies to the chunks added from now on.
    void setMaxBytes(size_t max_bytes) { max_bytes_ = max_bytes; }
    size_t maxBytes() const { return max_bytes_; }
    void add(const shared_const_buffer& pcm, int64_t ms);
    // The chunks stamped at or after `start_ms`, in the order they came; none
    // is kept afterwards.
    std::vector<Chunk> takeFrom(int64_t start_ms);
    void clear();
    size_t bytes() const { return bytes_; }
    size_t count() const { return chunks_.size(); }
    // Chunks let go for the limit since the last clear.
    int64_t dropped() const { return dropped_; }

private:
    std::deque<Chunk> chunks_;
    size_t bytes_ = 0;
    size_t max_bytes_;
    int64_t dropped_ = 0;
};
