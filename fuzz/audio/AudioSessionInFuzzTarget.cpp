// libFuzzer target over a receive session's input from one peer: frame
// context bytes, sequence numbers, payload bytes (decoded by Opus), the
// sender uid, and playout requests of any size.
//
// Input: a trace of steps. Each step starts with an op byte:
//  op % 4 == 0/1: put; then 3 context bytes, 2 seqid bytes, 1 length byte L
//                 and L payload bytes (bit 7 of op: wrong sender uid);
//  op % 4 == 2:   request op * 7 bytes (any size, odd ones included) at a
//                 threshold of the next byte;
//  op % 4 == 3:   advance the clock by op ms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "VRLKit/Audio/VRLAudioSessionIn.h"
#include "VRLSdwan/Utils/KitClock.h"

namespace {

constexpr long long kUid = 1001;
constexpr int kRate = 48000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool manual = [] {
        vrl::KitClock::setManualForTesting(true);
        return true;
    }();
    (void)manual;
    auto in = VRLAudioSessionIn::initWithFrom(kRate, 20, kUid, nullptr);
    size_t i = 0;
    while (i < size) {
        const uint8_t op = data[i++];
        switch (op % 4) {
            case 0:
            case 1: {
                if (i + 6 > size) return 0;
                auto ctx = VRLAudioFrameContext::initWithData(shared_const_buffer(data + i, 3));
                int16_t seq;
                std::memcpy(&seq, data + i + 3, sizeof(seq));
                const size_t len = data[i + 5];
                i += 6;
                if (i + len > size) return 0;
                shared_const_buffer payload(data + i, len);
                i += len;
                if (!ctx) break;
                in->processReceiveAudioData(payload, ctx, seq, (op & 0x80) ? kUid + 1 : kUid);
                break;
            }
            case 2: {
                const int threshold = i < size ? data[i++] : 1;
                const int bytes = op * 7;
                auto pcm = in->requestDataOfSize(bytes, threshold);
                if (pcm.size() > static_cast<size_t>(bytes)) std::abort();
                break;
            }
            default:
                vrl::KitClock::advanceMsForTesting(op);
                break;
        }
    }
    if (in->jitter().queuedFramesForTesting() > VRLJitterBuffer::kMaxQueuedFrames) std::abort();
    return 0;
}
