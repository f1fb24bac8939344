#pragma once
// A reference-counted view of another frame: one capture buffer can be handed
// on while the capturer keeps it. All shares of one core see the same pixels;
// the last share to go deletes the wrapped frame.

#include <atomic>
#include <memory>

#include "OXKit/ScreenRecorder/screen/DesktopFrame.h"

// Owns the wrapped frame; the count changes atomically so shares may be made
// and dropped on different threads.
class RefCountedDesktopFrame {
public:
    explicit RefCountedDesktopFrame(std::unique_ptr<DesktopFrame> frame) : value_(std::move(frame)) {}
    virtual ~RefCountedDesktopFrame() = default;
    virtual void AddRef() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
    virtual void Release() {
        if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    virtual bool HasOneRef() const { return ref_count_.load(std::memory_order_acquire) == 1; }
    DesktopFrame* frame() const { return value_.get(); }

private:
    std::unique_ptr<DesktopFrame> value_;
    std::atomic<int32_t> ref_count_{0};
};

class SharedDesktopFrame : public DesktopFrame {
public:
    // Takes ownership; the core ends with this one reference.
    static std::unique_ptr<SharedDesktopFrame> Wrap(std::unique_ptr<DesktopFrame> frame);
    explicit SharedDesktopFrame(RefCountedDesktopFrame* core);
    ~SharedDesktopFrame() override;

    // Another view of the same core; this frame's information wins.
    std::unique_ptr<SharedDesktopFrame> Share();
    bool ShareFrameWith(const SharedDesktopFrame& other) const { return core_ == other.core_; }
    bool IsShared() const { return core_ != nullptr; }
    // True while no other share of the core exists: its pixels may be written.
    bool IsSoleOwner() const { return core_ != nullptr && core_->HasOneRef(); }
    DesktopFrame* GetUnderlyingFrame() const { return core_ ? core_->frame() : nullptr; }

    int buffer_type() const override;
    void* buffer() const override;

private:
    RefCountedDesktopFrame* core_;
};
