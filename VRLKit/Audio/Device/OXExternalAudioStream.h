#pragma once
// A PCM stream the application plays into a call (music, an effect, a file
// it decodes). Appended blocks are converted to mono at the engine's rate by
// a pluggable implementation and buffered for up to 10 s; the playout mixer
// takes pieces of its playout size.
//
// append runs on the application's thread (one thread per stream: the
// conversion runs outside the lock), getData on the playout thread; the lock
// guards every put and take and the lazy clean.

#include <atomic>
#include <memory>

#include "VRLKit/Audio/Device/OXExternalAudioStreamImpl.h"
#include "VRLKit/Audio/Device/OXExternalAudioStreamProtocol.h"
#include "VRLKit/Audio/Device/VRLRingBuffer.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class OXExternalAudioStream : public OXExternalAudioStreamProtocol {
public:
    // Margin of free output time an appended block must leave.
    static constexpr int kFreeMarginMs = 5;
    // Process-wide stream counter; the first stream is number 1.
    static std::atomic<int32_t> ex_stream_idx;

    OXExternalAudioStream(int outRate, int inRate, int inChannels, OXExternalAudioStreamImplFactory factory);
    ~OXExternalAudioStream() override;
    OXExternalAudioStream(const OXExternalAudioStream&) = delete;
    OXExternalAudioStream& operator=(const OXExternalAudioStream&) = delete;

    bool append(const uint8_t* data, size_t bytes) override;
    void setVolume(float volume) override;
    void clean() override;
    void close() override;
    // The rates and channel count are usable and the implementation is open.
    bool isValid() override;
    int getStreamIndex() const override { return streamIndex_; }
    bool getData(char* dst, size_t bytes) override;
    int64_t getDataValidTime() override { return dataValidTime_.load(); }

    // Deletes the implementation; the stream is invalid afterwards.
    void destroySelf();

    int ringCapacity() const;
    int bufferedBytesForTesting();
    int64_t inBytes();
    int64_t outBytes();

private:
    const int outRate_;
    const int inRate_;
    const int inChannels_;
    mutable vrl::Mutex lock_;
    VRLRingBuffer pcmRing_ VRL_GUARDED_BY(lock_);
    int64_t inBytes_ VRL_GUARDED_BY(lock_) = 0;
    int64_t outBytes_ VRL_GUARDED_BY(lock_) = 0;
    // The application's thread's (see above); only its clean runs under lock_.
    std::unique_ptr<OXExternalAudioStreamImpl> impl_;
    std::atomic<bool> cleanRequested_{false};
    std::atomic<int64_t> dataValidTime_{0};
    const int32_t streamIndex_;
};
