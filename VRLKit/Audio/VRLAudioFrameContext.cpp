/*
 * Keeps one flags byte and one 16-bit word and converts them to and from the wire. A new context
 * already has the extension bit set, so a sender only sets duration and volume before toData; a
 * received one is built by initWithData and read through the same two fields.
 */
#include "VRLKit/Audio/VRLAudioFrameContext.h"

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int kMs5 = 5;
constexpr int kMs10 = 10;
constexpr int kMs20 = 20;
constexpr int kMs40 = 40;

bool isDurationCode(uint8_t v) {
    return v == VRLAudioExtraAttributeMs20 || v == VRLAudioExtraAttributeMs10 ||
           v == VRLAudioExtraAttributeMs40 || v == VRLAudioExtraAttributeMs5;
}

}  // namespace

uint8_t VRLAudioFrameContext::setFlag(VRLAudioExtraAttribute attr) {
    const uint8_t before = flags_;
    // The 20 ms code is 0, so OR alone could not return to it: 0xB0 (5 ms) becomes 0x80 only
    // because bits 4-5 are cleared first.
    if (isDurationCode(attr)) flags_ = static_cast<uint8_t>(flags_ & ~kDurationMask);
    flags_ = static_cast<uint8_t>(flags_ | attr);
    return before;
}

int VRLAudioFrameContext::frameMs() const {
    if (isFrameMs5()) return kMs5;
    if (isFrameMs10()) return kMs10;
    if (isFrameMs40()) return kMs40;
    return kMs20;
}

int VRLAudioFrameContext::getvolume() const { return hasExtContext() ? (word_ & kVolumeMask) : -1; }

void VRLAudioFrameContext::setVolume(int v) {
    // As unsigned a negative value becomes huge, so one comparison refuses both -1 and 16.
    if (static_cast<unsigned>(v) >= static_cast<unsigned>(kVolumeCodes)) {
        VRL_LOGW("incorrect volume value, should between 0-15");
        return;
    }
    word_ = static_cast<uint16_t>((word_ & ~kVolumeMask) | static_cast<uint16_t>(v));
}

shared_const_buffer VRLAudioFrameContext::toData() const {
    const uint8_t bytes[kWireSize] = {flags_, static_cast<uint8_t>(word_ >> 8), static_cast<uint8_t>(word_ & 0xFF)};
    return shared_const_buffer(bytes, sizeof(bytes));
}

std::shared_ptr<VRLAudioFrameContext> VRLAudioFrameContext::initWithData(const shared_const_buffer& data) {
    const size_t n = data.size();
    if (n == 0) {
        VRL_LOGW("audio context data size %ld is not correct.", 0L);
        return nullptr;
    }
    const uint8_t* p = data.bytes();
    auto ctx = std::make_shared<VRLAudioFrameContext>();
    ctx->flags_ = p[0];
    ctx->word_ = 0;
    // Further bytes are ignored here and getvolume gives -1.
    if (!ctx->hasExtContext()) return ctx;
    if (n != kWireSize) {
        VRL_LOGW("audio context data size %ld is not correct.", static_cast<long>(n));
        return nullptr;
    }
    ctx->word_ = static_cast<uint16_t>((p[1] << 8) | p[2]);
    return ctx;
}
