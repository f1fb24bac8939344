#pragma once
// Lowers every sample by a quarter while its mode is -1; inert otherwise
// (the default).

#include "VRLKit/Audio/VRLAudioFilterProtocol.h"

class VRLAudioFilterSimpleGain : public VRLAudioFilterProtocol {
public:
    static constexpr int kModeQuarterDown = -1;

    explicit VRLAudioFilterSimpleGain(int sampleRate) : VRLAudioFilterProtocol(sampleRate, true) {}

    int filterType() override { return kSimpleGain; }
    void filterAudio(char* data, int bytes) override;
    void filterAudio(char* data, int bytes, bool flag) override {}

    void setMode(int mode) { mode_ = mode; }
    int mode() const { return mode_; }

private:
    int mode_ = 0;
};
