/*
 * Turns one grab request into an output image. The settings and capturer are taken under the
 * session's lock; the cursor, screen grab, window exclusion and conversion then run under
 * grab_mutex alone, and the statistics are added back at the end. The cursor callbacks fire within
 * that same grab, so shape and position are in place before the merge reads them. When the screen
 * is unchanged, or exclusion or merging fails, the previous image goes out again with a new time.
 */
#include "OXKit/ScreenRecorder/screen/ScreenCaptureCore.h"

#include "OXKit/ScreenRecorder/screen/ScreenCaptureManager.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
// Durations use the steady clock; the time stamped on an image comes from the wall clock.
int64_t NowMs() { return vrl::KitClock::steadyMs(); }
}  // namespace

// The last image goes too, so a picture from this capturer cannot be re-sent for the next one.
// With no capturer held, only the fields are cleared.
void ScreenCaptureImpl::Core::GiveBackLocked() {
    if (grab_capturer) ScreenCaptureManager::Release(grab_capturer, grab_source);
    grab_capturer.reset();
    grab_source.reset();
    last_output.reset();
}

void ScreenCaptureImpl::Core::CreateVideoProcessor(bool hw) {
    // Waits for a running grab to end, as that grab may be using the processor replaced here.
    vrl::LockGuard grab(grab_mutex);
    processor = VideoProcessor::Create(hw, output_hw_surface.load());
}

bool ScreenCaptureImpl::Core::Grab(std::shared_ptr<OXVideoImageBuffer>& out) {
    // Taken before mutex, and held to the end, so grabs from the capture thread and from Grab
    // clients run one at a time.
    vrl::LockGuard grab(grab_mutex);
    std::shared_ptr<WindowExcluderBase> excluder;
    std::shared_ptr<ScreenCaptureBase> previous;
    std::shared_ptr<ScreenSource> previous_source;
    uint64_t generation = 0;
    {
        vrl::LockGuard lock(mutex);
        if (!capturer) return false;
        // Holding a reference keeps the excluder alive if the session replaces it during the grab.
        excluder = this->excluder;
        generation = source_generation;
        // The generation is compared as well because a new source may come with the same capturer.
        if (capturer != grab_capturer || generation != grab_generation) {
            // A new capturer or a new source: the grab starts afresh with it.
            previous = std::move(grab_capturer);
            previous_source = std::move(grab_source);
            grab_capturer = capturer;
            // A new object has a new address, so the capturer treats this source as one it has
            // handed nothing to.
            grab_source = std::make_shared<ScreenSource>(*source);
            grab_generation = generation;
            last_output.reset();
        } else {
            // Copying in place picks up changed settings while keeping the address by which the
            // capturer knows this source.
            grab_source->CopyFrom(*source);
        }
    }
    // Done after the session's lock is dropped, to keep that lock brief.
    if (previous) ScreenCaptureManager::Release(previous, previous_source);
    Counts counts;
    const bool ok = GrabLocked(excluder, out, counts);
    bool let_go = false;
    {
        vrl::LockGuard lock(mutex);
        this->counts.frames += counts.frames;
        this->counts.reuses += counts.reuses;
        this->counts.total += counts.total;
        this->counts.grab += counts.grab;
        this->counts.mouse += counts.mouse;
        this->counts.exclude += counts.exclude;
        this->counts.merge += counts.merge;
        // What the capturer learnt about the source (its display's id, the
        // time of the grab) goes back to the settings it was copied from.
        if (generation == source_generation) {
            source->screen_id_ = grab_source->screen_id_;
            source->ts_ = grab_source->ts_;
        }
        let_go = capturer != grab_capturer;
    }
    // The session let go of the capturer while this grab ran: this may be
    // its last user.
    if (let_go) GiveBackLocked();
    return ok;
}

bool ScreenCaptureImpl::Core::OutputBufferedFrame(std::shared_ptr<OXVideoImageBuffer>& out, int64_t grabbed_wall_ms,
                                                  Counts& counts) {
    if (!last_output) {
        VRL_LOGW("invalid buffered frame - this: %p", session);
        return false;
    }
    // The image is shared, not copied, so a reuse costs no conversion; its time is rewritten in
    // place.
    out = last_output;
    out->setTs(static_cast<uint64_t>(grabbed_wall_ms));
    ++counts.reuses;
    return true;
}

bool ScreenCaptureImpl::Core::GrabLocked(const std::shared_ptr<WindowExcluderBase>& excluder,
                                         std::shared_ptr<OXVideoImageBuffer>& out, Counts& counts) {
    const int64_t t0 = NowMs();
    // Runs before the screen grab; the callbacks fill cursor and cursor_position, which exclusion
    // and merging use below.
    if (cursor_monitor) cursor_monitor->Capture();
    const int64_t t1 = NowMs();
    // An image is the screen as it was when the grab asked for it: the time
    // its conversion takes (and a busy machine's delays meanwhile) would
    // otherwise put the picture behind the sound recorded beside it.
    const int64_t grabbed_wall_ms = vrl::KitClock::wallMs();
    std::shared_ptr<DesktopFrame> frame;
    bool updated = false;
    const bool ok = grab_capturer->Grab(grab_source, frame, updated);
    if (!ok || !frame) {
        VRL_LOGW("Grab failed - this: %p, capture: %p, ret: %d, frame: %p, type: %d", session,
                 static_cast<void*>(grab_capturer.get()), ok ? 1 : 0, static_cast<void*>(frame.get()), client_type.load());
        // Success without a frame re-sends the last image; a failed grab returns false and leaves
        // out untouched.
        return ok ? OutputBufferedFrame(out, grabbed_wall_ms, counts) : false;
    }
    // While windows are excluded a still screen can change what must be
    // shown (an excluded window moved), so the image is made again.
    // The first frame after exclusion ended is made again too, or the
    // painted-out picture would be re-sent until the screen changes.
    const bool excluding = excluder && excluder->IsNeedMergeExtra();
    // True for a single grab: last_excluding is overwritten on the next line, so the grab after it
    // may reuse the image again.
    const bool exclusion_ended = last_excluding && !excluding;
    last_excluding = excluding;
    if (last_output && !updated && !excluding && !exclusion_ended)
        return OutputBufferedFrame(out, grabbed_wall_ms, counts);
    const int64_t t2 = NowMs();
    const ScreenSource& source = *grab_source;
    DesktopRect rect;
    switch (source.mode_) {
        case ScreenSource::kDesktop: rect = source.screen_rect_; break;
        case ScreenSource::kWindow: rect = source.window_rect_; break;
        case ScreenSource::kRegion: rect = source.region_rect_; break;
        default: break;
    }
    OXVideoSize capture_size{rect.width(), rect.height()};
    // The frame's real size wins over the configured rectangle: a 1920x1080 window whose frame is
    // 1918x1078 is converted as 1918x1078. An unknown mode leaves rect empty and ends here too.
    if (capture_size.width != frame->size().width() || capture_size.height != frame->size().height())
        capture_size = OXVideoSize{frame->size().width(), frame->size().height()};
    const OXVideoSize target{source.target_width_, source.target_height_};
    // Patches are placed on the display's frame; a region is cut out of it
    // afterwards, so exclusion runs for desktop sources only.
    merge_info.Clear();
    if (excluding && source.mode_ == ScreenSource::kDesktop &&
        !excluder->Grab(grab_source, cursor_position, merge_info)) {
        VRL_LOGW("exclude failed - this: %p, exclude: %p", session, static_cast<void*>(excluder.get()));
        // The older image is sent rather than a new one that would show the excluded windows. With
        // no older image the grab fails.
        return OutputBufferedFrame(out, grabbed_wall_ms, counts);
    }
    const int64_t t3 = NowMs();
    // A session whose thread ran and ended holds no processor any more.
    if (!processor) processor = VideoProcessor::Create(false, false);
    // Sized for the whole frame; a region cut out below sets the processor up again with its own
    // size.
    processor->ReInitialize(OX_PIX_FMT_BGRA, source.pixel_format_, capture_size, target);
    std::shared_ptr<OXVideoImageBuffer> image;
    // Region and screen rectangles share desktop coordinates, so the screen's origin is
    // subtracted: a region at 2020 on a screen starting at 1920 begins at column 100. A region
    // that does not fit inside the frame takes the other branch, which merges the frame uncut.
    if (source.mode_ == ScreenSource::kRegion && source.region_rect_.width() > 0 &&
        DesktopRect::MakeSize(frame->size()).ContainsRect(
            DesktopRect::MakeXYWH(source.region_rect_.left() - source.screen_rect_.left(),
                                  source.region_rect_.top() - source.screen_rect_.top(),
                                  source.region_rect_.width(), source.region_rect_.height()))) {
        // A region is cut out of its screen's frame.
        auto cut_frame = std::make_shared<BasicDesktopFrame>(source.region_rect_.size());
        BasicDesktopFrame& cut = *cut_frame;
        cut.CopyPixelsFrom(*frame,
                           DesktopVector(source.region_rect_.left() - source.screen_rect_.left(),
                                         source.region_rect_.top() - source.screen_rect_.top()),
                           DesktopRect::MakeSize(cut.size()));
        cut.CopyFrameInfoFrom(*frame);
        // The cut keeps its place on the desktop: a frame at (1920, 0) cut at (100, 50) gets
        // (2020, 50).
        cut.set_top_left(frame->top_left().add(DesktopVector(source.region_rect_.left() - source.screen_rect_.left(),
                                                             source.region_rect_.top() - source.screen_rect_.top())));
        processor->ReInitialize(OX_PIX_FMT_BGRA, source.pixel_format_,
                                OXVideoSize{cut.size().width(), cut.size().height()}, target);
        std::shared_ptr<DesktopFrame> region = std::move(cut_frame);
        image = processor->Merge(region, merge_info, cursor, cursor_position);
    } else {
        image = processor->Merge(frame, merge_info, cursor, cursor_position);
    }
    const int64_t t4 = NowMs();
    if (!image) {
        VRL_LOGW("Merge failed - this: %p, capture: %p, exclude: %p, processor: %p, type: %d", session,
                 static_cast<void*>(grab_capturer.get()), static_cast<void*>(excluder.get()),
                 static_cast<void*>(processor.get()), client_type.load());
        return OutputBufferedFrame(out, grabbed_wall_ms, counts);
    }
    image->setTs(static_cast<uint64_t>(grabbed_wall_ms));
    last_output = image;
    out = image;
    ++counts.frames;
    // The four parts add up to the total. Times of 100, 102, 110, 111 and 120 give mouse 2, grab
    // 8, exclude 1, merge 9 and total 20. Reused images add no time, so averages belong over
    // frames alone.
    counts.total += t4 - t0;
    counts.grab += t2 - t1;
    counts.mouse += t1 - t0;
    counts.exclude += t3 - t2;
    counts.merge += t4 - t3;
    return true;
}

void ScreenCaptureImpl::Core::OnMouseCursor(MouseCursor* cursor_in) {
    if (!cursor_in || last_cursor_error != 0)
        VRL_LOGW("this: %p, last error: %d, cursor: %p", session, last_cursor_error, static_cast<void*>(cursor_in));
    last_cursor_error = 0;
    // Takes ownership and frees the previous shape; null leaves no cursor to draw.
    cursor.reset(cursor_in);
}

void ScreenCaptureImpl::Core::OnMouseCursorPosition(const DesktopVector& position) {
    if (last_cursor_error != 0) VRL_LOGW("this: %p, last error: %d", session, last_cursor_error);
    last_cursor_error = 0;
    cursor_position = position;
}

void ScreenCaptureImpl::Core::OnCaptureMouseCursorError(unsigned int code) {
    // A repeated code is logged once, until a success resets it. The last shape and position stay
    // in use meanwhile.
    if (code != last_cursor_error)
        VRL_LOGW("this: %p, error code: %d, last error: %d", session, code, last_cursor_error);
    last_cursor_error = code;
}

bool ScreenCaptureImpl::Core::ReCreateCapturer(int type, std::shared_ptr<ScreenSource>& new_source) {
    VRL_LOGW("this: %p, type: %d, source: %s", session, type, new_source->to_string().c_str());
    if (!capturer) {
        VRL_LOGE("invalid state - this: %p", session);
        return false;
    }
    // The new capturer is obtained before the old one is released, so a failure leaves the session
    // with a capturer.
    auto fresh = ScreenCaptureManager::Get(type, new_source);
    if (!fresh) {
        VRL_LOGE("failed - this: %p, source: %s", session, source->to_string().c_str());
        return false;
    }
    // Released with the old source. This method does not store new_source, so replacing source and
    // raising its generation is left to the caller. A grab still running holds its own reference
    // and gives it back when it sees the change.
    ScreenCaptureManager::Release(capturer, source);
    capturer = fresh;
    return true;
}

int ScreenCaptureImpl::Core::CurrentAdjustedFps() {
    int set_fps = 0;
    {
        vrl::LockGuard lock(mutex);
        set_fps = frame_rate;
    }
    // Works on the copied rate, outside the lock.
    return AdjustFpsForThisMachine(set_fps, share_mode.load());
}

void ScreenCaptureImpl::Core::PacedSleep(uint64_t run, int64_t ms) {
    vrl::UniqueLock lock(mutex);
    // The run number matters when a stop is followed quickly by a start: if run 3 sleeps while run
    // 4 begins, running is true again, yet run 3 still wakes. Other signals, such as an ended
    // hand-over, do not shorten the sleep.
    changed.wait_for(lock, std::chrono::milliseconds(ms), [this, run]() VRL_REQUIRES(mutex) { return !RunningLocked(run); });
}

std::shared_ptr<WindowExcluderBase> ScreenCaptureImpl::Core::CurrentExcluder() {
    std::shared_ptr<WindowExcluderBase> held;
    {
        vrl::LockGuard lock(mutex);
        held = excluder;
    }
    if (!held) VRL_LOGE("invalid window exclude - this: %p", session);
    // May be null, so callers must check it.
    return held;
}
