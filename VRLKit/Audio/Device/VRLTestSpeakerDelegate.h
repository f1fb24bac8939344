#pragma once
// Told when the playback of a speaker test ends (on the audio device's
// playout thread).

class VRLTestSpeakerDelegate {
public:
    virtual ~VRLTestSpeakerDelegate() = default;
    virtual void onTestSpeakerFinished() = 0;
};
