/*
 * Captures one display or the whole desktop from the X server, delivering a frame only when
 * something changed. Start subscribes to damage and layout notices; each CaptureFrame drains them
 * into an invalid region, refreshes the layout if it differs, and has CgBlit copy pixels into the
 * next slot of a frame ring. The callback gets a share of that slot. ScreenConfigurationChanged
 * resets bounds, ring and invalid region together, because their coordinates and sizes depend on
 * each other.
 */
#include "OXKit/ScreenRecorder/platform/linux/ScreenCapturerX11.h"

#include <X11/extensions/Xrandr.h>

#include <chrono>

#include "OXKit/ScreenRecorder/screen/ScreenSource.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
// The whole desktop is 0 in current_display_ but -1 as a source id, so the two have to be
// translated at the boundary.
constexpr int64_t kWholeDesktop = 0;
constexpr long kWholeDesktopSourceId = -1;

int64_t ClockMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(vrl::KitClock::now().time_since_epoch()).count();
}
}  // namespace

std::atomic<int> ScreenCapturerX11::ref_count_{0};

std::unique_ptr<DesktopCapturer> CreateRawScreenCapturer(const DesktopCaptureOptions&) {
    auto x = X11Display::Open();
    if (!x) return nullptr;
    return std::make_unique<ScreenCapturerX11>(std::move(x));
}

// provider_ is built from *x_, so x_ has to be declared before it in the class.
ScreenCapturerX11::ScreenCapturerX11(std::unique_ptr<X11Display> x) : x_(std::move(x)), provider_(*x_) {
    desktop_config_ = DesktopConfiguration::Get();
    VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), ++ref_count_);
    VRL_LOGI("Detect Updated Region: %d, shared memory: %d, damage: %d", 1, x_->has_shm() ? 1 : 0,
             x_->has_damage() ? 1 : 0);
}

ScreenCapturerX11::~ScreenCapturerX11() {
    // Has to run in the body, while the connection in x_ is still open to destroy the damage
    // object.
    UnregisterRefreshAndMoveHandlers();
    for (auto& slot : ring_) slot.reset();
    VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), --ref_count_);
}

bool ScreenCapturerX11::RegisterRefreshAndMoveHandlers() {
    desktop_config_ = DesktopConfiguration::Get();
    if (!x_->alive()) return false;
    X11Display::ErrorTrap trap(*x_);
    // Raw rectangles report each changed area as it comes, so nothing has to be subtracted from
    // the damage object to get further notices. The check for 0 avoids creating a second object.
    if (x_->has_damage() && damage_ == 0) damage_ = XDamageCreate(x_->display(), x_->root(), XDamageReportRawRectangles);
    if (x_->has_randr()) XRRSelectInput(x_->display(), x_->root(), RRScreenChangeNotifyMask);
    if (trap.error() != 0) {
        VRL_LOGE("cannot watch the screen for changes - this: %p", static_cast<void*>(this));
        // Xlib hands out an id even if the server refuses the request, so the id is dropped here
        // and not destroyed later.
        damage_ = 0;
        return false;
    }
    return true;
}

void ScreenCapturerX11::UnregisterRefreshAndMoveHandlers() {
    VRL_LOGI("stop watching - this: %p", static_cast<void*>(this));
    // On a dead connection there is nothing left to destroy, but the id is still cleared so that
    // the next registration makes a new one.
    if (damage_ != 0 && x_->alive()) {
        X11Display::ErrorTrap trap(*x_);
        XDamageDestroy(x_->display(), damage_);
        trap.error();
    }
    damage_ = 0;
    provider_.Release();
}

void ScreenCapturerX11::ProcessEvents() {
    Display* d = x_->display();
    bool configuration_changed = false;
    // One round trip: every change the server made before this capture has
    // then reached the queue, so an idle answer really means idle.
    XSync(d, False);
    while (x_->alive() && XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        // Extension event numbers start at a base the server assigns, so they are computed and
        // cannot be switch cases.
        if (x_->has_damage() && event.type == x_->damage_event_base() + XDamageNotify) {
            const auto* notice = reinterpret_cast<const XDamageNotifyEvent*>(&event);
            ScreenRefresh(DesktopRect::MakeXYWH(notice->area.x, notice->area.y, notice->area.width, notice->area.height));
        } else if (x_->has_randr() && event.type == x_->randr_event_base() + RRScreenChangeNotify) {
            // Xlib keeps its own copy of the screen size, which is updated only by this call.
            XRRUpdateConfiguration(&event);
            configuration_changed = true;
        }
    }
    // Flushed once after the queue is drained, however many notices came, and before CaptureFrame
    // asks for the configuration.
    if (configuration_changed) DesktopConfiguration::Flush();
}

void ScreenCapturerX11::ScreenRefresh(const DesktopRect& root_rect) {
    // Has to come before the rectangle is added, because it clears the invalid region, and the
    // translation below needs its bounds.
    if (screen_pixel_bounds_.is_empty()) ScreenConfigurationChanged();
    DesktopRect r = root_rect;
    // Root coordinates to frame coordinates.
    r.Translate(-root_origin_.x() - screen_pixel_bounds_.left(), -root_origin_.y() - screen_pixel_bounds_.top());
    // With the primary at root x 1920 and a selected display whose bounds start at -1920, damage
    // at root x 100 becomes 100 - 1920 + 1920 = 100 in the frame.
    helper_.InvalidateRegion(DesktopRegion(r));
}

// Applies desktop_config_ and current_display_ to the capture state. The next capture then covers
// the full area. A selected display that is not found leaves empty bounds and scale 1.
void ScreenCapturerX11::ScreenConfigurationChanged() {
    if (current_display_ != kWholeDesktop) {
        const DisplayConfiguration* d = desktop_config_.FindDisplayConfigurationById(current_display_);
        screen_pixel_bounds_ = d ? d->pixel_bounds : DesktopRect();
        dip_to_pixel_scale_ = d ? d->dip_to_pixel_scale : 1.0f;
    } else {
        screen_pixel_bounds_ = desktop_config_.pixel_bounds;
        dip_to_pixel_scale_ = desktop_config_.dip_to_pixel_scale;
    }
    // Pixel bounds count from the primary monitor, X from the root window; this offset joins the
    // two.
    root_origin_ = x_->PrimaryMonitor().top_left();
    VRL_LOGI("bounds: %s, dip_to_pixel_scale_: %f", screen_pixel_bounds_.to_string().c_str(),
             static_cast<double>(dip_to_pixel_scale_));
    // Old frames may have the wrong size and the old region is in the old coordinates, so both go
    // before the full area is invalidated.
    for (auto& slot : ring_) slot.reset();
    ring_index_ = 0;
    helper_.ClearInvalidRegion();
    helper_.InvalidateScreen(screen_pixel_bounds_.size());
}

// A failed registration is reported through the callback before Start returns, so the callback
// must be ready for use by then.
void ScreenCapturerX11::Start(Callback* callback) {
    callback_ = callback;
    if (RegisterRefreshAndMoveHandlers()) {
        ScreenConfigurationChanged();
    } else {
        VRL_LOGE("Failed to register refresh and move handlers - %p.", static_cast<void*>(this));
        callback_->OnCaptureResult(Result::ERROR_PERMANENT, nullptr);
    }
}

bool ScreenCapturerX11::GetSourceList(std::vector<Source>* sources) {
    // Appends to the list without clearing it; titles are left empty.
    for (const auto& d : desktop_config_.displays) sources->push_back(Source{static_cast<long>(d.id), ""});
    return true;
}

// An unknown id returns false and leaves the current selection as it was. Success invalidates the
// full area, so the next frame is complete even on an idle screen.
bool ScreenCapturerX11::SelectSource(long id) {
    VRL_LOGI("this: %p, source id: %lld", static_cast<void*>(this), static_cast<long long>(id));
    if (id == kWholeDesktopSourceId) {
        current_display_ = kWholeDesktop;
    } else {
        const DisplayConfiguration* d = desktop_config_.FindDisplayConfigurationById(id);
        if (!d) {
            VRL_LOGE("FindDisplayConfigurationById failed - this: %p, source id: %lld", static_cast<void*>(this),
                     static_cast<long long>(id));
            return false;
        }
        current_display_ = d->id;
    }
    ScreenConfigurationChanged();
    return true;
}

void ScreenCapturerX11::ChooseDisplayAfterChange() {
    // The whole desktop cannot vanish, and with no displays there is nothing to switch to.
    if (current_display_ == kWholeDesktop || desktop_config_.displays.empty()) return;
    // A display that is still there stays selected; a vanished one is
    // replaced by the primary display.
    if (desktop_config_.FindDisplayConfigurationById(current_display_)) return;
    const DisplayConfiguration& first = desktop_config_.displays.front();
    VRL_LOGW("FindDisplayConfigurationById failed - this: %p, current display: %d", static_cast<void*>(this),
             static_cast<int>(current_display_));
    VRL_LOGW("reset current display - this: %p, old: %d, new: %d, new bounds: %s", static_cast<void*>(this),
             static_cast<int>(current_display_), static_cast<int>(first.id), first.bounds.to_string().c_str());
    current_display_ = first.id;
}

// Calls OnCaptureResult exactly once per call, whichever way it ends: SUCCESS with a frame,
// NO_CHANGE, or ERROR_PERMANENT. source is only used to keep its screen id in step with the
// selection.
void ScreenCapturerX11::CaptureFrame(std::shared_ptr<ScreenSource>& source) {
    const int64_t start = ClockMicros();
    if (x_->alive()) ProcessEvents();
    // Checked again because the connection may have died while events were being read.
    if (!x_->alive()) {
        VRL_LOGE("the X server is gone - this: %p", static_cast<void*>(this));
        callback_->OnCaptureResult(Result::ERROR_PERMANENT, nullptr);
        return;
    }
    const DesktopConfiguration fresh = DesktopConfiguration::Get();
    if (!fresh.Equals(desktop_config_)) {
        VRL_LOGI("configuration changed from %s to %s", desktop_config_.bounds.to_string().c_str(),
                 fresh.bounds.to_string().c_str());
        desktop_config_ = fresh;
        // The watch is taken down and set up again around the new layout. Damage collected above
        // is in old coordinates; ScreenConfigurationChanged discards it below.
        UnregisterRefreshAndMoveHandlers();
        ChooseDisplayAfterChange();
        if (!RegisterRefreshAndMoveHandlers()) {
            VRL_LOGE("Failed to register refresh and move handlers - %p.", static_cast<void*>(this));
            callback_->OnCaptureResult(Result::ERROR_PERMANENT, nullptr);
            return;
        }
        ScreenConfigurationChanged();
    }
    // For the whole desktop this holds even when the ids agree, as -1 differs from 0; the inner
    // comparison with the translated id then leaves the source alone.
    if (source && !source->IsWindowMode() && source->screen_id_ != static_cast<long>(current_display_)) {
        const long id = current_display_ == kWholeDesktop ? kWholeDesktopSourceId : static_cast<long>(current_display_);
        if (source->screen_id_ != id) {
            source->screen_id_ = id;
            VRL_LOGI("change source id - this: %p, source: %p, source id: %d", static_cast<void*>(this),
                     static_cast<void*>(source.get()), static_cast<int>(id));
        }
    }
    DesktopRegion region;
    helper_.TakeInvalidRegion(&region);
    if (region.is_empty()) {
        callback_->OnCaptureResult(Result::NO_CHANGE, nullptr);
        return;
    }
    // Moves on to the slot after the last delivered one, so that one stays intact as the previous
    // frame.
    ring_index_ = (ring_index_ + 1) % kRingSize;
    auto& slot = ring_[ring_index_];
    // A slot still read through a share elsewhere is never written: a new
    // frame takes its place. New frames start black.
    if (slot && !slot->IsSoleOwner()) slot.reset();
    // The DPI carries the display scale to the consumer: scale 2 stores twice the standard value.
    if (!slot) {
        auto frame = BasicDesktopFrame::CreateZeroed(screen_pixel_bounds_.size());
        const int dpi = static_cast<int>(dip_to_pixel_scale_ * DesktopFrame::kStandardDpi);
        frame->set_dpi(DesktopVector(dpi, dpi));
        slot = SharedDesktopFrame::Wrap(std::move(frame));
    }
    if (!CgBlit(*slot, region)) {
        // Steps back so the index again names the last delivered slot. Adding kRingSize first
        // keeps the value from going negative at index 0.
        ring_index_ = (ring_index_ + kRingSize - 1) % kRingSize;
        callback_->OnCaptureResult(Result::ERROR_PERMANENT, nullptr);
        return;
    }
    // The slot keeps its own reference, so it is not the sole owner until the consumer drops this
    // share.
    std::unique_ptr<SharedDesktopFrame> out = slot->Share();
    *out->mutable_updated_region() = region;
    // The reported region is what really changed, even if CgBlit copied more. Damage covers the
    // entire root, so parts outside this frame are cut off.
    out->mutable_updated_region()->IntersectWith(DesktopRect::MakeSize(out->size()));
    // The offset is measured from the desktop's corner: with the desktop starting at -1920, a
    // display at 0 gets 1920.
    if (current_display_ != kWholeDesktop) {
        if (const DisplayConfiguration* d = desktop_config_.FindDisplayConfigurationById(current_display_))
            out->set_top_left(d->bounds.top_left().subtract(desktop_config_.bounds.top_left()));
    }
    helper_.set_size_most_recent(out->size());
    // This is how long the capture took, not a point in time, and it is cut to whole milliseconds:
    // 1999 microseconds give 1.
    out->set_capture_time_ms((ClockMicros() - start) / 1000);
    callback_->OnCaptureResult(Result::SUCCESS, std::move(out));
}

// Copies the region from each chosen display into frame. It works in three coordinate systems: the
// frame, the single display and the X root. region is taken by value, so widening it here does not
// change what the caller reports.
bool ScreenCapturerX11::CgBlit(DesktopFrame& frame, DesktopRegion region) {
    const DesktopRect whole = DesktopRect::MakeSize(screen_pixel_bounds_.size());
    const auto& previous = ring_[(ring_index_ + kRingSize - 1) % kRingSize];
    // The slot being filled may hold a picture older than the last one, so the latest damage alone
    // would leave stale areas. Once a previous frame exists, the whole area is copied.
    if (previous) region.SetRect(whole);

    std::vector<const DisplayConfiguration*> displays;
    if (current_display_ != kWholeDesktop) {
        const DisplayConfiguration* d = desktop_config_.FindDisplayConfigurationById(current_display_);
        if (!d) {
            VRL_LOGE("The selected screen cannot be found for capturing - this: %p, current display: %d",
                     static_cast<void*>(this), static_cast<int>(current_display_));
            return false;
        }
        displays.push_back(d);
    } else {
        for (const auto& d : desktop_config_.displays) displays.push_back(&d);
    }
    if (displays.empty()) {
        // Nothing would be written into the frame: not a picture to deliver.
        VRL_LOGE("no display to capture - this: %p", static_cast<void*>(this));
        return false;
    }
    for (size_t i = 0; i < displays.size(); ++i) {
        const DisplayConfiguration& d = *displays[i];
        // Displays are drawn only if they share the first one's scale, as one frame carries one
        // DPI. The area of a skipped display keeps what the slot held, which is black in a new
        // frame.
        if (i > 0 && d.dip_to_pixel_scale != displays[0]->dip_to_pixel_scale) {
            VRL_LOGI("continue when i=%d, scale:%f", static_cast<int>(i), static_cast<double>(d.dip_to_pixel_scale));
            continue;
        }
        DesktopRect display_in_frame = d.pixel_bounds;
        display_in_frame.Translate(-screen_pixel_bounds_.left(), -screen_pixel_bounds_.top());
        DesktopRegion copy(region);
        copy.IntersectWith(display_in_frame);
        if (copy.is_empty()) {
            if (displays.size() == 1)
                VRL_LOGE("Copy region (after IntersectWith display bounds) is empty. region:%s. "
                         "display_bounds:%s,screen_pixel_bounds_:%s",
                         region_to_string(region).c_str(), d.pixel_bounds.to_string().c_str(),
                         screen_pixel_bounds_.to_string().c_str());
            continue;
        }
        // From frame to display coordinates: for a display at frame x 1920, a rectangle starting
        // at 2000 now starts at 80.
        copy.Translate(-display_in_frame.left(), -display_in_frame.top());
        // Finds the band of rows that encloses the rectangles, starting from an inverted range.
        // Rows 100 to 200 and 500 to 600 give top 100 and bottom 600.
        int32_t top = display_in_frame.height(), bottom = 0;
        for (DesktopRegion::Iterator it(copy); !it.IsAtEnd(); it.Advance()) {
            top = std::min(top, it.rect().top());
            bottom = std::max(bottom, it.rect().bottom());
        }
        // The provider reads from the root window, so the primary's offset is added back.
        DesktopRect root_area = d.pixel_bounds;
        root_area.Translate(root_origin_);
        auto source = provider_.TakeLatestFrameForDisplay(d.id, root_area, top, bottom);
        if (!source) {
            VRL_LOGE("No frame_source return. id:%p", reinterpret_cast<void*>(static_cast<intptr_t>(d.id)));
            continue;
        }
        if (!source->data() || source->stride() <= 0) {
            VRL_LOGE("this: %p, display_base_address: %p, src_bytes_per_row: %d", static_cast<void*>(this),
                     static_cast<void*>(source->data()), source->stride());
            continue;
        }
        // The source image may be smaller than the configured display; clipping keeps the copy
        // from reading past its end.
        copy.IntersectWith(DesktopRect::MakeSize(source->size()));
        for (DesktopRegion::Iterator it(copy); !it.IsAtEnd(); it.Advance()) {
            DesktopRect dest = it.rect();
            // Back to frame coordinates for the target only: the source is read at display x 80
            // and written at frame x 2000.
            dest.Translate(display_in_frame.top_left());
            frame.CopyPixelsFrom(*source, it.rect().top_left(), dest);
        }
    }
    return true;
}
