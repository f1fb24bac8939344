// The video engine's receive path as members control it: frames with their
// frame context, from members in the call and from strangers, of any size,
// and key-frame requests with the decoder capacity a member sends. Each input
// is a sequence of records [kind][member][length, 2 bytes][bytes]: kind 0 is
// a frame whose first 6 bytes (or fewer) are its context, kind 1 a key-frame
// request whose bytes are a capacity record. One started engine serves every
// input; its decoders are the FFmpeg ones.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "OXKit/ffmpeg_native/FFmpegVideoDecoderImpl.h"
#include "VRLKit/Video/VRLVideoEngine.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr size_t kHeader = 4;
constexpr int kMaxRecords = 64;
constexpr long long kMembers = 4;  // members 1..3 are in the call, 4 is not

std::shared_ptr<VRLVideoEngine> g_engine;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setStdoutLevel(5);
    VRLDispatch::sharedInst().init(2);
    g_engine = VRLVideoEngine::init();
    g_engine->m_decoderImplFactory = FFmpegVideoDecoderImplFactory;
    g_engine->Start();
    auto members = std::make_shared<VRLVideoEngine::ParticipantMap>();
    for (long long u = 0; u < kMembers; ++u) (*members)[u] = 1;
    g_engine->setActiveParticipants(members);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    for (int r = 0; r < kMaxRecords && at + kHeader <= size; ++r) {
        const uint8_t kind = data[at] & 1;
        const long long member = data[at + 1] % (kMembers + 1);
        size_t len = (static_cast<size_t>(data[at + 2]) << 8) | data[at + 3];
        at += kHeader;
        if (len > size - at) len = size - at;
        const uint8_t* bytes = data + at;
        at += len;
        if (kind == 0) {
            const size_t ctxLen = len < VRLVideoFrameContext::kWireSize ? len : VRLVideoFrameContext::kWireSize;
            const shared_const_buffer context(std::string(reinterpret_cast<const char*>(bytes), ctxLen));
            const shared_const_buffer payload(
                std::string(reinterpret_cast<const char*>(bytes + ctxLen), len - ctxLen));
            g_engine->didReceiveVideoData(nullptr, payload, context, static_cast<short>(r), member);
        } else {
            g_engine->askForIFrameFrom(nullptr, member, (r & 1) != 0,
                                       OXVideoDecoderCapacity::initWithData(bytes, static_cast<unsigned long>(len)));
        }
    }
    return 0;
}
