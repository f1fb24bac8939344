#include "OXKit/ScreenRecorder/muxer/PendingAudioChunks.h"

void PendingAudioChunks::add(const shared_const_buffer& pcm, int64_t ms) {
    if (pcm.empty()) return;
    // A chunk larger than the whole limit would only push the others out and
    // then leave itself.
    if (pcm.size() > max_bytes_) {
        ++dropped_;
        return;
    }
    while (!chunks_.empty() && bytes_ + pcm.size() > max_bytes_) {
        bytes_ -= chunks_.front().pcm.size();
        chunks_.pop_front();
        ++dropped_;
    }
    chunks_.push_back(Chunk{pcm, ms});
    bytes_ += pcm.size();
}

std::vector<PendingAudioChunks::Chunk> PendingAudioChunks::takeFrom(int64_t start_ms) {
    std::vector<Chunk> taken;
    for (Chunk& chunk : chunks_)
        if (chunk.ms >= start_ms) taken.push_back(std::move(chunk));
    chunks_.clear();
    bytes_ = 0;
    return taken;
}

void PendingAudioChunks::clear() {
    chunks_.clear();
    bytes_ = 0;
    dropped_ = 0;
}
