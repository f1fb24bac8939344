#pragma once
// Reorders one sender's Opus frames by their 16-bit sequence number and
// releases one per playout request at a depth that follows the network:
// it waits until enough frames are queued, repeats or conceals missing
// frames, asks for FEC recovery when exactly one is missing, speeds up when
// the queue grows (dropping tiny silent frames, or asking the receive session
// to cut pitch periods), grows its target depth when it runs dry and shrinks
// it again on a timer.
//
// What happened to every sequence number goes into a 64 KiB event log that
// is written out as text at destruction. Sequence numbers are compared as
// 16-bit serial differences and index the log as unsigned 16-bit values, so
// negative numbers and the wrap from 32767 to -32768 are ordinary.
//
// Frames arrive on the transport's threads and leave on the playout thread;
// every operation takes the buffer's recursive mutex.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "VRLKit/Audio/VRLBufferFrame.h"
#include "VRLKit/Audio/VRLCallAudioPreferredMode.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLCallQuality;

// VRLJitterBuffer is defined in VRLJitterBuffer.cpp and VRLJitterBufferQuality.cpp.
class VRLJitterBuffer {
public:
    enum State : int32_t { Waiting = 0, Playing = 1, Accelerating = 2 };

    // Event codes of the sequence log.
    enum SeqCode : int8_t {
        kSeqNone = 0,
        kSeqPlayed = 1,
        kSeqFastPlayBase = 2,  // + fast-play level
        kSeqFec = 10,
        kSeqFecLate = 11,
        kSeqConcealed = 20,
        kSeqConcealedLate = 21,
        kSeqRepeated = 30,
        kSeqRepeatedLate = 31,
        kSeqDropped = 40,
        kSeqEmptyRepeat = 50,
        kSeqEmptyNothing = 60,
        kSeqLongWaits = 99,
        kSeqWaitBase = 100,
        kSeqWaitMax = 127,
        kSeqLateMin = -127,
    };

    static constexpr int kInitialBufferLength = 6;
    static constexpr int kMaxQueuedFrames = 200;
    static constexpr int kOverflowCut = 20;
    static constexpr int kMaxVideoExtra = 20;
    static constexpr int kNoRun = 10000;
    // Frames queued this many frame durations before the newest one came in
    // an earlier burst than it (the sender's frames travel in groups).
    static constexpr int kBurstSpanFrames = 2;

    VRLJitterBuffer();
    virtual ~VRLJitterBuffer();
    VRLJitterBuffer(const VRLJitterBuffer&) = delete;
    VRLJitterBuffer& operator=(const VRLJitterBuffer&) = delete;

    void setUid(long long uid);
    void setCallQuality(std::shared_ptr<VRLCallQuality> quality);

    void putFrame(std::shared_ptr<VRLBufferFrame> frame);
    // The frame to play now, or empty (conceal).
    std::shared_ptr<VRLBufferFrame> getFrame();

    bool isWaiting() const;
    bool isAccelerating() const;
    int getState() const;
    void setAudioPreferredMode(VRLCallAudioPreferredMode mode);
    void setExtraForVideoDelay(int extra);

    // Smoothed lost sequence numbers per 100; read without the lock.
    int getLossRate() const { return lossRate_.load(); }
    // Audio (ms) handed out in front of the queued frames because the queue
    // was empty (the last frame again, or nothing to conceal) or the buffer
    // was waiting again after it had played, less what acceleration skipped
    // of it: how far the buffer's own repeats and waits have put the playout
    // behind the sender since the start. Never below zero: a skip also takes
    // back delay that built up elsewhere (a playout device that asks late, a
    // burst from the network), which this figure never counted. Read
    // without the lock.
    int getAddedDelayMs() const { return addedDelayMs_.load(); }

    // ---- inspection, for the receive session's logs and for tests ----
    int bufferLength() const;
    int queuedFramesForTesting() const;
    int16_t lastSeq() const;
    int videoExtra() const;
    int8_t seqCode(int16_t seqid) const;
    // The event log as text, as the destructor writes it (marks long waits).
    std::string eventLogTextForTesting();

private:
    void timerTick() VRL_REQUIRES(lock_);
    void dropFramesBeforeTheNewestBurst(const VRLBufferFrame& newest) VRL_REQUIRES(lock_);
    void runTimerIfDue() VRL_REQUIRES(lock_);
    void accelerate(VRLBufferFrame& h, int queued) VRL_REQUIRES(lock_);
    std::shared_ptr<VRLBufferFrame> repeatLast(int8_t repeatCode, int8_t nothingCode) VRL_REQUIRES(lock_);
    void takeBackAddedDelay(int ms) VRL_REQUIRES(lock_);
    int8_t& code(int v) VRL_REQUIRES(lock_) { return seqLog_[static_cast<uint16_t>(v)]; }
    // Marks the long waits and builds the text; returns (first, text).
    std::string buildLogText(int& first) VRL_REQUIRES(lock_);

    // The three reports to call quality.
    void reportJitterLength(int frames) VRL_REQUIRES(lock_);
    void reportLossRate(int lostPer100) VRL_REQUIRES(lock_);
    void reportSequenceLog(const std::string& text) VRL_REQUIRES(lock_);

    mutable vrl::RecursiveMutex lock_;
    long long uid_ VRL_GUARDED_BY(lock_) = 0;
    std::atomic<int32_t> lossRate_{0};
    std::atomic<int32_t> addedDelayMs_{0};
    std::shared_ptr<VRLCallQuality> callQuality_ VRL_GUARDED_BY(lock_);
    std::deque<std::shared_ptr<VRLBufferFrame>> queue_ VRL_GUARDED_BY(lock_);
    int32_t state_ VRL_GUARDED_BY(lock_) = Waiting;
    int16_t bufferLength_ VRL_GUARDED_BY(lock_) = kInitialBufferLength;
    int16_t lastSeq_ VRL_GUARDED_BY(lock_) = 0;
    // lastSeq_ holds a real sequence number. Sequence 0 is an ordinary number
    // once the counter wraps, so "none yet" is not told by the value 0.
    bool hasLastSeq_ VRL_GUARDED_BY(lock_) = false;
    std::shared_ptr<VRLBufferFrame> lastFrame_ VRL_GUARDED_BY(lock_);
    int16_t minRun_ VRL_GUARDED_BY(lock_) = kNoRun;
    int16_t emptyCount_ VRL_GUARDED_BY(lock_) = 0;
    int16_t increaseCount_ VRL_GUARDED_BY(lock_) = 0;
    int32_t getCount_ VRL_GUARDED_BY(lock_) = 0;
    int32_t waitCount_ VRL_GUARDED_BY(lock_) = 0;
    int8_t seqLog_[65536] VRL_GUARDED_BY(lock_);
    int32_t maxLength_ VRL_GUARDED_BY(lock_) = 30;
    int32_t minLength_ VRL_GUARDED_BY(lock_) = 2;
    int32_t videoExtra_ VRL_GUARDED_BY(lock_) = 0;
    int32_t emptyThreshold_ VRL_GUARDED_BY(lock_) = 3;
    int32_t timerPeriod_ VRL_GUARDED_BY(lock_) = 5;
    int64_t lastTimerTime_ VRL_GUARDED_BY(lock_) = 0;
};
