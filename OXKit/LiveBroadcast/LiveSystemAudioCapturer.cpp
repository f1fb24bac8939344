/*
 * Adapts an ICaptureAudio, which it owns and which must not be null because calls go to it
 * unchecked, to the capturer that ScreenAudioCapture wraps.
 */
#include "OXKit/LiveBroadcast/LiveSystemAudioCapturer.h"

#include "OXKit/ScreenRecorder/platform/linux/MacCaptureAudio.h"

LiveSystemAudioCapturer::LiveSystemAudioCapturer(std::unique_ptr<ICaptureAudio> capture)
    : capture_(std::move(capture)) {}

// The capture's thread calls back into the source: it ends first.
LiveSystemAudioCapturer::~LiveSystemAudioCapturer() { capture_->stop(); }

void LiveSystemAudioCapturer::setDataCallback(std::function<void(const char*, int)> callback) {
    // The capture passes a writable buffer and the listener takes const data, so a lambda sits
    // between; an empty callback drops the data instead of throwing.
    capture_->setOnCapturedCallback([callback = std::move(callback)](char* data, int bytes) {
        if (callback) callback(data, bytes);
    });
}

void LiveSystemAudioCapturer::setErrorCallback(std::function<void(int)> callback) {
    capture_->setOnErrorCallback(std::move(callback));
}

std::shared_ptr<ScreenAudioCapture> LiveSystemAudioCapturer::makeSource() {
    return std::make_shared<ScreenAudioCapture>(
        std::make_unique<LiveSystemAudioCapturer>(std::make_unique<MacCaptureAudio>()));
}
