/*
 * Holds a local PCM graph and forwards test commands to it under one lock. setCallManager has to
 * come first, since it creates the graph; without one, commands do nothing and the mute queries
 * answer false. The mute setters also put the graph on the audio device. After quit, another
 * setCallManager starts over with a new graph.
 */
#include "VRLKit/DeviceUtil/OXDeviceTesting.h"

void OXDeviceTesting::setCallManager(std::shared_ptr<VRLDeviceCallManager> callManager) {
    vrl::LockGuard lock(mutex_);
    // Held weakly, so a test does not keep the call manager alive. A second call swaps the manager
    // but keeps the existing graph.
    callManager_ = callManager;
    if (!graph_) graph_ = std::make_shared<VRLLocalPcmAudioGraphDelegate>();
}

std::shared_ptr<VRLLocalPcmAudioGraphDelegate> OXDeviceTesting::graph() {
    vrl::LockGuard lock(mutex_);
    return graph_;
}

bool OXDeviceTesting::installLocked() {
    const auto cm = callManager_.lock();
    if (!cm || !graph_) return false;
    // Looked up anew on each call, because the manager, its engine or the device may be missing at
    // one call and there at the next.
    const auto engine = cm->deviceAudioEngine();
    const auto device = engine ? engine->getAudioDevice() : nullptr;
    if (!device) return false;
    device->setDelegate(graph_);
    return true;
}

void OXDeviceTesting::setMute(bool mute) {
    vrl::LockGuard lock(mutex_);
    // When the graph cannot be installed, the request is dropped and the graph keeps its former
    // mute state.
    if (installLocked()) graph_->setMute(mute);
}

void OXDeviceTesting::setSpeakerMute(bool mute) {
    vrl::LockGuard lock(mutex_);
    if (installLocked()) graph_->setSpeakerMute(mute);
}

bool OXDeviceTesting::getisMuted() {
    vrl::LockGuard lock(mutex_);
    return graph_ && graph_->getisMuted();
}

bool OXDeviceTesting::getisSpeakerMuted() {
    vrl::LockGuard lock(mutex_);
    return graph_ && graph_->getisSpeakerMuted();
}

void OXDeviceTesting::setPlaybackFile(const std::string& path) {
    vrl::LockGuard lock(mutex_);
    if (graph_) graph_->openPlayback(path);
}

void OXDeviceTesting::setRecordFile(const std::string& path) {
    vrl::LockGuard lock(mutex_);
    if (graph_) graph_->openRecord(path);
}

void OXDeviceTesting::setPlaybackCallback(std::shared_ptr<VRLAudioDeviceVolumeDelegate> level,
                                          std::shared_ptr<VRLTestSpeakerDelegate> finished) {
    vrl::LockGuard lock(mutex_);
    if (graph_) graph_->setPlaybackCallback(std::move(level), std::move(finished));
}

void OXDeviceTesting::setCaptureCallback(std::shared_ptr<VRLAudioDeviceVolumeDelegate> level) {
    vrl::LockGuard lock(mutex_);
    if (graph_) graph_->setCaptureCallback(std::move(level));
}

void OXDeviceTesting::playback() {
    vrl::LockGuard lock(mutex_);
    if (graph_) graph_->playback();
}

void OXDeviceTesting::stopPlayback() {
    vrl::LockGuard lock(mutex_);
    if (graph_) graph_->stopPlayback();
}

void OXDeviceTesting::record() {
    vrl::LockGuard lock(mutex_);
    if (graph_) graph_->record();
}

void OXDeviceTesting::stopRecord() {
    vrl::LockGuard lock(mutex_);
    if (graph_) graph_->stopRecord();
}

void OXDeviceTesting::quit() {
    vrl::LockGuard lock(mutex_);
    if (!graph_) return;
    // Cleared before the reset because a caller of graph() may still hold the graph, which would
    // otherwise keep its callbacks.
    graph_->clearCallbacks();
    graph_.reset();
}
