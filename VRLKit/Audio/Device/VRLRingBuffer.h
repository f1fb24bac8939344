#pragma once
// Byte FIFO of 16-bit mono PCM between producers and consumers that work in
// different piece sizes (device buffers in, encoder frames out; decoded frames
// in, playout buffers out).
//
// Two styles of access:
//  - whole-frame operations (putFrame, getData, clean) that never fail on a
//    full ring: putFrame drops the oldest bytes first;
//  - raw operations (putData, getFrame, hasFrameOfSize, availableDataSize)
//    for owners that check before they take, and so serialise the check and
//    the take themselves.
// Every operation takes the ring's own lock, so the positions are never
// read half-written even by an owner that mixes the two styles.
//
// The ring holds at most capacity - 1 bytes, so "empty" (read == write) and
// "full" differ. findPitch/tryFastPlay shorten the backlog by one pitch
// period of the newest audio when playout has to catch up.

#include <cstdint>
#include <vector>

#include "VRLSdwan/Utils/VRLMutex.h"

class VRLRingBuffer {
public:
    static constexpr int kDefaultCapacity = 0x40000;
    // Capacity used when a size below 1 is asked for.
    static constexpr int kMinimumCapacity = 10;

    VRLRingBuffer();
    explicit VRLRingBuffer(int capacity);
    VRLRingBuffer(const VRLRingBuffer&) = delete;
    VRLRingBuffer& operator=(const VRLRingBuffer&) = delete;

    // Default capacity; resets positions, rate and the last put length.
    void init();
    // Resizes the storage (existing bytes kept, new ones zero) and resets the
    // positions, the last put length, the rate and bytes per 20 ms.
    void initWithBufferSize(int capacity);

    void setSampleRate(int rate);
    int getSampleRate() const;

    // Always stores len bytes (null src: silence), dropping the
    // oldest len bytes first when the free space is not larger than len.
    void putFrame(const char* src, int len);
    // False, taking nothing, when fewer than len bytes are buffered;
    // a null dst discards the bytes.
    bool getData(char* dst, int len);
    // Empties the ring.
    void clean();

    // Refuses (false) when the free space is not larger than len.
    bool putData(const char* src, int len);
    // Copies len bytes out without checking; call hasFrameOfSize first.
    void getFrame(char* dst, int len);
    bool hasFrameOfSize(int len) const { return availableDataSize() >= len; }
    int availableDataSize() const;
    int capacity() const;

    // The storage itself, for a test that looks at the bytes; the owner
    // serialises that look with every other use.
    char* get_buffer_head();

    // Bytes to cut from the newest audio: one pitch period of voiced audio,
    // n / 10 for quiet audio, 0 when nothing qualifies. Higher levels (0-6)
    // accept rougher matches.
    int findPitch(int level);
    // Cuts findPitch(level) bytes off the newest end; returns the bytes cut.
    int tryFastPlay(int level);

private:
    int capacityLocked() const VRL_REQUIRES(lock_) { return static_cast<int>(storage_.size()); }
    int availableLocked() const VRL_REQUIRES(lock_);
    int freeSpace() const VRL_REQUIRES(lock_);
    void copyIn(const char* src, int len) VRL_REQUIRES(lock_);
    void copyOut(char* dst, int len) VRL_REQUIRES(lock_);

    // Recursive: tryFastPlay measures with findPitch while it holds it.
    mutable vrl::RecursiveMutex lock_;
    int readPos_ VRL_GUARDED_BY(lock_) = 0;
    int writePos_ VRL_GUARDED_BY(lock_) = 0;
    int lastPutLength_ VRL_GUARDED_BY(lock_) = 0;
    int bytesPer20Ms_ VRL_GUARDED_BY(lock_) = 0;
    std::vector<char> storage_ VRL_GUARDED_BY(lock_);
    int sampleRate_ VRL_GUARDED_BY(lock_) = 0;
};
