#pragma once
// One opened camera input: the FFmpeg input and decoder, the scaler when
// the delivered frames differ from the camera's in format or size, and the
// session's figures. release() closes everything and puts every member back
// to its initial value.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVStream;
struct SwsContext;
class FFmpegCameraInput;

struct FFmpegCaptureSession {
    std::string name;
    std::string uniqueId;
    int position = 0;
    int width = 0;
    int height = 0;
    int frameRate = 0;
    int codecId = 0;
    int inputPixelFormat = -1;
    int outputWidth = -1;
    int outputHeight = -1;
    int outputPixelFormat = -1;
    AVFormatContext* formatContext = nullptr;
    AVCodecContext* codecContext = nullptr;
    SwsContext* scaler = nullptr;
    AVFrame* outputFrame = nullptr;
    AVFrame* sourceFrame = nullptr;
    uint8_t* destination = nullptr;
    int frameBufferSize = 0;
    bool dumpFormat = true;
    int videoStreamIndex = -1;
    std::atomic<int> rawPacketSize{0};
    std::atomic<bool> needReset{false};
    uint64_t frameCounter = 0;
    AVStream* videoStream = nullptr;
    // The input layer that opened formatContext, told when it closes.
    std::shared_ptr<FFmpegCameraInput> input;

    FFmpegCaptureSession() = default;
    ~FFmpegCaptureSession() { release(); }
    FFmpegCaptureSession(const FFmpegCaptureSession&) = delete;
    FFmpegCaptureSession& operator=(const FFmpegCaptureSession&) = delete;

    bool isEmpty() const { return !destination && !codecContext && !outputFrame && !formatContext; }
    bool needsConversion() const {
        return (outputPixelFormat != -1 && outputPixelFormat != inputPixelFormat) || width != outputWidth ||
               height != outputHeight;
    }
    void release();
};
