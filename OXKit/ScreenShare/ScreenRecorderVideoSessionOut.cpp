/*
 * Feeds captured images to the encoder of one share stream and lets an adjuster decide which of
 * them go in. Each image passes the debug skip switch, is counted, is offered to the adjuster and,
 * if let through, is remembered and encoded. A key frame request can send the remembered image
 * down the same path again. The adjuster reads the stream's figures and sets its bitrate and size
 * through a port that holds the stream weakly. Adjuster, last image and last context are shared
 * under stateMutex_.
 */
#include "OXKit/ScreenShare/ScreenRecorderVideoSessionOut.h"

#include <utility>

#include "OXKit/ScreenShare/ScreenShareDefaultBitRate.h"
#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// Shared by all streams of the process, so one read of the configuration serves both main and
// thumb. A read time of 0 means that it has not been read yet.
std::atomic<bool> g_skip{false};
std::atomic<int64_t> g_skipReadMs{0};

// The stream owns its adjuster and the adjuster owns this port, so a strong pointer back would be
// a cycle. Once the stream is gone, getters return false, 0 or an empty size and setters do
// nothing.
class StreamPortAdapter : public ShareStreamPort {
public:
    explicit StreamPortAdapter(std::weak_ptr<ScreenRecorderVideoSessionOut> s) : stream_(std::move(s)) {}
    bool isThumbnail() const override {
        const auto s = stream_.lock();
        return s && s->isThumb;
    }
    int64_t averageBitrate() const override {
        const auto s = stream_.lock();
        return s ? s->getAverageBitrate() : 0;
    }
    int64_t realBitrate() const override {
        const auto s = stream_.lock();
        return s ? s->realBitrate() : 0;
    }
    void setAverageBitrate(int64_t bps) override {
        // The cast keeps 32 bits, so the value has to be non-negative and fit in an unsigned.
        if (const auto s = stream_.lock()) s->setAverageBitrate(static_cast<unsigned>(bps));
    }
    void setMaxBitrate(int64_t bps) override {
        if (const auto s = stream_.lock()) s->setMaxBitRate(static_cast<unsigned>(bps));
    }
    OXVideoSize outputSize() const override {
        const auto s = stream_.lock();
        return s ? s->getOutputSize() : OXVideoSize{};
    }
    void setOutputSize(const OXVideoSize& size) override {
        if (const auto s = stream_.lock()) s->setOutputSize(size);
    }
    // On false, out is left as it was. On true it mixes closed figures for the last second with
    // the bytes still being counted and the time since the last tick.
    bool codecMetrics(ShareStreamCodecMetrics& out) const override {
        const auto s = stream_.lock();
        const auto m = s ? s->metrix() : nullptr;
        if (!m) return false;
        // Every image offered, before the adjuster's choice: the rate it
        // divides its allowance by. The images it let through would shrink
        // with its own choice and let more through the next second.
        out.inputFramesLastSecond = m->camera.lastValue();
        out.outputBitrateLast = m->bitrate.lastValue();
        out.bytesThisSecond = m->bitrate.pending.load();
        out.msSinceLastTick = vrl::KitClock::steadyMs() - m->lastTickTime.load();
        return true;
    }

private:
    std::weak_ptr<ScreenRecorderVideoSessionOut> stream_;
};

}  // namespace

// The configuration is loaded once, on the first call, so a later change to it is not noticed,
// unlike the skip switch. The object is deliberately not deleted and stays usable until the
// process ends.
bool ScreenShareTryHevc() {
    static OXDebugConfig* config = [] {
        auto* c = new OXDebugConfig();
        c->Load();
        return c;
    }();
    return config->getBool(ScreenRecorderVideoSessionOut::kTryHevcKey, false);
}

std::shared_ptr<ScreenRecorderVideoSessionOut> ScreenRecorderVideoSessionOut::init(EncoderFactory factory) {
    auto stream = std::make_shared<ScreenRecorderVideoSessionOut>();
    stream->encoderFactory = factory;
    {
        // Not shared yet; the lock only keeps the analysis' rule for the encoder.
        vrl::RecursiveLockGuard lk(stream->mutex);
        stream->encoder = factory ? VRLVideoEncoder::init(factory) : VRLVideoEncoder::init();
        // The encoder's delegate is a shared pointer to the stream, which a constructor could not
        // supply; streams should therefore be made through init.
        stream->encoder->setDelegate(stream);
    }
    if (ScreenShareTryHevc()) stream->autoCodec = true;
    return stream;
}

ScreenRecorderVideoSessionOut::ScreenRecorderVideoSessionOut() { VRL_LOGI("this: %p", static_cast<void*>(this)); }

ScreenRecorderVideoSessionOut::~ScreenRecorderVideoSessionOut() {
    VRL_LOGI("this: %p, video encoder: %p", static_cast<void*>(this), static_cast<void*>(encoder.get()));
}

int32_t ScreenRecorderVideoSessionOut::getDefaultBitRate(const OXVideoSize& size, int frameRate) {
    return ScreenShareDefaultBitRate(size, frameRate);
}

std::shared_ptr<ShareStreamPort> ScreenRecorderVideoSessionOut::streamPort() {
    return std::make_shared<StreamPortAdapter>(
        std::static_pointer_cast<ScreenRecorderVideoSessionOut>(shared_from_this()));
}

void ScreenRecorderVideoSessionOut::setVideoOutputAdjuster(std::shared_ptr<VideoOutputAdjuster> adjuster) {
    vrl::LockGuard lk(stateMutex_);
    adjuster_ = std::move(adjuster);
}

// Hands out a copy of the pointer, so an image in progress can finish with its adjuster even if
// the engine's Stop clears it meanwhile.
std::shared_ptr<VideoOutputAdjuster> ScreenRecorderVideoSessionOut::videoOutputAdjuster() const {
    vrl::LockGuard lk(stateMutex_);
    return adjuster_;
}

OXVideoSize ScreenRecorderVideoSessionOut::getOutputSize() const {
    const auto enc = currentEncoder();
    return enc ? enc->getOutputSize() : OXVideoSize{};
}

// Without an encoder the size is not stored anywhere, and getOutputSize then reports an empty one.
void ScreenRecorderVideoSessionOut::setOutputSize(const OXVideoSize& size) {
    if (const auto enc = currentEncoder()) enc->setOutputSize(size);
}

// Concurrent readers at worst read the file twice.
bool ScreenRecorderVideoSessionOut::readSkipSwitch() {
    const int64_t now = vrl::KitClock::wallMs();
    const int64_t last = g_skipReadMs.load();
    // Called for each image, so the configuration is loaded again only after kSkipSwitchReadMs; in
    // between the cached answer is used.
    if (last != 0 && now - last <= kSkipSwitchReadMs) return g_skip.load();
    OXDebugConfig config;
    config.Load();
    const bool skip = config.getBool(kSkipKey, false);
    if (skip != g_skip.load()) {
        VRL_LOGI("Skip ScreenRecorderVideoSessionOut by debugConfig changed to %s", skip ? "true" : "false");
    }
    // The value is stored before the time. In the other order a second thread could see a fresh
    // time and return the old value.
    g_skip = skip;
    g_skipReadMs = now;
    return skip;
}

void ScreenRecorderVideoSessionOut::processNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                                                               std::shared_ptr<VRLVideoFrameContext> context) {
    if (readSkipSwitch() || !image) return;
    const OXPixelFormat pf = image->getPixelFormat();
    if (pf != OX_PIX_FMT_NONE) lastPixelFormat.store(pf);
    // Counted ahead of the adjuster's decision, as the port's input rate depends on it; encodeIn
    // below counts only what was let through.
    codecMetrix->camera.addValue(1);
    if (!context) context = std::make_shared<VRLVideoFrameContext>();

    const auto adjuster = videoOutputAdjuster();
    // With no adjuster set, each image goes on to the encoder.
    if (adjuster && !adjuster->onNewVideoCaptureDataCheckFrameRate(context->isIFrame(), isThumb)) {
        if (!isThumb) {
            VRL_LOGD("thumb=%d  video adjuster skipped this frame. framerate:%d, bitrate:%d", 0,
                     adjuster->getFrameRate(), static_cast<int>(getAverageBitrate()));
            const auto enc = currentEncoder();
            const auto rate = static_cast<uint32_t>(adjuster->getFrameRate());
            // Only the record: the encoder itself keeps its rate.
            if (enc && enc->frameRate.load() != rate) enc->frameRate.store(rate);
        }
        return;
    }
    codecMetrix->encodeIn.addValue(1);
    // Keeps the low 16 bits of the audio sequence number, so 65537 is written as 1.
    if (audioEngine) context->audioSeq = static_cast<uint16_t>(audioEngine->getCurrentRecordingSeqid());
    {
        // Kept as offered, copied before the encoder has it: its thread marks
        // the context of a key frame while this one would still read it.
        auto kept = std::make_shared<VRLVideoFrameContext>(*context);
        vrl::LockGuard lk(stateMutex_);
        // The image is shared, not copied, and only images that the adjuster let through are
        // remembered here.
        lastImage_ = image;
        lastContext_ = std::move(kept);
    }
    // Runs after stateMutex_ is released, so encoding does not hold up threads that set the
    // adjuster or ask for a key frame.
    if (const auto enc = currentEncoder()) enc->encode(image, context, 0, shared_const_buffer::EMPTY());
}

// The base takes the request first; then the last image is offered again, so a still screen need
// not wait for its next change to yield the key frame. With nothing remembered yet, only the base
// call takes effect.
void ScreenRecorderVideoSessionOut::forceIFrame(long long uid, VideoCodecCategory c) {
    VRLVideoSessionOut::forceIFrame(uid, c);
    std::shared_ptr<OXVideoImageBuffer> image;
    std::shared_ptr<VRLVideoFrameContext> context;
    {
        vrl::LockGuard lk(stateMutex_);
        image = lastImage_;
        // A copy of its own: the one kept stays as the capture offered it.
        if (lastContext_) context = std::make_shared<VRLVideoFrameContext>(*lastContext_);
    }
    if (!image) return;
    const int64_t now = vrl::KitClock::wallMs();
    // A recent image is not repeated. Because the shared image is stamped with the present time
    // below, a burst of requests repeats it at most once per kRepeatImageMinAgeMs.
    if (now - static_cast<int64_t>(image->getTs()) < kRepeatImageMinAgeMs) return;
    image->setTs(static_cast<uint64_t>(now));
    if (!context) context = std::make_shared<VRLVideoFrameContext>();
    context->timestamp = now;
    // Takes the full path again, so the repeat counts as an offered image and the adjuster or the
    // skip switch can still drop it.
    processNewVideoCaptureData(image, context);
}
