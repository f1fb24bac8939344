#pragma once
// The live stream writer's interface: one output (an RTMP address written as
// FLV, or a local file) with an AAC stream it encodes from PCM and an H.264
// stream of frames encoded elsewhere, or of raw images it encodes itself.
// Codec numbers are FFmpeg's (86018 AAC, 27 H.264); times given to the
// writes are milliseconds.
//
// Threads: set-up calls before Start; WriteRawAudio/WriteAudio from one
// audio thread, WriteVideo/WriteRawVideo from one video thread, Start/Stop
// from the push thread. The URL may be replaced from any thread.

#include <cstdint>
#include <string>

#include "OXKit/LiveBroadcast/LiveFormats.h"

class Muxer {
public:
    virtual ~Muxer() = default;

    virtual bool IsStarted() = 0;
    // A copy: the address may be replaced by another thread meanwhile.
    virtual std::string GetUrl() = 0;
    // False for a null or empty text (the previous address stays).
    virtual bool SetUrl(const char* url) = 0;
    virtual const AudioFormat& GetAudioFormat() = 0;
    virtual bool SetAudioFormat(const AudioFormat& format) = 0;
    virtual const VideoFormat& GetVideoFormat() = 0;
    virtual bool SetVideoFormat(const VideoFormat& format) = 0;
    virtual int GetAudioCodecId() = 0;
    virtual bool SetAudioCodecId(int id) = 0;
    virtual int GetVideoCodecId() = 0;
    virtual bool SetVideoCodecId(int id) = 0;
    virtual int GetAudioBitrate() = 0;
    virtual bool SetAudioBitrate(int bps) = 0;
    virtual int GetVideoBitrate() = 0;
    virtual bool SetvideoBitrate(int bps) = 0;
    // Opens the output and marks the writer started; false when it is
    // started already, the address is refused, or the server does not answer
    // within the connect time-out.
    virtual bool Start() = 0;
    // Closes the output (the started flag is left to the owner).
    virtual void Stop() = 0;
    // One encoder frame of PCM (frame samples x bytes per sample frame).
    virtual bool WriteRawAudio(const uint8_t* pcm, int bytes, int64_t ms) = 0;
    // One raw image of the video format, encoded here with the writer's own
    // encoder; a null image flushes it.
    virtual bool WriteRawVideo(const uint8_t* image, int bytes, int64_t ms) = 0;
    virtual bool WriteAudio(const uint8_t* data, int bytes, int64_t ms) = 0;
    // `flags` 1 marks a key frame.
    virtual bool WriteVideo(const uint8_t* data, int bytes, int64_t ms, int flags) = 0;
};
