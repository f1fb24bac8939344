// libFuzzer entry for the live-room service's push-address reply: each input
// is read as the HTTP layer reads a body (through the JSON depth guard),
// then for its push address and, both ways the kit rounds it, its push size.
// Whatever is taken must be what the push may use: an rtmp or rtmps address,
// and a positive size the H.264 encoder takes. Built by the asan preset
// (clang); fuzz/run.sh runs it.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "OXKit/LiveBroadcast/LiveRoomReply.h"
#include "OXKit/ffmpeg_native/H264EncoderLimits.h"
#include "VRLSdwan/Utils/LivePushUrl.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLJsonGuard.h"

namespace {

constexpr int kKeptWidth = 640;
constexpr int kKeptHeight = 360;
// Quiet: only errors reach the console.
constexpr int kErrorLevel = 5;

void checkSize(LiveRoomReply::Rounding rounding, const nlohmann::json& reply) {
    int width = kKeptWidth;
    int height = kKeptHeight;
    if (!LiveRoomReply::pushSize(&reply, rounding, width, height)) {
        if (width != kKeptWidth || height != kKeptHeight) std::abort();
        return;
    }
    if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height >= kH264MaxPixels) std::abort();
    if (rounding == LiveRoomReply::Rounding::Down &&
        (width % LiveRoomReply::kSizeStep != 0 || height % LiveRoomReply::kSizeStep != 0))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        setStdoutLevel(kErrorLevel);
        return true;
    }();
    (void)quiet;
    nlohmann::json reply;
    if (!VRLJsonGuard::parse(reinterpret_cast<const char*>(data), size, reply)) return 0;
    std::string url;
    if (LiveRoomReply::pushUrl(&reply, url)) {
        const LivePushUrl::Kind kind = LivePushUrl::classify(url);
        if (kind != LivePushUrl::Kind::Rtmp && kind != LivePushUrl::Kind::Rtmps) std::abort();
        (void)LivePushUrl::redact(url);
    }
    checkSize(LiveRoomReply::Rounding::Later, reply);
    checkSize(LiveRoomReply::Rounding::Down, reply);
    return 0;
}
