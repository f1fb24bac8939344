/*
 * Feeds a device test's playout from one raw file and writes its captured audio to another, with
 * controls and audio callbacks sharing state under mutex_. An open call prepares a file, and
 * playback() or record() then arms it, so the open must have succeeded first. The stop calls only
 * set a flag: the next audio callback acts on it and closes the file. Playback also ends when the
 * file runs out, and either ending is reported to the finished delegate if one is set.
 */
#include "VRLKit/DeviceUtil/VRLLocalPcmAudioGraphDelegate.h"

#include <cstring>
#include <limits>

VRLLocalPcmAudioGraphDelegate::~VRLLocalPcmAudioGraphDelegate() {
    vrl::LockGuard lock(mutex_);
    if (recordFile.is_open()) recordFile.close();
    if (playbackFile.is_open()) playbackFile.close();
}

// Muting capture silences the level meter only; captured samples still go to the record file.
void VRLLocalPcmAudioGraphDelegate::setMute(bool m) {
    vrl::LockGuard lock(mutex_);
    mute = m;
}
void VRLLocalPcmAudioGraphDelegate::setSpeakerMute(bool m) {
    vrl::LockGuard lock(mutex_);
    speakerMute = m;
}
bool VRLLocalPcmAudioGraphDelegate::getisMuted() {
    vrl::LockGuard lock(mutex_);
    return mute;
}
bool VRLLocalPcmAudioGraphDelegate::getisSpeakerMuted() {
    vrl::LockGuard lock(mutex_);
    return speakerMute;
}

bool VRLLocalPcmAudioGraphDelegate::openPlayback(const std::string& path) {
    vrl::LockGuard lock(mutex_);
    playbackPath = path;
    if (playbackFile.is_open()) playbackFile.close();
    // Replacing a file during playback drops that run without notifying the finished delegate,
    // which only the playout callback does.
    playing = false;
    stopRequested = false;
    playbackFile.clear();
    playbackFile.open(path, std::ios::in | std::ios::binary);
    return playbackFile.is_open();
}

bool VRLLocalPcmAudioGraphDelegate::openRecord(const std::string& path) {
    vrl::LockGuard lock(mutex_);
    recordPath = path;
    if (recordFile.is_open()) recordFile.close();
    recordStopped = true;
    recordFile.clear();
    recordFile.open(path, std::ios::out | std::ios::binary | std::ios::trunc);
    return recordFile.is_open();
}

void VRLLocalPcmAudioGraphDelegate::setPlaybackCallback(std::shared_ptr<VRLAudioDeviceVolumeDelegate> level,
                                                        std::shared_ptr<VRLTestSpeakerDelegate> finished) {
    vrl::LockGuard lock(mutex_);
    playbackLevel = std::move(level);
    playbackEnd = std::move(finished);
}

void VRLLocalPcmAudioGraphDelegate::setCaptureCallback(std::shared_ptr<VRLAudioDeviceVolumeDelegate> level) {
    vrl::LockGuard lock(mutex_);
    captureLevel = std::move(level);
}

void VRLLocalPcmAudioGraphDelegate::clearCallbacks() {
    vrl::LockGuard lock(mutex_);
    playbackLevel.reset();
    playbackEnd.reset();
    captureLevel.reset();
}

void VRLLocalPcmAudioGraphDelegate::playback() {
    vrl::LockGuard lock(mutex_);
    if (playbackFile.is_open()) playing = true;
}

void VRLLocalPcmAudioGraphDelegate::stopPlayback() {
    vrl::LockGuard lock(mutex_);
    // A request made while nothing plays is ignored, so it cannot cut short a later playback.
    if (playing) stopRequested = true;
}

void VRLLocalPcmAudioGraphDelegate::record() {
    vrl::LockGuard lock(mutex_);
    if (recordFile.is_open()) recordStopped = false;
}

void VRLLocalPcmAudioGraphDelegate::stopRecord() {
    vrl::LockGuard lock(mutex_);
    recordStopped = true;
}

void VRLLocalPcmAudioGraphDelegate::onNewAudioRecordingData(OXAudioBuffer& buffer) {
    vrl::LockGuard lock(mutex_);
    // The count is capped at the largest int because the level delegate takes an int length.
    const auto bytes = static_cast<std::streamsize>(
        std::min<uint64_t>(buffer.bytes, static_cast<uint64_t>(std::numeric_limits<int>::max())));
    if (!mute && captureLevel && buffer.data != nullptr) {
        captureLevel->setAudioFrameVolume(static_cast<char*>(buffer.data), static_cast<int>(bytes));
    }
    if (!recordFile.is_open()) return;
    if (recordStopped) {
        // Reached by the first buffer after stopRecord(). Once the file is closed, record() has no
        // effect until openRecord() succeeds again.
        recordFile.close();
        return;
    }
    if (buffer.data == nullptr) return;
    recordFile.write(static_cast<const char*>(buffer.data), bytes);
    recordFile.flush();
}

uint64_t VRLLocalPcmAudioGraphDelegate::onRequestAudioPlaybackData(OXAudioBuffer& buffer, OXAudioBuffer*) {
    std::shared_ptr<VRLTestSpeakerDelegate> finished;
    uint64_t result = 0;
    {
        vrl::LockGuard lock(mutex_);
        if (!playing) return 0;
        const auto want = static_cast<std::streamsize>(
            std::min<uint64_t>(buffer.bytes, static_cast<uint64_t>(std::numeric_limits<int>::max())));
        if (playbackFile.is_open() && buffer.data != nullptr) {
            if (speakerMute) {
                // Silence is supplied without reading, so the file position stands still and
                // playback continues from there after unmuting.
                std::memset(buffer.data, 0, static_cast<size_t>(want));
                result = static_cast<uint64_t>(want);
            } else {
                // With 960-byte requests, a 2000-byte file plays two whole buffers; the third read
                // gets 80 bytes, sets eof and ends the playback.
                playbackFile.read(static_cast<char*>(buffer.data), want);
                // A short read is the end: its partial buffer is not played.
                if (playbackFile.gcount() == want && !playbackFile.eof()) {
                    if (playbackLevel) {
                        playbackLevel->setAudioFrameVolume(static_cast<char*>(buffer.data), static_cast<int>(want));
                    }
                    result = static_cast<uint64_t>(want);
                }
            }
        }
        // A requested stop still lets this filled buffer go out, then ends the run. A zero result
        // ends it too: a short read, a null buffer or a request for zero bytes.
        if (result != 0 && !stopRequested) return result;
        playing = false;
        stopRequested = false;
        if (playbackFile.is_open()) playbackFile.close();
        // The copied shared pointer keeps the delegate alive for the call below, even if
        // clearCallbacks() runs once the lock is released.
        finished = playbackEnd;
    }
    // Outside the lock: the application may call back into the test.
    if (finished) finished->onTestSpeakerFinished();
    return result;
}
