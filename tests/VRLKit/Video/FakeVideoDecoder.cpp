#include "tests/VRLKit/Video/FakeVideoDecoder.h"

#include <chrono>

#include "tests/VRLKit/Video/TestImages.h"

namespace vrltest {

namespace {
std::atomic<FakeVideoDecoderImpl*> gLast{nullptr};
// The worker only finishes the image it is delivering, so this is never
// reached; it only keeps a stuck delegate from freeing the object under it.
constexpr std::chrono::hours kWorkerJoinWait{1};
}

void* FakeVideoDecoderImpl::factory(VRLVideoDecoder* wrapper) {
    auto* impl = new FakeVideoDecoderImpl(wrapper);
    gLast.store(impl);
    return impl;
}

FakeVideoDecoderImpl* FakeVideoDecoderImpl::last() { return gLast.load(); }

FakeVideoDecoderImpl::FakeVideoDecoderImpl(VRLVideoDecoder* wrapper) : wrapper_(wrapper) {
    worker_ = VRLThread("FakeVideoDecoder", [this] { runThenEnd(); });
}

void FakeVideoDecoderImpl::decode(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (paused_.load()) return;
    if (context) context->decodeMark = 1;
    queue_.push_back(Item{std::move(frame), std::move(context)});
    cv_.notify_all();
}

bool FakeVideoDecoderImpl::isLastFrameDecoded() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return queue_.empty() && !busy_;
}

void FakeVideoDecoderImpl::destroy() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stopping_ = true;
        cv_.notify_all();
    }
    // The decoder counts as gone only once its worker is joined or with the
    // reaper: a test that then waits for the reaper finds the worker there.
    FakeVideoDecoderImpl* self = this;
    if (worker_.isCurrent()) {
        // Ended from inside its own delivery: the worker cannot wait for
        // itself, so the reaper joins it and it frees the object on its way out.
        worker_.join();
        selfDelete_ = true;
        gLast.compare_exchange_strong(self, nullptr);
        return;
    }
    worker_.join(kWorkerJoinWait);
    gLast.compare_exchange_strong(self, nullptr);
    delete this;
}

void FakeVideoDecoderImpl::runThenEnd() {
    run();
    if (selfDelete_) delete this;
}

void FakeVideoDecoderImpl::run() {
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> lk(mutex_);
            cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            item = queue_.front();
            queue_.pop_front();
            busy_ = true;
        }
        if (auto d = wrapper_->getDelegate()) {
            if (failing.load()) {
                d->decodeFailedNeedIFrame();
            } else {
                decoded.fetch_add(1);
                d->decodeOutput(makeI420(16, 16), item.context);
            }
        }
        std::lock_guard<std::mutex> lk(mutex_);
        busy_ = false;
    }
}

}  // namespace vrltest
