/*
 * Forwards decoder calls to an implementation made once, at construction, and supplies a neutral
 * answer when there is none. impl_ is set in the constructor and cleared only in the destructor,
 * so the calls in between test it without a lock. The delegate can change at any time and has its
 * own mutex.
 */
#include "VRLKit/Video/VRLVideoDecoder.h"

std::shared_ptr<VRLVideoDecoder> VRLVideoDecoder::init() { return std::make_shared<VRLVideoDecoder>(); }

std::shared_ptr<VRLVideoDecoder> VRLVideoDecoder::init(Factory factory) {
    return std::make_shared<VRLVideoDecoder>(factory);
}

VRLVideoDecoder::VRLVideoDecoder() = default;

VRLVideoDecoder::VRLVideoDecoder(Factory factory) {
    // The factory gets this wrapper while it is still being constructed, so hasImpl() is false
    // during the call. A null result leaves the wrapper in its default-answer mode.
    if (factory) impl_ = static_cast<VRLVideoDecoderImpl*>(factory(this));
}

VRLVideoDecoder::~VRLVideoDecoder() {
    if (!impl_) return;
    // Pausing and dropping the codec context come before the delegate goes, and destroy() comes
    // last because the implementation must not be used after it.
    impl_->pause(true);
    impl_->invalidDecodeConfig();
    resetDelegate();
    VRLVideoDecoderImpl* impl = impl_;
    impl_ = nullptr;
    impl->destroy();
}

std::shared_ptr<VRLVideoDecoderDelegate> VRLVideoDecoder::getDelegate() const {
    vrl::LockGuard lk(delegateMutex_);
    return delegate_;
}

void VRLVideoDecoder::setDelegate(std::shared_ptr<VRLVideoDecoderDelegate> d) {
    // Keeps the previous receiver alive until the lock is released, so its destructor never runs
    // under delegateMutex_ and may call back into this decoder.
    std::shared_ptr<VRLVideoDecoderDelegate> old;
    {
        vrl::LockGuard lk(delegateMutex_);
        old = std::move(delegate_);
        delegate_ = std::move(d);
    }
}

void VRLVideoDecoder::decode(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context) {
    if (impl_) impl_->decode(std::move(frame), std::move(context));
}
// Without an implementation nothing is pending, so the answer is true and a caller waiting for the
// last frame does not stall.
bool VRLVideoDecoder::isLastFrameDecoded() const { return impl_ ? impl_->isLastFrameDecoded() : true; }
std::string VRLVideoDecoder::detailTimeCost() const { return impl_ ? impl_->detailTimeCost() : std::string(); }
int VRLVideoDecoder::lastAvgFrameTimeCost() const { return impl_ ? impl_->lastAvgFrameTimeCost() : -1; }
VRLPublicIndicator VRLVideoDecoder::getCodecCostTimeMetrix() {
    return impl_ ? impl_->getCodecCostTimeMetrix() : VRLPublicIndicator{};
}
VideoCodecSupport VRLVideoDecoder::queryCodecSupport(VideoCodecCategory c) const {
    return impl_ ? impl_->queryCodecSupport(c) : VIDEO_CODEC_SUPPORT_NONE;
}
int32_t VRLVideoDecoder::isHardwareAccelerated() const { return impl_ ? impl_->isHardwareAccelerated() : 0; }
bool VRLVideoDecoder::setVideoCodecMode(VideoCodecMode mode) const { return impl_ && impl_->setVideoCodecMode(mode); }

void VRLVideoDecoder::invalidate() {
    if (impl_) impl_->invalidDecodeConfig();
}

void VRLVideoDecoder::stop() {
    if (!impl_) return;
    impl_->pause(true);
    impl_->invalidDecodeConfig();
}

void VRLVideoDecoder::resume() {
    if (impl_) impl_->pause(false);
}
