// The video decoder's input as a peer controls it: access units in Annex-B
// or length-prefixed form, key-frame flags, lengths that lie and units cut
// short. Each input is a sequence of records [flags][length, 2 bytes][bytes];
// flag bit 0 marks a key frame. One decoder per input, on its own pool; every
// record is decoded before the next is offered. Frames whose SPS units
// announce pictures above the decoder's bound are refused before FFmpeg gets
// them; the size reader also sees the whole input as an SPS.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "OXKit/ffmpeg_native/DecodeThreadPool.h"
#include "OXKit/ffmpeg_native/FFmpegVideoDecoderImpl.h"
#include "OXKit/ffmpeg_native/NALUnitUtil.h"
#include "OXKit/ffmpeg_native/SpsPictureSize.h"
#include "VRLKit/Video/VRLVideoDecoder.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr size_t kHeader = 3;
constexpr int kMaxRecords = 64;
constexpr size_t kStartCodeBytes = 4;

class Sink : public VRLVideoDecoderDelegate {
public:
    void decodeOutput(std::shared_ptr<OXVideoImageBuffer> image, std::shared_ptr<VRLVideoFrameContext>) override {
        // Touch every byte of the picture, so a short buffer shows.
        if (!image || !image->getRawBuffer()) return;
        volatile uint8_t x = 0;
        const uint8_t* p = image->getRawBuffer();
        for (uint64_t i = 0; i < image->getRawBufferSize(); i += 64) x = static_cast<uint8_t>(x ^ p[i]);
        (void)x;
    }
    void onVideoFormatChange(std::shared_ptr<VRLVideoFormat>) override {}
    void decodeFailedNeedIFrame() override {}
};

std::shared_ptr<decode_thread_pool> g_pool;
void* factory(VRLVideoDecoder* owner) { return FFmpegVideoDecoderImplFactoryWithSpecifiedPool(owner, g_pool); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setStdoutLevel(5);
    g_pool = std::make_shared<decode_thread_pool>();
    const int yuv420p = 0;
    setForceOutputPixelFormat(&yuv420p, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The splitter and the length rewrite see the whole input too.
    HEVC_CSD0_Info info;
    NALUnitUtil::splitInfoFromIFrame(data, size, info);
    NALUnitUtil::PictureSize picture;
    if (info.sps.size() > kStartCodeBytes)
        NALUnitUtil::spsPictureSize(reinterpret_cast<const uint8_t*>(info.sps.data()) + kStartCodeBytes,
                                    info.sps.size() - kStartCodeBytes, info.isH264, picture);
    NALUnitUtil::spsPictureSize(data, size, true, picture);
    NALUnitUtil::spsPictureSize(data, size, false, picture);

    auto dec = VRLVideoDecoder::init(&factory);
    dec->setDelegate(std::make_shared<Sink>());
    size_t pos = 0;
    for (int n = 0; n < kMaxRecords && size - pos >= kHeader; ++n) {
        const bool key = (data[pos] & 1) != 0;
        size_t len = (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
        pos += kHeader;
        if (len > size - pos) len = size - pos;
        auto ctx = std::make_shared<VRLVideoFrameContext>();
        if (key) ctx->setFlag(VRLVideoFrameFlagIFrame);
        dec->decode(shared_const_buffer(data + pos, len), ctx);
        pos += len;
        while (!dec->isLastFrameDecoded()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    dec.reset();
    return 0;
}
