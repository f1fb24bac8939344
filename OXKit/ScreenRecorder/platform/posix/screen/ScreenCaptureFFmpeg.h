#pragma once
// The process's one FFmpeg reader of the X11 screen, shared by its users
// through ScreenCaptureManagerPosix. Reading, decoding and conversion run
// under its mutex, so users grab in turn. A frame decoded moments ago is
// converted again instead of reading the screen once more.

#include <cstdint>
#include <memory>

#include "OXKit/ScreenRecorder/platform/posix/screen/ScreenSourcePosix.h"
#include "VRLSdwan/Utils/VRLMutex.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;

class ScreenCaptureFFmpeg {
public:
    // A decoded frame is reused for a third of the frame interval, at most this long.
    static constexpr int64_t kMaxReuseMs = 50;

    ScreenCaptureFFmpeg() = default;
    virtual ~ScreenCaptureFFmpeg();
    ScreenCaptureFFmpeg(const ScreenCaptureFFmpeg&) = delete;
    ScreenCaptureFFmpeg& operator=(const ScreenCaptureFFmpeg&) = delete;

    bool Create(std::unique_ptr<ScreenSourcePosix>& source);
    bool Grab(std::unique_ptr<ScreenSourcePosix>& source, std::shared_ptr<FFMpegVideoImageBuffer>& out);
    bool Process(std::unique_ptr<ScreenSourcePosix>& source, std::shared_ptr<FFMpegVideoImageBuffer>& out);
    bool IsCreated();
    OXVideoSize GetSize();
    void Destroy();

    int64_t captured();
    int64_t reused();
    static int64_t ReuseWindowMs(int fps);

private:
    AVFormatContext* CreateFormatContext(int fps);
    bool OpenDecoder(AVFormatContext* format, int& stream_index);
    bool ReadFrame() VRL_REQUIRES(mutex_);
    bool ProcessLocked(std::unique_ptr<ScreenSourcePosix>& source, std::shared_ptr<FFMpegVideoImageBuffer>& out)
        VRL_REQUIRES(mutex_);

    vrl::Mutex mutex_;
    bool created_ VRL_GUARDED_BY(mutex_) = false;
    int stream_index_ VRL_GUARDED_BY(mutex_) = -1;
    AVFormatContext* format_ VRL_GUARDED_BY(mutex_) = nullptr;
    AVCodecContext* decoder_ VRL_GUARDED_BY(mutex_) = nullptr;
    AVFrame* frame_ VRL_GUARDED_BY(mutex_) = nullptr;
    bool decoded_ VRL_GUARDED_BY(mutex_) = false;
    int64_t frame_time_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t captured_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t reused_ VRL_GUARDED_BY(mutex_) = 0;
    int64_t error_ VRL_GUARDED_BY(mutex_) = 0;
};
