#pragma once
// Converts interleaved linear PCM between two stream formats (32-bit float or
// signed 16-bit samples, any channel counts, any rates) in a pull model: the
// caller asks for output packets and the converter pulls input through a
// callback until it has enough. Rates are converted by linear interpolation.
//
// Channels: equal counts pass through; one output channel takes the average
// of all input channels; one input channel is copied to every output channel;
// otherwise channel c takes input channel c and channels beyond the input's
// stay silent.

#include <cstdint>
#include <vector>

#include "VRLExternal/webrtc/hal/AudioHal.h"

namespace vrl {
namespace hal {

class AudioConverter;

// Hands the converter the next input: sets *ioNumberDataPackets to the
// packets (frames) given and points ioData's one buffer at them. A non-zero
// status stops the conversion and is returned by FillComplexBuffer.
using ConverterInputProc = Status (*)(AudioConverter* converter, uint32_t* ioNumberDataPackets,
                                      BufferList* ioData, void* userData);

// 'fmt?' for a format the converter cannot handle.
constexpr Status kConverterFormatNotSupported = static_cast<Status>(FourCC("fmt?"));

Status AudioConverterNew(const StreamFormat* source, const StreamFormat* destination, AudioConverter** outConverter);
Status AudioConverterDispose(AudioConverter* converter);
// Fills up to *ioOutputPackets frames into outData's one buffer; on return
// *ioOutputPackets is the frames written.
Status AudioConverterFillComplexBuffer(AudioConverter* converter, ConverterInputProc inputProc, void* userData,
                                       uint32_t* ioOutputPackets, BufferList* outData);

class AudioConverter {
public:
    AudioConverter(const StreamFormat& source, const StreamFormat& destination);
    Status Fill(ConverterInputProc inputProc, void* userData, uint32_t* ioOutputPackets, BufferList* outData);

    static bool Supported(const StreamFormat& f);

private:
    Status pull(ConverterInputProc inputProc, void* userData, size_t framesWanted);
    float inputSample(size_t frame, uint32_t outChannel) const;

    StreamFormat src_;
    StreamFormat dst_;
    double step_;                 // input frames per output frame
    double pos_ = 0.0;            // read position in pending_, in frames
    std::vector<float> pending_;  // interleaved input not yet consumed
    size_t pendingFrames_ = 0;
};

}  // namespace hal
}  // namespace vrl
