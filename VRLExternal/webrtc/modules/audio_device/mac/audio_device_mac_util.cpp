/*
 * Logs stream formats and builds the packed 16-bit PCM format that the device code uses as the
 * engine's end of a conversion.
 */
#include "VRLExternal/webrtc/modules/audio_device/mac/audio_device_mac_util.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN
namespace audio_device_mac {

using namespace vrl::hal;  // NOLINT

void logFormat(const char* title, const StreamFormat& f) {
    RTC_LOG(LS_VERBOSE) << title;
    RTC_LOG(LS_VERBOSE) << "mSampleRate = " << f.sampleRate << ", mChannelsPerFrame = " << f.channelsPerFrame;
    RTC_LOG(LS_VERBOSE) << "mBytesPerPacket = " << f.bytesPerPacket << ", mFramesPerPacket = " << f.framesPerPacket;
    RTC_LOG(LS_VERBOSE) << "mBytesPerFrame = " << f.bytesPerFrame << ", mBitsPerChannel = " << f.bitsPerChannel;
    RTC_LOG(LS_VERBOSE) << "mFormatFlags = " << f.formatFlags;
    // The ID is a number made of four characters, so it is passed through FourCharCode to be
    // readable in the log.
    RTC_LOG(LS_VERBOSE) << "mFormatID = " << rtc::FourCharCode(static_cast<int32_t>(f.formatID));
}

StreamFormat engineFormat(uint32_t rate, uint32_t channels) {
    StreamFormat f{};
    f.sampleRate = rate;
    f.channelsPerFrame = channels;
    // One packet is one frame, so both sizes agree: two channels of 2 bytes each give 4.
    f.bytesPerPacket = kEngineBytesPerSample * channels;
    f.framesPerPacket = 1;
    f.bytesPerFrame = kEngineBytesPerSample * channels;
    f.bitsPerChannel = kEngineBitsPerSample;
    f.formatFlags = kFormatFlagIsSignedInteger | kFormatFlagIsPacked;
    f.formatID = kFormatLinearPCM;
    return f;
}

}  // namespace audio_device_mac
VRL_ADM_NAMESPACE_END
}  // namespace webrtc
