/*
 * Forwards encoder calls to an implementation made once, at construction, and returns a fixed
 * default when there is none. Bitrate, GOP size and frame rate are also kept in atomics on the
 * wrapper, where the implementation can read them through its back pointer. Each setter has its
 * own rule for when the stored value changes, so check the order of store and forward before
 * altering one. Teardown runs pause, delegate reset, then destroy.
 */
#include "VRLKit/Video/VRLVideoEncoder.h"

std::shared_ptr<VRLVideoEncoder> VRLVideoEncoder::init() { return std::make_shared<VRLVideoEncoder>(); }

std::shared_ptr<VRLVideoEncoder> VRLVideoEncoder::init(Factory factory) {
    return std::make_shared<VRLVideoEncoder>(factory);
}

VRLVideoEncoder::VRLVideoEncoder() = default;

VRLVideoEncoder::VRLVideoEncoder(Factory factory) {
    // Calling the factory from the body means the settings and the delegate lock are already
    // initialised when it receives this wrapper. The cast from void* does no adjustment, so a
    // factory has to convert its object to VRLVideoEncoderImpl* before returning it as void*; with
    // multiple inheritance another base's address would be misread.
    if (factory) impl_ = static_cast<VRLVideoEncoderImpl*>(factory(this));
}

VRLVideoEncoder::~VRLVideoEncoder() {
    if (!impl_) return;
    // Input is paused before the delegate is removed, so the receiver is not taken away while new
    // frames are still being accepted.
    impl_->pause(true);
    resetDelegate();
    // The implementation frees itself; the wrapper never touches it again.
    VRLVideoEncoderImpl* impl = impl_;
    impl_ = nullptr;
    impl->destroy();
}

std::shared_ptr<VRLVideoEncoderDelegate> VRLVideoEncoder::getDelegate() const {
    // The returned copy is a reference of its own, so the receiver stays alive through the
    // caller's use even if setDelegate replaces it meanwhile.
    vrl::LockGuard lk(delegateMutex_);
    return delegate_;
}

void VRLVideoEncoder::setDelegate(std::shared_ptr<VRLVideoEncoderDelegate> d) {
    std::shared_ptr<VRLVideoEncoderDelegate> old;
    {
        vrl::LockGuard lk(delegateMutex_);
        old = std::move(delegate_);
        delegate_ = std::move(d);
    }
    // `old` may be the last reference: it ends outside the lock.
}

void VRLVideoEncoder::setAverageBitRate(uint32_t bps) {
    // Stored before forwarding, so an implementation that reads averageBitRate during the call
    // sees the new value. Without an implementation the value is still kept.
    averageBitRate.store(bps);
    if (impl_) impl_->setAverageBitRate(bps);
}

void VRLVideoEncoder::setGopSize(int frames) {
    // A repeated value is not forwarded. The stored size starts at 30, so setting 30 on a new
    // encoder never reaches the implementation, while 60 does.
    if (gopSize.load() == frames) return;
    gopSize.store(frames);
    if (impl_) impl_->setGopSize(frames);
}

void VRLVideoEncoder::setExpectedFrameRate(uint32_t fps) {
    // Unlike the bitrate, the rate is not stored without an implementation: frameRate then stays
    // at 30 whatever is asked. With one, the store follows the forward, so code reading frameRate
    // inside the call still sees the old rate.
    if (!impl_) return;
    impl_->setExpectedFrameRate(fps);
    frameRate.store(fps);
}

OXVideoSize VRLVideoEncoder::getOutputSize() const { return impl_ ? impl_->getOutputSize() : OXVideoSize{}; }
bool VRLVideoEncoder::setOutputSize(OXVideoSize size) { return impl_ && impl_->setOutputSize(size); }
bool VRLVideoEncoder::setMaxBitRate(uint32_t bps) { return impl_ && impl_->setMaxBitRate(bps); }
VideoCodecCategory VRLVideoEncoder::getVideoCodecCategory() const {
    return impl_ ? impl_->getVideoCodecCategory() : VIDEO_CODEC_NONE;
}
bool VRLVideoEncoder::setVideoCodecCategory(VideoCodecCategory c) { return impl_ && impl_->setVideoCodecCategory(c); }
VRLPublicIndicator VRLVideoEncoder::getCodecCostTimeMetrix() const {
    return impl_ ? impl_->getCodecCostTimeMetrix() : VRLPublicIndicator{};
}
VideoCodecMode VRLVideoEncoder::getVideoCodecMode() const {
    return impl_ ? impl_->getVideoCodecMode() : VIDEO_CODEC_MODE_AUTO;
}
bool VRLVideoEncoder::setVideoCodecMode(VideoCodecMode mode) { return impl_ && impl_->setVideoCodecMode(mode); }
void VRLVideoEncoder::encode(std::shared_ptr<OXVideoImageBuffer> image, std::shared_ptr<VRLVideoFrameContext> context,
                             int seiType, shared_const_buffer seiPayload) {
    if (impl_) impl_->encode(std::move(image), std::move(context), seiType, std::move(seiPayload));
}
void VRLVideoEncoder::forceIFrame() {
    if (impl_) impl_->forceIFrame();
}
void VRLVideoEncoder::invalidEncodeConfig() {
    if (impl_) impl_->invalidEncodeConfig();
}
void VRLVideoEncoder::pause(bool paused) {
    if (impl_) impl_->pause(paused);
}
VideoCodecSupport VRLVideoEncoder::queryCodecSupport(VideoCodecCategory c) const {
    return impl_ ? impl_->queryCodecSupport(c) : VIDEO_CODEC_SUPPORT_NONE;
}
int32_t VRLVideoEncoder::isHardwareAccelerated() const { return impl_ ? impl_->isHardwareAccelerated() : 0; }
void VRLVideoEncoder::prepareEncodeContext(OXPixelFormat format, const OXVideoSize& size) {
    if (impl_) impl_->prepareEncodeContext(format, size);
}
std::string VRLVideoEncoder::detailTimeCost() const { return impl_ ? impl_->detailTimeCost() : std::string(); }
// Here -1 stands for no implementation, which tells it apart from an empty queue; getPendingTasks
// answers 0 in both cases.
int VRLVideoEncoder::pendingFrameCnt() const { return impl_ ? impl_->pendingFrameCnt() : -1; }
void VRLVideoEncoder::flush(int interval, int countLimit) {
    if (impl_) impl_->flush(interval, countLimit);
}
bool VRLVideoEncoder::isReady() { return impl_ && impl_->isReady(); }
bool VRLVideoEncoder::setRateControlMethod(RateControlMethod m) { return impl_ && impl_->setRateControlMethod(m); }
RateControlMethod VRLVideoEncoder::getRateControlMethod() const {
    return impl_ ? impl_->getRateControlMethod() : RATE_CONTROL_VBR;
}
bool VRLVideoEncoder::setVideoContentType(VideoContentType t) { return impl_ && impl_->setVideoContentType(t); }
VideoContentType VRLVideoEncoder::getVideoContentType() const {
    return impl_ ? impl_->getVideoContentType() : VIDEO_CONTENT_CAMERA;
}
bool VRLVideoEncoder::SetMaxDelayTasks(int tasks) { return impl_ && impl_->SetMaxDelayTasks(tasks); }
int VRLVideoEncoder::getPendingTasks() const { return impl_ ? impl_->getPendingTasks() : 0; }
void VRLVideoEncoder::addExcludeEncoder(const std::string& name) const {
    if (impl_) impl_->addExcludeEncoder(name);
}
void VRLVideoEncoder::clearExcludeEncoders() const {
    if (impl_) impl_->clearExcludeEncoders();
}

void VRLVideoEncoder::handleEnterBackground() { pause(true); }

void VRLVideoEncoder::handleEnterForeground() {
    // The old context is dropped while the encoder is still paused, so the first frame accepted
    // after the resume cannot be encoded with it.
    invalidEncodeConfig();
    pause(false);
}
