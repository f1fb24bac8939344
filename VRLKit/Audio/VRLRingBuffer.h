#pragma once
// Byte FIFO of 16-bit mono PCM between producers and consumers that work in
// different piece sizes (device buffers in, encoder frames out; decoded frames
// in, playout buffers out).
//
// Two styles of access:
//  - locked whole-frame operations (putFrame, getData, clean) that never fail
//    on a full ring: putFrame drops the oldest bytes first;
//  - unlocked raw operations (putData, getFrame, hasFrameOfSize,
//    availableDataSize) for owners that serialise access themselves.
//
// The ring holds at most capacity - 1 bytes, so "empty" (read == write) and
// "full" differ. findPitch/tryFastPlay shorten the backlog by one pitch
// period of the newest audio when playout has to catch up.

#include <cstdint>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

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
    int getSampleRate() const { return sampleRate_; }

    // Locked. Always stores len bytes (null src: silence), dropping the
    // oldest len bytes first when the free space is not larger than len.
    void putFrame(const char* src, int len);
    // Locked. False, taking nothing, when fewer than len bytes are buffered;
    // a null dst discards the bytes.
    bool getData(char* dst, int len);
    // Locked. Empties the ring.
    void clean();

    // Unlocked. Refuses (false) when the free space is not larger than len.
    bool putData(const char* src, int len);
    // Unlocked. Copies len bytes out without checking; call hasFrameOfSize first.
    void getFrame(char* dst, int len);
    bool hasFrameOfSize(int len) const { return availableDataSize() >= len; }
    int availableDataSize() const;
    int capacity() const { return static_cast<int>(storage_.size()); }

    char* get_buffer_head() { return storage_.empty() ? nullptr : storage_.data(); }

    // Bytes to cut from the newest audio: one pitch period of voiced audio,
    // n / 10 for quiet audio, 0 when nothing qualifies. Higher levels (0-6)
    // accept rougher matches.
    int findPitch(int level);
    // Cuts findPitch(level) bytes off the newest end; returns the bytes cut.
    int tryFastPlay(int level);

private:
    int freeSpace() const;
    void copyIn(const char* src, int len);
    void copyOut(char* dst, int len);

    int readPos_ = 0;
    int writePos_ = 0;
    int lastPutLength_ = 0;
    int bytesPer20Ms_ = 0;
    std::vector<char> storage_;
    int sampleRate_ = 0;
    boost::recursive_mutex lock_;
};
