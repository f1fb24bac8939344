/*
 * Stands in for a video encoder: a worker thread per encoder takes queued frames and hands the
 * wrapper's delegate an 8-byte payload instead of coded video. A process-wide control object
 * supplies the settings an encoder starts with and records which encoders were made and what was
 * called on them. The control and each encoder have their own mutex, and the code here takes them
 * one after the other, never nested. An encoder has to end through destroy(), which stops the
 * worker before the object is freed.
 */
#include "tests/VRLKit/Video/FakeVideoCodec.h"

#include <chrono>
#include <cstring>

#include "VRLSdwan/Utils/KitClock.h"

namespace vrltest {

namespace {
void putBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
// Each high byte is widened to uint32_t before the shift; as a plain int, a byte of 0x80 or more
// shifted by 24 would reach the sign bit.
uint32_t getBE32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
}  // namespace

// Reads back what output() wrote: bytes 0 to 3 are the encoder's serial, bytes 4 to 7 the frame
// number. A shorter buffer gives a default FakeEncodedFrame.
FakeEncodedFrame parseFakeFrame(const shared_const_buffer& frame) {
    FakeEncodedFrame f;
    if (frame.size() < 8) return f;
    f.encoderSerial = getBE32(frame.bytes());
    f.frameNumber = getBE32(frame.bytes() + 4);
    return f;
}

FakeEncoderControl& FakeEncoderControl::instance() {
    // Never destroyed: encoders may still end on pool threads at exit.
    static FakeEncoderControl* c = new FakeEncoderControl;
    return *c;
}

void FakeEncoderControl::resetForTest() {
    // Comes before the lock because it takes the same non-recursive mutex. It also lets go any
    // thread still blocked in isReady(); those threads lower the waiting count themselves, so it
    // is not reset here.
    holdReadyQueries(false);
    std::lock_guard<std::mutex> lk(mutex_);
    readyDelayMs_ = 0;
    hold_ = false;
    category_ = VIDEO_CODEC_H264;
    support_ = VIDEO_CODEC_SUPPORT_SOFTWARE;
    // Only forgets the pointers; encoders still alive go on running and must still be destroyed.
    created_.clear();
    journal_.clear();
    thumbnailFrames_ = 0;
    framesMarkedOnArrival_ = 0;
    nextSerial_ = 1;
}

void* FakeEncoderControl::factory(VRLVideoEncoder* wrapper) {
    FakeEncoderControl& c = instance();
    uint32_t serial;
    {
        // The lock ends before the encoder is built, since its constructor reads the support, hold
        // and category through getters that lock this mutex.
        std::lock_guard<std::mutex> lk(c.mutex_);
        serial = c.nextSerial_++;
    }
    auto* impl = new FakeVideoEncoderImpl(wrapper, serial);
    std::lock_guard<std::mutex> lk(c.mutex_);
    c.created_.push_back(impl);
    return impl;
}

// Read when prepareEncodeContext() runs, so a change does not move an encoder already prepared. A
// negative value means it does not become ready.
void FakeEncoderControl::setReadyDelayMs(int64_t ms) {
    std::lock_guard<std::mutex> lk(mutex_);
    readyDelayMs_ = ms;
}
// Sets what later encoders start with; an existing one is changed through its own setHold().
void FakeEncoderControl::setHold(bool hold) {
    std::lock_guard<std::mutex> lk(mutex_);
    hold_ = hold;
}
void FakeEncoderControl::holdReadyQueries(bool held) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        readyQueriesHeld_ = held;
    }
    readyRelease_.notify_all();
}
size_t FakeEncoderControl::readyQueriesWaiting() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return readyQueriesWaiting_;
}
void FakeEncoderControl::waitWhileReadyQueriesHeld() {
    std::unique_lock<std::mutex> lk(mutex_);
    // The count is seen by others only while a thread really waits: if nothing is held, it goes up
    // and down under one lock.
    ++readyQueriesWaiting_;
    readyRelease_.wait(lk, [this] { return !readyQueriesHeld_; });
    --readyQueriesWaiting_;
}
void FakeEncoderControl::setCategory(VideoCodecCategory c) {
    std::lock_guard<std::mutex> lk(mutex_);
    category_ = c;
}
// A destroyed encoder leaves a null entry, so positions stay stable. The pointers are not owned,
// and a caller must keep an encoder from ending while using it.
std::vector<FakeVideoEncoderImpl*> FakeEncoderControl::created() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return created_;
}
size_t FakeEncoderControl::liveCount() const {
    std::lock_guard<std::mutex> lk(mutex_);
    size_t n = 0;
    for (auto* p : created_) n += p != nullptr ? 1 : 0;
    return n;
}
size_t FakeEncoderControl::createdCount() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return created_.size();
}
std::vector<std::string> FakeEncoderControl::journal() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return journal_;
}
// Entries read like "2:setGopSize 60", the serial first, in the order the calls reached this lock.
void FakeEncoderControl::note(uint32_t serial, const std::string& call) {
    std::lock_guard<std::mutex> lk(mutex_);
    journal_.push_back(std::to_string(serial) + ":" + call);
}
void FakeEncoderControl::countFrame(bool thumbnail, bool marked) {
    std::lock_guard<std::mutex> lk(mutex_);
    thumbnailFrames_ += thumbnail ? 1 : 0;
    framesMarkedOnArrival_ += marked ? 1 : 0;
}
size_t FakeEncoderControl::thumbnailFrames() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return thumbnailFrames_;
}
size_t FakeEncoderControl::framesMarkedOnArrival() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return framesMarkedOnArrival_;
}
int64_t FakeEncoderControl::readyDelayMs() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return readyDelayMs_;
}
bool FakeEncoderControl::hold() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return hold_;
}
VideoCodecCategory FakeEncoderControl::category() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return category_;
}
void FakeEncoderControl::setSupport(VideoCodecSupport s) {
    std::lock_guard<std::mutex> lk(mutex_);
    support_ = s;
}
VideoCodecSupport FakeEncoderControl::support() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return support_;
}

FakeVideoEncoderImpl::FakeVideoEncoderImpl(VRLVideoEncoder* wrapper, uint32_t serial)
    : wrapper_(wrapper),
      serial_(serial),
      support_(FakeEncoderControl::instance().support()),
      hold_(FakeEncoderControl::instance().hold()),
      category_(FakeEncoderControl::instance().category()) {
    // Started in the body, when all members exist, because the worker uses the mutex, the queue
    // and hold_ at once.
    worker_ = std::thread([this] { workerLoop(); });
}

// The worker must be joined or detached by now: destroying a joinable std::thread ends the
// process.
FakeVideoEncoderImpl::~FakeVideoEncoderImpl() = default;

uint32_t FakeVideoEncoderImpl::averageBitRate() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return averageBitRate_;
}
int FakeVideoEncoderImpl::gopSize() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return gopSize_;
}
int FakeVideoEncoderImpl::forcedIFrames() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return forced_;
}
OXVideoSize FakeVideoEncoderImpl::getOutputSize() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return size_;
}
bool FakeVideoEncoderImpl::setOutputSize(OXVideoSize size) {
    FakeEncoderControl::instance().note(serial_, "setOutputSize");
    // A width of 642 is refused (642 % 4 is 2) and the old size stays; the journal has the call
    // either way.
    if (size.width <= 0 || size.width % 4 != 0 || size.height <= 0) return false;
    std::lock_guard<std::mutex> lk(mutex_);
    size_ = size;
    keyNext_ = true;
    return true;
}
void FakeVideoEncoderImpl::setAverageBitRate(uint32_t bps) {
    std::lock_guard<std::mutex> lk(mutex_);
    averageBitRate_ = bps;
}
void FakeVideoEncoderImpl::setGopSize(int frames) {
    FakeEncoderControl::instance().note(serial_, "setGopSize " + std::to_string(frames));
    std::lock_guard<std::mutex> lk(mutex_);
    gopSize_ = frames;
}
VideoCodecCategory FakeVideoEncoderImpl::getVideoCodecCategory() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return category_;
}
bool FakeVideoEncoderImpl::setVideoCodecCategory(VideoCodecCategory c) {
    std::lock_guard<std::mutex> lk(mutex_);
    // Automatic: the fake keeps the codec it has.
    if (c != VIDEO_CODEC_AUTO) category_ = c;
    return true;
}
void FakeVideoEncoderImpl::encode(std::shared_ptr<OXVideoImageBuffer>, std::shared_ptr<VRLVideoFrameContext> context,
                                  int, shared_const_buffer) {
    // Counted before the paused check, so dropped frames are included, and before output() can set
    // the key flag, so only the caller's own marks count.
    FakeEncoderControl::instance().countFrame(wrapper_->isThumb.load(), context && context->isIFrame());
    std::lock_guard<std::mutex> lk(mutex_);
    if (paused_ || stopping_) return;
    // Without an earlier prepareEncodeContext() the first accepted frame makes the encoder ready
    // at once, whatever delay is set.
    if (!prepared_) {
        prepared_ = true;
        readyAtMs_ = vrl::KitClock::steadyMs();
    }
    // A null context is replaced because output() sets a flag on it.
    queue_.push_back(Item{context ? context : std::make_shared<VRLVideoFrameContext>()});
    cv_.notify_all();
}
void FakeVideoEncoderImpl::forceIFrame() {
    std::lock_guard<std::mutex> lk(mutex_);
    keyNext_ = true;
    // Several requests before the next frame give one key frame, but each one is counted.
    ++forced_;
}
void FakeVideoEncoderImpl::invalidEncodeConfig() {
    FakeEncoderControl::instance().note(serial_, "invalidEncodeConfig");
    std::lock_guard<std::mutex> lk(mutex_);
    keyNext_ = true;
}
void FakeVideoEncoderImpl::pause(bool paused) {
    FakeEncoderControl::instance().note(serial_, paused ? "pause(true)" : "pause(false)");
    std::lock_guard<std::mutex> lk(mutex_);
    // Affects new frames only; those already queued are still output.
    paused_ = paused;
}
void FakeVideoEncoderImpl::prepareEncodeContext(OXPixelFormat, const OXVideoSize& size) {
    FakeEncoderControl::instance().note(serial_, "prepareEncodeContext");
    const int64_t delay = FakeEncoderControl::instance().readyDelayMs();
    std::lock_guard<std::mutex> lk(mutex_);
    size_ = size;
    prepared_ = true;
    // With a delay of 200 at clock 5000 the encoder is ready from 5200; -1 is the mark isReady()
    // rejects.
    readyAtMs_ = delay < 0 ? -1 : vrl::KitClock::steadyMs() + delay;
}
int FakeVideoEncoderImpl::pendingFrameCnt() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return static_cast<int>(queue_.size());
}
bool FakeVideoEncoderImpl::isReady() {
    // Waits before taking the encoder's own mutex, so its other methods stay usable while the
    // query is held.
    FakeEncoderControl::instance().waitWhileReadyQueriesHeld();
    std::lock_guard<std::mutex> lk(mutex_);
    return prepared_ && readyAtMs_ >= 0 && vrl::KitClock::steadyMs() >= readyAtMs_;
}

// Outputs on the caller's thread and ignores hold_. A negative countLimit empties the queue; with
// 5 frames and a limit of 3, two remain if nobody else takes or adds any. The pause of interval ms
// also follows the last frame.
void FakeVideoEncoderImpl::flush(int interval, int countLimit) {
    FakeEncoderControl::instance().note(serial_, "flush");
    int done = 0;
    for (;;) {
        if (countLimit >= 0 && done >= countLimit) break;
        Item item;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            if (queue_.empty()) break;
            item = queue_.front();
            queue_.pop_front();
        }
        output(item);
        ++done;
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    }
}

// The order matters: stop the worker, leave the control's list, then free the object, so created()
// does not hand out a freed encoder. Frames still queued are dropped.
void FakeVideoEncoderImpl::destroy() {
    FakeEncoderControl::instance().note(serial_, "destroy");
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stopping_ = true;
        cv_.notify_all();
    }
    {
        FakeEncoderControl& c = FakeEncoderControl::instance();
        std::lock_guard<std::mutex> lk(c.mutex_);
        for (auto& p : c.created_)
            if (p == this) p = nullptr;
    }
    // A thread cannot join itself. selfDelete_ needs no lock, as it is set and read on the worker
    // thread alone.
    if (worker_.get_id() == std::this_thread::get_id()) {
        // Ended from inside its own output: the worker frees it on the way out.
        selfDelete_ = true;
        worker_.detach();
        return;
    }
    worker_.join();
    delete this;
}

void FakeVideoEncoderImpl::workerLoop() {
    runWorker();
    // Must stay the last statement: no member may be touched after it.
    if (selfDelete_) delete this;
}

void FakeVideoEncoderImpl::runWorker() {
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> lk(mutex_);
            // Holding keeps frames in the queue, but stopping_ wins over it, so a held encoder can
            // still be destroyed.
            cv_.wait(lk, [&] { return stopping_ || (!hold_ && !queue_.empty()); });
            if (stopping_) return;
            item = queue_.front();
            queue_.pop_front();
        }
        output(item);
    }
}

void FakeVideoEncoderImpl::setHold(bool hold) {
    std::lock_guard<std::mutex> lk(mutex_);
    hold_ = hold;
    cv_.notify_all();
}

void FakeVideoEncoderImpl::output(const Item& item) {
    // Keeps the worker and flush() from overlapping, so frame numbers reach the delegate in rising
    // order.
    std::lock_guard<std::mutex> out(outputMutex_);
    uint8_t payload[8];
    {
        std::lock_guard<std::mutex> lk(mutex_);
        ++frameNumber_;
        putBE32(payload, serial_);
        putBE32(payload + 4, frameNumber_);
        // With a gopSize_ of 30, frames 1, 31 and 61 are key frames; at 0 only keyNext_ makes one.
        // A request that falls on such a frame is used up by it.
        if (keyNext_ || (gopSize_ > 0 && frameNumber_ % static_cast<uint32_t>(gopSize_) == 1)) {
            item.context->setFlag(VRLVideoFrameFlagIFrame);
            keyNext_ = false;
        }
    }
    // Called without mutex_, so the delegate may call back, for example forceIFrame() or destroy()
    // on the worker thread. With no delegate the frame is lost but its number is used.
    if (auto d = wrapper_->getDelegate()) d->encodeOutput(shared_const_buffer(payload, sizeof(payload)), item.context, 0, 0);
}

}  // namespace vrltest
