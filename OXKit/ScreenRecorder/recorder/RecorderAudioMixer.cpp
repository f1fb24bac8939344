/*
 * Queues PCM from several sources and cuts it into equal chunks for mixing. The add calls append
 * under the lock of their own ring, so the sources do not wait for each other; Pop checks the
 * second ring and then takes a chunk from each ring in turn.
 */
#include "OXKit/ScreenRecorder/recorder/RecorderAudioMixer.h"

#include <vector>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

RecorderAudioMixer::RecorderAudioMixer(int chunk_bytes) : chunk_bytes_(chunk_bytes) {}

void RecorderAudioMixer::addIn(const shared_const_buffer& pcm) { add(in_ring_, pcm); }
void RecorderAudioMixer::addOut(const shared_const_buffer& pcm) { add(out_ring_, pcm); }
void RecorderAudioMixer::addThird(const shared_const_buffer& pcm) { add(third_ring_, pcm); }

void RecorderAudioMixer::add(Ring& ring, const shared_const_buffer& pcm) {
    if (pcm.size() == 0) return;
    vrl::LockGuard lk(ring.mutex);
    if (!ring.ring.putData(pcm.data(), static_cast<int>(pcm.size()))) VRL_LOGE("add ringbuffer error");
}

void RecorderAudioMixer::clear() {
    for (Ring* ring : {&in_ring_, &out_ring_, &third_ring_}) {
        vrl::LockGuard lk(ring->mutex);
        ring->ring.clean();
    }
}

int RecorderAudioMixer::available(Ring& ring) {
    vrl::LockGuard lk(ring.mutex);
    return ring.ring.availableDataSize();
}

bool RecorderAudioMixer::take(Ring& ring, int bytes, std::list<shared_const_buffer>& chunks) {
    std::vector<char> chunk(static_cast<size_t>(bytes));
    {
        vrl::LockGuard lk(ring.mutex);
        if (!ring.ring.getData(chunk.data(), bytes)) return false;
    }
    chunks.emplace_back(chunk.data(), chunk.size());
    return true;
}

bool RecorderAudioMixer::Pop(std::list<shared_const_buffer>& chunks) {
    chunks.clear();
    // More than one chunk must be waiting: with 960-byte chunks, 960 bytes are not enough and 962
    // are.
    if (chunk_bytes_ < 1 || available(out_ring_) <= chunk_bytes_) return false;
    if (available(out_ring_) < chunk_bytes_) {
        VRL_LOGI("no enough buffer");
        return false;
    }
    // A ring without a full chunk adds nothing to the list and does not fail the call.
    for (Ring* ring : {&in_ring_, &out_ring_, &third_ring_}) take(*ring, chunk_bytes_, chunks);
    return true;
}
