/*
 * Passes the recorder's audio calls straight to the call's audio engine, whose life it shares. No
 * method checks for null, so it must be built over a real engine; RecorderKitPorts makes one only
 * when it has an engine.
 */
#include "OXKit/assembly/RecorderCallAudio.h"

#include <utility>

#include "VRLKit/Audio/VRLAudioEngine.h"

RecorderCallAudio::RecorderCallAudio(std::shared_ptr<VRLAudioEngine> engine) : engine_(std::move(engine)) {}

int RecorderCallAudio::getAudioSampleRate() { return engine_->getAudioSampleRate(); }

bool RecorderCallAudio::getisSpeakerMuted() { return engine_->getisSpeakerMuted(); }

// Observers pass through as raw pointers: this adapter neither owns nor remembers them.
void RecorderCallAudio::addRecordObserver(VRLAudioFlowNotify* observer) { engine_->addRecordObserver(observer); }

void RecorderCallAudio::addPlayingObserver(VRLAudioFlowNotify* observer) { engine_->addPlayingObserver(observer); }

void RecorderCallAudio::delRecordObserver(VRLAudioFlowNotify* observer) { engine_->delRecordObserver(observer); }

void RecorderCallAudio::delPlayingObserver(VRLAudioFlowNotify* observer) { engine_->delPlayingObserver(observer); }
