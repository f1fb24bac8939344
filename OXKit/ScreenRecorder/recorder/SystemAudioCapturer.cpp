/*
 * Adapts the ICaptureAudio it owns to the ScreenAudioCapturer interface by passing calls straight
 * through.
 */
#include "OXKit/ScreenRecorder/recorder/SystemAudioCapturer.h"

#include <utility>

#include "OXKit/ScreenRecorder/platform/linux/MacCaptureAudio.h"

// A null argument is replaced by a new MacCaptureAudio, so the other methods can use capture_
// without a null check.
SystemAudioCapturer::SystemAudioCapturer(std::unique_ptr<ICaptureAudio> capture)
    : capture_(capture ? std::move(capture) : std::make_unique<MacCaptureAudio>()) {}

// The capture thread calls back into the source: it ends before the
// callbacks' target can go.
SystemAudioCapturer::~SystemAudioCapturer() { capture_->stop(); }

void SystemAudioCapturer::setDataCallback(std::function<void(const char*, int)> callback) {
    // The wrapper stays installed even for an empty callback, and the test on delivery then drops
    // the data; calling an empty std::function would throw on the capture's side.
    capture_->setOnCapturedCallback([callback = std::move(callback)](char* pcm, int bytes) {
        if (callback) callback(pcm, bytes);
    });
}

void SystemAudioCapturer::setErrorCallback(std::function<void(int)> callback) {
    capture_->setOnErrorCallback(std::move(callback));
}

bool SystemAudioCapturer::start() { return capture_->start(); }

void SystemAudioCapturer::stop() { capture_->stop(); }

void SystemAudioCapturer::setCaptureDefault(bool microphone) { capture_->setCaptureDefault(microphone); }

void SystemAudioCapturer::setCaptureDefaultAll() { capture_->setCaptureDefaultAll(); }

void SystemAudioCapturer::setOutputFormat(int sample_rate, int channels) {
    capture_->setOutputFormat(sample_rate, channels);
}
