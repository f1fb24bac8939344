/*
 * Wraps libopus so that settings can change between frames. Setters only store values, since no
 * codec state may exist yet: quality and loss percentage wait behind settingsPending_ until the
 * next encode, while the application type is read once, when the encoder is made. A valid frame
 * duration has to be set before coding, because it fixes the sizes passed to libopus. Both decode
 * calls share decodeInto and one decoder, whose history carries from packet to packet, so packets
 * go in playout order.
 */
#include "VRLKit/Audio/VRLOpus.h"

#include <opus.h>

#include <algorithm>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int kRateNarrowStep = 8000;
constexpr int kBitratePerQualityStep = 2400;
constexpr int kBaseBitrate = 6000;
constexpr int kMsPerSecond = 1000;

bool supportedRate(int rate) { return rate == 16000 || rate == 48000; }
bool supportedFrameMs(int ms) { return ms == 5 || ms == 10 || ms == 20 || ms == 40; }

}  // namespace

std::shared_ptr<VRLOpus> VRLOpus::initWithSampleRate(int rate, int frameMs) {
    if (!supportedRate(rate) && !supportedFrameMs(frameMs)) {
        VRL_LOGE("error parameter: sampleRate:%d frameMs:%d", rate, frameMs);
        return nullptr;
    }
    std::shared_ptr<VRLOpus> opus(new VRLOpus(rate));
    opus->setFrameMs(frameMs);
    return opus;
}

VRLOpus::VRLOpus(int rate) : sampleRate_(rate) {}

VRLOpus::~VRLOpus() {
    if (encoder_) opus_encoder_destroy(encoder_);
    if (decoder_) opus_decoder_destroy(decoder_);
}

bool VRLOpus::setFrameMs(int ms) {
    if (!supportedFrameMs(ms)) {
        VRL_LOGW("error frameMs:%d", ms);
        return false;
    }
    frameMs_ = ms;
    // Samples per frame: 20 ms at 48000 Hz gives 48000 / (1000 / 20) = 960. The four accepted
    // durations divide 1000 evenly, so the integer division loses nothing.
    encFrameSize_ = decFrameSize_ = sampleRate_ / (kMsPerSecond / ms);
    return true;
}

int VRLOpus::setQuality(int q) {
    if (q == quality_) return q;
    quality_ = std::min(std::max(q, 0), kMaxQuality);
    // The flag starts out true, so the first encode also applies the defaults.
    settingsPending_ = true;
    return quality_;
}

void VRLOpus::setPacketLossPercent(int p) {
    lossPercent_ = std::min(std::max(p, 0), kMaxLossPercent);
    settingsPending_ = true;
}

int VRLOpus::bitrateForQuality(int q) const {
    // Quality 3 gives 6 * (3 * 2400 + 6000) = 79200 bit/s at 48000 Hz and 2 * 13200 = 26400 at
    // 16000 Hz.
    return sampleRate_ / kRateNarrowStep * (q * kBitratePerQualityStep + kBaseBitrate);
}

bool VRLOpus::ensureEncoder() {
    if (encoder_) return true;
    int err = OPUS_OK;
    encoder_ = opus_encoder_create(sampleRate_, channels_, voice_ ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO,
                                   &err);
    if (err != OPUS_OK || !encoder_) {
        VRL_LOGE("failed to create an opus encoder: %s\n", opus_strerror(err));
        if (encoder_) opus_encoder_destroy(encoder_);
        // A null pointer makes the next call try again.
        encoder_ = nullptr;
        return false;
    }
    opus_encoder_ctl(encoder_, OPUS_SET_VBR(1));
    opus_encoder_ctl(encoder_, OPUS_SET_DTX(1));
    opus_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(kComplexity));
    opus_encoder_ctl(encoder_, OPUS_SET_SIGNAL(OPUS_AUTO));
    opus_encoder_ctl(encoder_, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(encoder_, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
    return true;
}

bool VRLOpus::ensureDecoder() {
    if (decoder_) return true;
    int err = OPUS_OK;
    decoder_ = opus_decoder_create(sampleRate_, channels_, &err);
    if (err != OPUS_OK || !decoder_) {
        VRL_LOGE("failed to create an opus decoder: %s\n", opus_strerror(err));
        if (decoder_) opus_decoder_destroy(decoder_);
        decoder_ = nullptr;
        return false;
    }
    return true;
}

int VRLOpus::encode(const short* pcm, char* out, int frameSamples) {
    if (!ensureEncoder()) return 0;
    if (settingsPending_) {
        opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrateForQuality(quality_)));
        opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(lossPercent_));
        settingsPending_ = false;
    }
    // The last argument caps the packet in bytes, though its value is a sample count: 960 for 20
    // ms at 48000 Hz, where quality 10 averages about 450 bytes.
    return opus_encode(encoder_, pcm, frameSamples, reinterpret_cast<unsigned char*>(out), encFrameSize_);
}

int VRLOpus::decodeInto(const char* data, short* pcm, int len, bool fec) {
    if (!ensureDecoder()) return 0;
    const bool conceal = data == nullptr || len == 0;
    // For concealment and FEC, libopus fills the frame size it is given, so decFrameSize_ has to
    // match the duration of the lost frame.
    const int n = opus_decode(decoder_, conceal ? nullptr : reinterpret_cast<const unsigned char*>(data),
                              conceal ? 0 : len, pcm, decFrameSize_, fec ? 1 : 0);
    // This error means the packet holds more audio than decFrameSize_ samples. It is logged here
    // and still returned to the caller.
    if (!fec && !conceal && n == OPUS_BUFFER_TOO_SMALL) {
        VRL_LOGE("decode data size:%d, dec_frame_size:%d\n", len, decFrameSize_);
    }
    return n;
}

int VRLOpus::decode(const char* data, short* pcm, int len) { return decodeInto(data, pcm, len, false); }

int VRLOpus::decodeWithFEC(const char* data, short* pcm, int len) { return decodeInto(data, pcm, len, true); }
