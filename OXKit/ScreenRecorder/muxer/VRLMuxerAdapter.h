#pragma once
// What the recorder holds of its file writer: raw images and 10 ms PCM chunks
// go in, a media file comes out. VRLMuxer is the one implementation.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "VRLKit/Video/VRLVideoFrameContext.h"
#include "VRLSdwan/Utils/VideoCodecCategory.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class VRLMuxerAdapter {
public:
    // Results of prepare.
    static constexpr int kInvalidParameters = -2;
    static constexpr int kAudioEncoderFailed = -4;
    static constexpr int kVideoEncoderFailed = -5;

    static std::shared_ptr<VRLMuxerAdapter> init();
    // A writer with these settings, already started. Its start result (see
    // start) is in `start_result` when given.
    static std::shared_ptr<VRLMuxerAdapter> init(const std::string& path, int sample_rate, int sample_format,
                                                 int channels, int audio_frame_size, int audio_bit_rate, int width,
                                                 int height, int pixel_format, unsigned average_bit_rate,
                                                 unsigned max_bit_rate, int frame_rate, int gop_size,
                                                 VideoCodecCategory codec, int* start_result = nullptr);

    virtual int prepare() = 0;
    // 0, or prepare's failure when the encoders could not be made (the writer
    // then runs but writes nothing).
    virtual int start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() = 0;
    virtual bool isReady() = 0;
    virtual void onAudioFrameReady(const shared_const_buffer& pcm, int64_t ms) = 0;
    virtual void onVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image,
                                   std::shared_ptr<VRLVideoFrameContext> context) = 0;
    virtual void setOuputFile(const std::string& path) = 0;
    virtual std::string getOuputFile() = 0;
    virtual void setAudioCodecId(int id) = 0;
    virtual int getAudioCodecId() = 0;
    virtual void setAudioFrequency(int hz) = 0;
    virtual int getAudioFrequency() = 0;
    virtual void setAudioChannelCount(int channels) = 0;
    virtual int getAudioChannelCount() = 0;
    virtual void setAudioFrameSize(int samples) = 0;
    virtual int getAudioFrameSize() = 0;
    virtual void setAudioBitRate(int bps) = 0;
    virtual int getAudioBitRate() = 0;
    virtual void setAudioSampleFormat(int format) = 0;
    virtual int getAudioSampleFormat() = 0;
    virtual void setVideoGopSize(int frames) = 0;
    virtual int getVideoGopSize() = 0;
    virtual void setVideoSize(int width, int height) = 0;
    virtual int getVideoWidth() = 0;
    virtual int getVideoHeight() = 0;
    virtual void setVideoFrameRate(int fps) = 0;
    virtual int getVideoFrameRate() = 0;
    virtual void setVideoPixelFormat(int format) = 0;
    virtual int getVideoPixelFormat() = 0;
    virtual void setVideoCodecCategory(VideoCodecCategory codec) = 0;
    virtual VideoCodecCategory getVideoCodecCategory() = 0;
    virtual void setVideoMaxBitRate(unsigned bps) = 0;
    virtual unsigned getVideoMaxBitRate() = 0;
    virtual void setVideoAverageBitRate(unsigned bps) = 0;
    virtual unsigned getVideoAverageBitRate() = 0;
    // Whether the last stop closed a file that holds the recording whole:
    // it was opened, every write reached the file system and it is still
    // where it was written.
    virtual bool fileFinished() = 0;
    // Called once, on the thread that found it, when the writer can write
    // nothing more: its file cannot be opened, or the file system refused a
    // write for good (full, read-only, an I/O error, the file-size limit).
    // From then on the writer takes no images or audio. An empty function
    // stops the calls; a call under way may still finish.
    virtual void setFailureListener(std::function<void()> listener) = 0;
    // True once the writer failed that way.
    virtual bool failed() = 0;
    virtual ~VRLMuxerAdapter() = default;
};
