// libFuzzer target over what a peer controls in the audio receive path: the
// audio frame context bytes, and the sequence numbers, sizes and timing of
// the frames that reach a jitter buffer.
//
// Input: byte 0 picks the mode.
//  even: the rest is one frame context;
//  odd:  the rest is a trace of 4-byte steps: op, seqid (2 bytes, little
//        endian), payload length. op % 4: 0/1 put, 2 get, 3 advance the
//        clock by op * 10 ms; op bit 7 also sets the preferred mode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "VRLKit/Audio/VRLAudioFrameContext.h"
#include "VRLKit/Audio/VRLJitterBuffer.h"
#include "VRLSdwan/Utils/KitClock.h"

namespace {

void fuzzContext(const uint8_t* data, size_t size) {
    const shared_const_buffer in(data, size);
    auto ctx = VRLAudioFrameContext::initWithData(in);
    if (!ctx) return;
    const shared_const_buffer out = ctx->toData();
    if (out.size() != VRLAudioFrameContext::kWireSize) std::abort();
    if (out.bytes()[0] != data[0]) std::abort();
    auto again = VRLAudioFrameContext::initWithData(out);
    if (!again || again->flags() != ctx->flags() || again->word() != ctx->word()) std::abort();
    const int v = ctx->getvolume();
    if (v < -1 || v > 15) std::abort();
}

void fuzzJitter(const uint8_t* data, size_t size) {
    VRLJitterBuffer jb;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        const uint8_t op = data[i];
        int16_t seq;
        std::memcpy(&seq, data + i + 1, sizeof(seq));
        const size_t len = data[i + 3];
        if (op & 0x80) jb.setAudioPreferredMode(static_cast<VRLCallAudioPreferredMode>(op % 5));
        switch (op % 4) {
            case 0:
            case 1: {
                auto f = std::make_shared<VRLBufferFrame>();
                f->seqid = seq;
                f->payload = shared_const_buffer(std::string(len, 'p'));
                jb.putFrame(std::move(f));
                break;
            }
            case 2:
                jb.getFrame();
                break;
            default:
                vrl::KitClock::advanceMsForTesting(op * 10);
                jb.setExtraForVideoDelay(static_cast<int8_t>(data[i + 3]));
        }
        if (jb.queuedFramesForTesting() > VRLJitterBuffer::kMaxQueuedFrames) std::abort();
    }
    jb.eventLogTextForTesting();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vrl::KitClock::setManualForTesting(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] % 2 == 0) {
        fuzzContext(data + 1, size - 1);
    } else {
        fuzzJitter(data + 1, size - 1);
    }
    return 0;
}
