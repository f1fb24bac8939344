#pragma once
// What the application holds of a PCM stream it plays into a call: it appends
// interleaved 16-bit PCM at its own rate and channel count; the playout mixer
// takes converted mono pieces out.

#include <cstddef>
#include <cstdint>

class OXExternalAudioStreamProtocol {
public:
    virtual bool append(const uint8_t* data, size_t bytes) = 0;
    virtual void setVolume(float volume) = 0;
    // Empties the buffer at the next append.
    virtual void clean() = 0;
    // Afterwards the stream refuses appends and the mixer drops it.
    virtual void close() = 0;
    virtual bool isValid() = 0;
    virtual int getStreamIndex() const = 0;
    virtual ~OXExternalAudioStreamProtocol() = default;
    // Takes exactly `bytes` converted bytes, or nothing.
    virtual bool getData(char* dst, size_t bytes) = 0;
    // Wall-clock ms of the last successful getData; 0 until then.
    virtual int64_t getDataValidTime() = 0;
};
