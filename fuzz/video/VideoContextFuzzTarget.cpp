// libFuzzer target over the peer-controlled 6-byte video frame context: any
// byte string is either refused or parsed and written back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "VRLKit/Video/VRLVideoFrameContext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size heap copy, so the sanitizer sees any read past the end.
    const shared_const_buffer in(data, size);
    auto ctx = VRLVideoFrameContext::initWithData(in);
    if (size != VRLVideoFrameContext::kWireSize) {
        if (ctx) std::abort();
        return 0;
    }
    if (!ctx) std::abort();
    const shared_const_buffer out = ctx->toData();
    if (out.size() != size || std::memcmp(out.data(), data, size) != 0) std::abort();
    for (unsigned short v : {0, 8, 16, 24, 32, 64, 96, 128, 40}) ctx->setFlag(v);
    return 0;
}
