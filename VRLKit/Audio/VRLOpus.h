#pragma once
// One mono Opus encoder and one mono Opus decoder behind the few settings the
// audio engine varies per frame: the frame duration (5, 10, 20 or 40 ms), a
// quality step 0-10 that fixes the bitrate, and speech or music application.
// Encoder and decoder are made on first use, so a decode-only wrapper never
// makes an encoder; a failed creation is logged and retried on the next call.
//
// Not thread-safe: each session uses its wrapper from one thread.

#include <memory>

struct OpusEncoder;
struct OpusDecoder;

class VRLOpus {
public:
    static constexpr int kDefaultQuality = 3;
    static constexpr int kMaxQuality = 10;
    static constexpr int kDefaultLossPercent = 10;
    static constexpr int kMaxLossPercent = 25;
    static constexpr int kComplexity = 1;

    // Empty when neither the rate (16000, 48000) nor the duration (5, 10, 20,
    // 40 ms) is supported; one unsupported value alone still yields a wrapper
    // that fails where that value is needed.
    static std::shared_ptr<VRLOpus> initWithSampleRate(int rate, int frameMs);

    ~VRLOpus();
    VRLOpus(const VRLOpus&) = delete;
    VRLOpus& operator=(const VRLOpus&) = delete;

    // False (and no change) for durations other than 5, 10, 20, 40 ms.
    bool setFrameMs(int ms);
    int getFrameMs() const { return frameMs_; }
    int getEncFrameSize() const { return encFrameSize_; }
    int getDecFrameSize() const { return decFrameSize_; }

    // Stores q clamped to 0..10 when it differs; returns the stored value.
    int setQuality(int q);
    int getQuality() const { return quality_; }
    void setPacketLossPercent(int p);
    int getPacketLossPercent() const { return lossPercent_; }
    // Speech (VOIP, the default) or music (AUDIO); takes effect when the
    // encoder is made.
    void setVoice(bool voice) { voice_ = voice; }
    bool isVoice() const { return voice_; }
    // The bitrate the quality selects: rate / 8000 * (q * 2400 + 6000).
    int bitrateForQuality(int q) const;

    // Packet length in bytes, Opus's negative error, or 0 when no encoder
    // could be made. `out` holds at least getEncFrameSize() bytes.
    int encode(const short* pcm, char* out, int frameSamples);
    // Decoded samples (concealment for null data or len 0), Opus's error,
    // or 0 when no decoder could be made.
    int decode(const char* data, short* pcm, int len);
    // Rebuilds the frame before `data` from its in-band redundancy.
    int decodeWithFEC(const char* data, short* pcm, int len);

    // The codec states, null until first use (for the codec's own getters).
    OpusEncoder* encoderStateForTesting() const { return encoder_; }
    OpusDecoder* decoderStateForTesting() const { return decoder_; }

private:
    explicit VRLOpus(int rate);
    bool ensureEncoder();
    bool ensureDecoder();
    int decodeInto(const char* data, short* pcm, int len, bool fec);

    bool voice_ = true;
    int decFrameSize_ = 0;
    int encFrameSize_ = 0;
    OpusEncoder* encoder_ = nullptr;
    OpusDecoder* decoder_ = nullptr;
    int quality_ = kDefaultQuality;
    const int channels_ = 1;
    const int sampleRate_;
    int frameMs_ = 0;
    int lossPercent_ = kDefaultLossPercent;
    bool settingsPending_ = true;
};
