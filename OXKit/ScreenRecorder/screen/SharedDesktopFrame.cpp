/*
 * Lets several frame objects show one pixel buffer: each takes a counted reference to a common
 * core in its constructor and gives it back in its destructor, and the core owns the wrapped
 * frame.
 */
#include "OXKit/ScreenRecorder/screen/SharedDesktopFrame.h"

std::unique_ptr<SharedDesktopFrame> SharedDesktopFrame::Wrap(std::unique_ptr<DesktopFrame> frame) {
    if (!frame) return nullptr;
    auto* core = new RefCountedDesktopFrame(std::move(frame));
    // The count goes from 0 to 1 here, to 2 in the constructor and back to 1 after Release, so the
    // returned share is the one holder.
    core->AddRef();
    auto shared = std::make_unique<SharedDesktopFrame>(core);
    core->Release();
    return shared;
}

SharedDesktopFrame::SharedDesktopFrame(RefCountedDesktopFrame* core)
    : DesktopFrame(core->frame()->size(), core->frame()->stride(), core->frame()->data()), core_(core) {
    core_->AddRef();
    CopyFrameInfoFrom(*core_->frame());
}

SharedDesktopFrame::~SharedDesktopFrame() {
    if (core_) core_->Release();
}

std::unique_ptr<SharedDesktopFrame> SharedDesktopFrame::Share() {
    if (!core_) return nullptr;
    auto share = std::make_unique<SharedDesktopFrame>(core_);
    share->CopyFrameInfoFrom(*this);
    return share;
}

int SharedDesktopFrame::buffer_type() const { return core_ ? core_->frame()->buffer_type() : kBufferMemory; }

void* SharedDesktopFrame::buffer() const { return core_ ? core_->frame()->buffer() : nullptr; }
