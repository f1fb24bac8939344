/*
 * Converts PCM by turning input into floats in a pending buffer and reading that buffer at a
 * fractional position that advances by the rate ratio. Fill drives the loop: it calls pull when
 * frames are missing, maps channels through inputSample, blends neighbouring frames and writes
 * float or 16-bit output. Leftover frames and the read position carry over to the next Fill, so
 * consecutive chunks join without a break. That state is unlocked, so calls on one converter must
 * not overlap.
 */
#include "VRLExternal/webrtc/hal/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vrl {
namespace hal {

namespace {
constexpr float kInt16Scale = 32768.0f;
// One below the scale, because a full-scale 1.0 times 32768 does not fit into int16_t.
constexpr float kInt16Max = 32767.0f;
constexpr float kInt16Min = -32768.0f;
constexpr uint32_t kFloatBits = 32;
constexpr uint32_t kInt16Bits = 16;

bool isFloat(const StreamFormat& f) { return (f.formatFlags & kFormatFlagIsFloat) != 0; }
}  // namespace

// Also protects later divisions, as a supported format has a non-zero rate, channel count and
// frame size. Frames must be packed: stereo needs 8 bytes as float and 4 as 16-bit.
bool AudioConverter::Supported(const StreamFormat& f) {
    if (f.formatID != kFormatLinearPCM || f.channelsPerFrame == 0 || f.sampleRate <= 0) return false;
    if ((f.formatFlags & kFormatFlagIsNonInterleaved) != 0) return false;
    if (isFloat(f)) return f.bitsPerChannel == kFloatBits && f.bytesPerFrame == 4 * f.channelsPerFrame;
    return f.bitsPerChannel == kInt16Bits && f.bytesPerFrame == 2 * f.channelsPerFrame;
}

AudioConverter::AudioConverter(const StreamFormat& source, const StreamFormat& destination)
    : src_(source), dst_(destination), step_(source.sampleRate / destination.sampleRate) {}

Status AudioConverterNew(const StreamFormat* source, const StreamFormat* destination,
                         AudioConverter** outConverter) {
    // On either failure *outConverter keeps its old value. On success the caller owns the object
    // and releases it with AudioConverterDispose.
    if (source == nullptr || destination == nullptr || outConverter == nullptr) return kUnspecifiedError;
    if (!AudioConverter::Supported(*source) || !AudioConverter::Supported(*destination))
        return kConverterFormatNotSupported;
    *outConverter = new AudioConverter(*source, *destination);
    return kNoError;
}

Status AudioConverterDispose(AudioConverter* converter) {
    delete converter;
    return kNoError;
}

Status AudioConverterFillComplexBuffer(AudioConverter* converter, ConverterInputProc inputProc, void* userData,
                                       uint32_t* ioOutputPackets, BufferList* outData) {
    if (converter == nullptr) return kUnspecifiedError;
    return converter->Fill(inputProc, userData, ioOutputPackets, outData);
}

// Appends one callback's worth of input behind the frames already pending. The callback may give
// fewer frames than wanted, or none.
Status AudioConverter::pull(ConverterInputProc inputProc, void* userData, size_t framesWanted) {
    uint32_t packets = static_cast<uint32_t>(framesWanted);
    BufferList list{1, {{src_.channelsPerFrame, 0, nullptr}}};
    const Status st = inputProc(this, &packets, &list, userData);
    if (st != kNoError) return st;
    // No input is not an error here; Fill notices that pendingFrames_ did not grow and stops.
    if (packets == 0 || list.buffers[0].data == nullptr) return kNoError;
    const uint32_t channels = src_.channelsPerFrame;
    const size_t bytesGiven = list.buffers[0].dataByteSize;
    // Trusts the byte size over the packet count, so a callback that claims 100 frames but
    // supplies bytes for 80 adds 80.
    packets = std::min<uint32_t>(packets, static_cast<uint32_t>(bytesGiven / src_.bytesPerFrame));
    const size_t samples = static_cast<size_t>(packets) * channels;
    const size_t at = pendingFrames_ * channels;
    // The vector grows but does not shrink; pendingFrames_, not its size, tells how much is valid.
    if (pending_.size() < at + samples) pending_.resize(at + samples);
    if (isFloat(src_)) {
        std::memcpy(pending_.data() + at, list.buffers[0].data, samples * sizeof(float));
    } else {
        const auto* in = static_cast<const int16_t*>(list.buffers[0].data);
        for (size_t i = 0; i < samples; ++i) pending_[at + i] = static_cast<float>(in[i]) / kInt16Scale;
    }
    pendingFrames_ += packets;
    return kNoError;
}

float AudioConverter::inputSample(size_t frame, uint32_t outChannel) const {
    const uint32_t inCh = src_.channelsPerFrame;
    const uint32_t outCh = dst_.channelsPerFrame;
    const float* f = pending_.data() + frame * inCh;
    if (inCh == outCh) return f[outChannel];
    if (outCh == 1) {
        float sum = 0;
        for (uint32_t c = 0; c < inCh; ++c) sum += f[c];
        return sum / static_cast<float>(inCh);
    }
    if (inCh == 1) return f[0];
    return outChannel < inCh ? f[outChannel] : 0.0f;
}

Status AudioConverter::Fill(ConverterInputProc inputProc, void* userData, uint32_t* ioOutputPackets,
                            BufferList* outData) {
    const uint32_t outCh = dst_.channelsPerFrame;
    // The incoming dataByteSize is the buffer's capacity; it is overwritten with the bytes written
    // at the end.
    const uint32_t room = outData->buffers[0].dataByteSize / dst_.bytesPerFrame;
    const uint32_t want = std::min(*ioOutputPackets, room);
    uint32_t produced = 0;
    Status status = kNoError;
    while (produced < want) {
        const auto base = static_cast<size_t>(pos_);
        const double frac = pos_ - static_cast<double>(base);
        // Interpolation needs the next frame only between two frames.
        const size_t needed = base + (frac > 0 ? 2 : 1);
        if (pendingFrames_ < needed) {
            // Estimates the input for all remaining output, plus one frame for interpolation: 160
            // frames at a step of 3 ask for 481.
            const size_t rest = static_cast<size_t>(std::ceil((want - produced) * step_)) + 1;
            const size_t before = pendingFrames_;
            status = pull(inputProc, userData, std::max(rest, needed - pendingFrames_));
            // Stops on an error or when input runs dry; frames produced so far are still reported.
            if (status != kNoError || pendingFrames_ == before) break;
            continue;
        }
        for (uint32_t c = 0; c < outCh; ++c) {
            float v = inputSample(base, c);
            // At position 2.25 the result is frame 2 plus a quarter of the difference to frame 3.
            if (frac > 0) v += static_cast<float>(frac) * (inputSample(base + 1, c) - v);
            const size_t at = static_cast<size_t>(produced) * outCh + c;
            if (isFloat(dst_)) {
                static_cast<float*>(outData->buffers[0].data)[at] = v;
            } else {
                const float s = std::max(kInt16Min, std::min(kInt16Max, std::round(v * kInt16Scale)));
                static_cast<int16_t*>(outData->buffers[0].data)[at] = static_cast<int16_t>(s);
            }
        }
        ++produced;
        pos_ += step_;
    }
    // Drop the input frames fully consumed.
    const auto consumed = std::min(static_cast<size_t>(pos_), pendingFrames_);
    // When reducing the rate, the position can lie beyond the pending input. With one frame
    // pending and a step of 3, one frame is dropped and position 2 remains, so the next call skips
    // two more.
    if (consumed > 0) {
        const uint32_t inCh = src_.channelsPerFrame;
        std::memmove(pending_.data(), pending_.data() + consumed * inCh,
                     (pendingFrames_ - consumed) * inCh * sizeof(float));
        pendingFrames_ -= consumed;
        pos_ -= static_cast<double>(consumed);
    }
    *ioOutputPackets = produced;
    outData->buffers[0].dataByteSize = produced * dst_.bytesPerFrame;
    outData->buffers[0].numberChannels = outCh;
    return status;
}

}  // namespace hal
}  // namespace vrl
