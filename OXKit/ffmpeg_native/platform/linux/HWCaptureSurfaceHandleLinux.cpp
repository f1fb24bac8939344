/*
 * Sorts hardware-surface packets from ordinary ones and turns both away: outputFrame() returns
 * null on each path, only a hardware packet can cause a log line there, and no packet is changed
 * or kept.
 */
#include "OXKit/ffmpeg_native/platform/linux/HWCaptureSurfaceHandleLinux.h"

extern "C" {
#include <libavcodec/packet.h>
}

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLUtils.h"

HWCaptureSurfaceHandleFactory g_hw_cap_fac = nullptr;

namespace {
// A hardware packet's buffer reference holds one pixel-buffer reference.
constexpr size_t kSurfaceRefBytes = 8;
constexpr uint32_t kRefusedLogRatio = 5;
}  // namespace

bool HWCaptureSurfaceHandleLinux::tryInit() {
    usable_ = false;
    return usable_;
}

bool HWCaptureSurfaceHandleLinux::isHardwareSurfacePkt(const AVPacket* packet) const {
    // A hardware packet has a size but no data pointer; the flag and the 8-byte reference must
    // agree too, so an ordinary packet with data fails at once.
    return packet && !packet->data && packet->size != 0 && (packet->flags & kHardwareSurfaceRequestFlag) != 0 &&
           packet->buf && packet->buf->size == kSurfaceRefBytes;
}

std::shared_ptr<OXVideoImageBuffer> HWCaptureSurfaceHandleLinux::outputFrame(AVPacket* packet, const AVRational*,
                                                                             int, int) {
    if (!isHardwareSurfacePkt(packet)) return nullptr;
    // Logs about one refusal in five, so a steady run of such packets does not flood the log.
    if (!usable_ && VRLUtils::fastRandom() % kRefusedLogRatio == 0) {
        VRL_LOGI("(1/5) cannot use hardware capture surface, but frame comes here. Maybe nobody see me");
    }
    return nullptr;
}

void HWCaptureSurfaceHandleLinux::unrefHardwareSurface(AVPacket* packet) {
    // No pixel buffer is ever retained here; the packet's owner unrefs it.
    (void)packet;
}

// Hands a held frame over once; the member is null afterwards.
std::shared_ptr<OXVideoImageBuffer> HWCaptureSurfaceHandleLinux::getAndClearLastFrame() {
    auto f = std::move(lastFrame_);
    lastFrame_.reset();
    return f;
}

std::shared_ptr<HWCaptureSurfaceHandle> g_HWCaptureSurfaceHandleLinuxFactory() {
    return std::make_shared<HWCaptureSurfaceHandleLinux>();
}
