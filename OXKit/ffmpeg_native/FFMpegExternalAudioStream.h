#pragma once
// The converter behind an application-fed audio stream, over libswresample:
// interleaved signed 16-bit PCM at the application's rate and channel count
// into signed 16-bit PCM at the engine's rate. Volume is not applied here.
// Meant to be set up and used on one thread; use from another one is only
// logged.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "VRLKit/Audio/Device/OXExternalAudioStreamImpl.h"

struct SwrContext;

class FFMpegExternalAudioStream : public OXExternalAudioStreamImpl {
public:
    // Rates and channel counts the converter accepts; anything outside is
    // refused at set-up.
    static constexpr int kMinRate = 8000;
    static constexpr int kMaxRate = 384000;
    static constexpr int kMaxChannels = 8;

    FFMpegExternalAudioStream();
    ~FFMpegExternalAudioStream() override;
    FFMpegExternalAudioStream(const FFMpegExternalAudioStream&) = delete;
    FFMpegExternalAudioStream& operator=(const FFMpegExternalAudioStream&) = delete;

    void make_sure_buffer_size(size_t bytes) override;
    void init_resample(int outRate, int outChannels, int inRate, int inChannels) override;
    // Output bytes, 0 when not set up or closed, -1 on failure. Never writes
    // more than min(outCapacity, the buffer's size).
    int resample(size_t outCapacity, const uint8_t* data, size_t bytes) override;
    bool resample_inited() override { return inited_; }
    void applyVolume() override {}
    bool setVolume(float) override { return true; }
    const uint8_t* getBufferPtr() const override { return buffer_.empty() ? nullptr : buffer_.data(); }
    bool isValid() const override { return valid_; }
    void clean() override;
    void close() override;

    // Closes the context without setting it up again.
    void clean_swr();
    size_t bufferSize() const { return buffer_.size(); }

private:
    SwrContext* swr_ = nullptr;
    int outChannels_ = 0;
    int inChannels_ = 0;
    int outRate_ = 0;
    int inRate_ = 0;
    bool valid_ = true;
    bool inited_ = false;
    int inSampleFormat_;
    int outSampleFormat_;
    std::vector<uint8_t> buffer_;
    uint64_t setupThread_ = 0;
};

// The factory the kit installs into the audio engine; the stream owns the
// result and the stream argument is not kept.
OXExternalAudioStreamImpl* FFMpegExternalAudioStreamImplFactory(OXExternalAudioStream* stream);
