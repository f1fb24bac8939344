/*
 * Forwards the video streams' questions to the audio engine, taking a strong reference for each
 * call so the engine cannot be destroyed midway, and falls back to fixed answers or does nothing
 * once it is gone.
 */
#include "VRLKit/Video/VRLAudioEngineVideoPort.h"

#include "VRLKit/Audio/VRLAudioEngine.h"

VRLAudioEngineVideoPort::VRLAudioEngineVideoPort(std::weak_ptr<VRLAudioEngine> engine) : engine_(std::move(engine)) {}

uint16_t VRLAudioEngineVideoPort::getCurrentRecordingSeqid() {
    const auto engine = engine_.lock();
    // An engine value of -1 comes out as 65535.
    return engine ? static_cast<uint16_t>(engine->getCurrentRecordingSeqid()) : 0;
}

uint16_t VRLAudioEngineVideoPort::getCurrentPlayingSeqidOf(int64_t uid) {
    const auto engine = engine_.lock();
    return engine ? static_cast<uint16_t>(engine->getCurrentPlayingSeqidOf(uid)) : 0;
}

int VRLAudioEngineVideoPort::getAudioFrameMsOf(int64_t uid) {
    const auto engine = engine_.lock();
    return engine ? engine->getAudioFrameMsOf(uid) : kFrameMsWithoutEngine;
}

void VRLAudioEngineVideoPort::setVideoDelayExtra(int extra, int64_t uid) {
    if (const auto engine = engine_.lock()) engine->setVideoDelayExtra(extra, uid);
}
