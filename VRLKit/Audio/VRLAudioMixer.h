#pragma once
// Fills one playout buffer with the clamped sum of the 16-bit PCM buffers its
// delegate hands out. It chooses nothing itself; derived mixers (the
// recorder's) reuse the sum with their own delegates.
//
// The mixer keeps its delegate alive; an owner that is also the delegate
// ends the cycle by releasing the mixer when it stops.

#include <memory>

#include "VRLKit/Audio/VRLAudioMixerDelegate.h"

class VRLAudioMixer {
public:
    explicit VRLAudioMixer(std::shared_ptr<VRLAudioMixerDelegate> delegate = nullptr)
        : delegate_(std::move(delegate)) {}
    virtual ~VRLAudioMixer() = default;

    void setDelegate(std::shared_ptr<VRLAudioMixerDelegate> delegate) { delegate_ = std::move(delegate); }
    const std::shared_ptr<VRLAudioMixerDelegate>& delegate() const { return delegate_; }

    // Writes bytes / 2 mixed samples (silence without buffers), clamped to
    // +-32767; an odd last byte is left untouched. Always true.
    bool requestData(char* data, int bytes);

private:
    std::shared_ptr<VRLAudioMixerDelegate> delegate_;
};
