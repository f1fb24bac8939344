#pragma once
// Collects up to three PCM sources of a recording (or a live push) in three
// rings and hands out one equal chunk of each source that has one per mixing
// step; the base class sums them. The second ring sets the pace: its owner
// feeds it the microphone stream, silence-padded, which is the audio clock.

#include <list>

#include "VRLKit/Audio/Device/VRLRingBuffer.h"
#include "VRLKit/Audio/VRLAudioMixer.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class RecorderAudioMixer : public VRLAudioMixer {
public:
    // 100 s of 48 kHz 16-bit mono per ring.
    static constexpr int kRingBytes = 9600000;

    explicit RecorderAudioMixer(int chunk_bytes);

    // Append the whole buffer to the first, second or third ring, or nothing
    // ("add ringbuffer error") when it does not fit.
    void addIn(const shared_const_buffer& pcm);
    void addOut(const shared_const_buffer& pcm);
    void addThird(const shared_const_buffer& pcm);
    void clear();
    // One chunk of the second ring and of each other ring that holds one;
    // false (the list empty) while the second ring holds one chunk or less.
    bool Pop(std::list<shared_const_buffer>& chunks);
    int chunkBytes() const { return chunk_bytes_; }

private:
    struct Ring {
        explicit Ring(int bytes) : ring(bytes) {}
        // Every access takes it: a source's thread writes while the mixing
        // thread reads.
        vrl::Mutex mutex;
        VRLRingBuffer ring VRL_GUARDED_BY(mutex);
    };
    void add(Ring& ring, const shared_const_buffer& pcm);
    static int available(Ring& ring);
    static bool take(Ring& ring, int bytes, std::list<shared_const_buffer>& chunks);

    Ring in_ring_{kRingBytes};
    Ring out_ring_{kRingBytes};
    Ring third_ring_{kRingBytes};
    const int chunk_bytes_;
};
