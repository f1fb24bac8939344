#pragma once
// The conversion behind an external audio stream: interleaved signed 16-bit
// PCM at the application's rate and channel count into signed 16-bit PCM at
// the engine's format. A factory installed into the engine makes one per
// stream; the stream owns it.

#include <cstddef>
#include <cstdint>

class OXExternalAudioStream;

class OXExternalAudioStreamImpl {
public:
    virtual ~OXExternalAudioStreamImpl() = default;
    // The output buffer holds at least `bytes` afterwards.
    virtual void make_sure_buffer_size(size_t bytes) = 0;
    // Sets up the conversion; resample_inited() answers whether it worked.
    virtual void init_resample(int outRate, int outChannels, int inRate, int inChannels) = 0;
    // Converts one appended block into the output buffer: output bytes, or
    // a negative value on failure.
    virtual int resample(size_t outCapacity, const uint8_t* data, size_t bytes) = 0;
    virtual bool resample_inited() = 0;
    // Applies the volume to the block just converted.
    virtual void applyVolume() = 0;
    virtual bool setVolume(float volume) = 0;
    virtual const uint8_t* getBufferPtr() const = 0;
    // Not closed.
    virtual bool isValid() const = 0;
    // Drops converter state.
    virtual void clean() = 0;
    // Marks closed and frees the converter.
    virtual void close() = 0;
};

// Makes the implementation of a new stream; the stream owns the result.
using OXExternalAudioStreamImplFactory = OXExternalAudioStreamImpl* (*)(OXExternalAudioStream* stream);
