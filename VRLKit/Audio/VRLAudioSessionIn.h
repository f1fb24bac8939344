#pragma once
// The receiving side of one remote sender's audio: frames go through the
// jitter buffer and are decoded (with in-band FEC and loss concealment) into
// a ring buffer that the playout thread drains in device-sized pieces. The
// session decides whether its sender is mixed and reports stalls, valid
// frames, levels and durations to call quality.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "VRLKit/Audio/Device/VRLRingBuffer.h"
#include "VRLKit/Audio/OXAudioCodecMetrix.h"
#include "VRLKit/Audio/VRLAudioFrameContext.h"
#include "VRLKit/Audio/VRLAudioSessionInDelegate.h"
#include "VRLKit/Audio/VRLCallAudioPreferredMode.h"
#include "VRLKit/Audio/VRLJitterBuffer.h"
#include "VRLKit/CallQuality/VRLCallQualityRecords.h"
#include "VRLKit/Audio/VRLOpus.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class VRLCallQuality;

class VRLAudioSessionIn {
public:
    // The level step samples every 20th sample; shorter requests carry no
    // level rather than dividing by zero.
    static constexpr int kMinLevelBytes = 40;

    static std::shared_ptr<VRLAudioSessionIn> initWithFrom(int sampleRate, int frameMs, long long uid,
                                                           std::shared_ptr<VRLCallQuality> quality);
    explicit VRLAudioSessionIn(int sampleRate);
    ~VRLAudioSessionIn();
    VRLAudioSessionIn(const VRLAudioSessionIn&) = delete;
    VRLAudioSessionIn& operator=(const VRLAudioSessionIn&) = delete;

    void setFrom(long long from);
    long long getFrom() const { return uid; }
    void processReceiveAudioData(shared_const_buffer& payload, std::shared_ptr<VRLAudioFrameContext>& context,
                                 short seqid, long long from);
    shared_const_buffer requestDataOfSize(int bytes, int threshold);

    int getJitterBufferLostRate() const;
    // How far the jitter buffer's empty-queue repeats have moved the
    // playout behind the sender, in ms (see VRLJitterBuffer).
    int getJitterBufferAddedDelayMs() const { return jitterBuffer->getAddedDelayMs(); }
    int getAudioFrameMs() const;
    void setAudioPreferredMode(VRLCallAudioPreferredMode mode);
    void setVideoDelayExtra(int extra);
    short getCurrentSeqid() const { return currentSeqid; }

    int32_t getRecvLevel() const { return recvLevel; }
    int32_t getLevelForTesting() const { return level; }
    bool getIsPlaying() const { return isPlaying; }
    int32_t getStallMsForTesting() const { return stallMs; }
    int32_t getReceivedMsForTesting() const { return receivedMs; }
    VRLJitterBuffer& jitter() { return *jitterBuffer; }
    // How many playout blocks of a VRLAudioCatonFrameType were reported to
    // the call-quality collector (none without one).
    int catonReportsForTesting(int type) const;
    const OXAudioCodecMetrix& bitrateMetrixForTesting() const { return *codecMetrix; }

    std::shared_ptr<VRLAudioSessionInDelegate> delegate;
    bool mixEnabled = true;
    bool isRobot = false;
    // Engine-side flags: accepted by the accept list, repeat factor.
    bool accepted = true;
    std::atomic<int> repeatFactor{0};

private:
    static constexpr int kCatonTypes = VRLAudioCatonFrameSilenceWaiting + 1;

    void reportCaton(int ms, VRLAudioCatonFrameType type);
    void putSilenceFrame(bool buffering, int64_t now);
    void decodeFrame(const VRLBufferFrame& frame);
    int frameDurationMs(int samples) const;

    int16_t currentSeqid = 0;
    // Written on the receive or playout thread, read on the other.
    std::atomic<int32_t> recvLevel{100};
    std::atomic<bool> isPlaying{true};
    std::shared_ptr<VRLCallQuality> callQuality;
    std::shared_ptr<VRLRingBuffer> ringBuffer;
    std::shared_ptr<VRLOpus> opus;
    std::shared_ptr<VRLJitterBuffer> jitterBuffer;
    long long uid = 0;
    int32_t level = 0;
    int32_t lastReportedLevel = 0;
    int32_t levelCount = 0;
    int32_t lastK = 1;
    int32_t receivedMs = 0;
    int32_t requestedMs = 0;
    int32_t stallMs = 0;
    int32_t sampleRate;
    std::array<std::atomic<int>, kCatonTypes> catonReports_{};
    // Bitrate of the PCM handed out while the sender was audible.
    std::shared_ptr<OXAudioCodecMetrix> codecMetrix;
};
