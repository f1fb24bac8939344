#pragma once
// The part of a screen capture session that the session and each of its
// capture threads hold (see ScreenCaptureImpl.h): the settings, the
// capturer, the pieces a grab drives and the gate to the owner.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>

#include "OXKit/ScreenRecorder/screen/MouseCursorMonitor.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureBase.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"
#include "OXKit/ScreenRecorder/screen/ScreenSource.h"
#include "OXKit/ScreenRecorder/screen/VideoProcessor.h"
#include "OXKit/ScreenRecorder/screen/WindowExcluder.h"
#include "OXKit/ScreenRecorder/screen/WindowMergeInfo.h"
#include "VRLSdwan/Utils/VRLMutex.h"

// Two locks, taken in this order when both are needed: grab_mutex, held
// across the X requests of one grab (so by no path that stop or the
// session's setters take), then mutex, the session's own, held briefly.
struct ScreenCaptureImpl::Core : public MouseCursorMonitor::Callback {
    static constexpr long kNoWindow = 0;
    static constexpr long kPrimaryScreen = -2;

    // Counts of one grab, added to the session's statistics once it ends.
    struct Counts {
        int64_t frames = 0;
        int64_t reuses = 0;
        int64_t total = 0;
        int64_t grab = 0;
        int64_t mouse = 0;
        int64_t exclude = 0;
        int64_t merge = 0;
    };

    Core(VRLVideoCaptureInternalDelegate* owner_in, int client_type_in, const void* session_in)
        : owner(owner_in), client_type(client_type_in), session(session_in) {}
    ~Core() override {
        vrl::LockGuard grab(grab_mutex);
        GiveBackLocked();
    }

    // Called by the cursor monitor inside a grab, so with grab_mutex held.
    void OnMouseCursor(MouseCursor* cursor) override VRL_NO_THREAD_SAFETY_ANALYSIS;
    void OnMouseCursorPosition(const DesktopVector& position) override VRL_NO_THREAD_SAFETY_ANALYSIS;
    void OnCaptureMouseCursorError(unsigned int code) override VRL_NO_THREAD_SAFETY_ANALYSIS;

    // Whether start number `run` is still the running one.
    bool RunningLocked(uint64_t run) const VRL_REQUIRES(mutex) { return running && current_run == run; }
    // One grab for the thread or a Grab client: the settings are copied
    // under the session's lock, the grab itself runs without it.
    bool Grab(std::shared_ptr<OXVideoImageBuffer>& out);
    void CreateVideoProcessor(bool hw);
    bool ReCreateCapturer(int type, std::shared_ptr<ScreenSource>& new_source) VRL_REQUIRES(mutex);
    // Gives the grab's capturer back through the registry, which closes it
    // when nothing else holds it, and forgets the grab's source.
    void GiveBackLocked() VRL_REQUIRES(grab_mutex);
    int CurrentAdjustedFps();
    // The excluder an exclusion forward goes to, used without the session's
    // lock (its list is process-wide and locked on its own); logs its absence.
    std::shared_ptr<WindowExcluderBase> CurrentExcluder();
    // Sleeps up to `ms`, waking at once when start number `run` stops.
    void PacedSleep(uint64_t run, int64_t ms);

    // Reached only while its start runs, behind the gate (delivering).
    VRLVideoCaptureInternalDelegate* const owner;
    // The owner may set its type after construction.
    std::atomic<int> client_type;
    // The session, named in the log lines; never reached through this.
    const void* const session;
    std::atomic<bool> need_capture{true};
    std::atomic<bool> output_hw_surface{false};
    std::atomic<ScreenShareMode> share_mode{1};

    mutable vrl::Mutex mutex;
    // The settings; replaced as a whole (a new generation) with a new
    // capturer, changed in place otherwise.
    std::shared_ptr<ScreenSource> source VRL_GUARDED_BY(mutex);
    uint64_t source_generation VRL_GUARDED_BY(mutex) = 0;
    std::shared_ptr<ScreenCaptureBase> capturer VRL_GUARDED_BY(mutex);
    std::shared_ptr<WindowExcluderBase> excluder VRL_GUARDED_BY(mutex);
    long pending_window_id VRL_GUARDED_BY(mutex) = kNoWindow;
    long pending_screen_id VRL_GUARDED_BY(mutex) = kPrimaryScreen;
    int frame_rate VRL_GUARDED_BY(mutex) = kDefaultFrameRate;
    bool running VRL_GUARDED_BY(mutex) = false;
    uint64_t current_run VRL_GUARDED_BY(mutex) = 0;
    // An image is being handed to the owner; stop waits for it.
    bool delivering VRL_GUARDED_BY(mutex) = false;
    // Signals a stop and an ended hand-over. Stop signals with mutex held,
    // so it cannot slip between the pacing check and the wait.
    std::condition_variable_any changed;
    Counts counts VRL_GUARDED_BY(mutex) = Counts{1};

    vrl::Mutex grab_mutex;
    // The grab's own copy of the settings: one object for as long as it is
    // used with one capturer, which tells it by its address whether a frame
    // is new to it.
    std::shared_ptr<ScreenSource> grab_source VRL_GUARDED_BY(grab_mutex);
    std::shared_ptr<ScreenCaptureBase> grab_capturer VRL_GUARDED_BY(grab_mutex);
    uint64_t grab_generation VRL_GUARDED_BY(grab_mutex) = 0;
    std::unique_ptr<MouseCursorMonitor> cursor_monitor VRL_GUARDED_BY(grab_mutex);
    std::unique_ptr<VideoProcessor> processor VRL_GUARDED_BY(grab_mutex);
    // Patches of the latest exclusion pass; empty while nothing is excluded.
    WindowMergeInfo merge_info VRL_GUARDED_BY(grab_mutex);
    bool last_excluding VRL_GUARDED_BY(grab_mutex) = false;
    std::unique_ptr<MouseCursor> cursor VRL_GUARDED_BY(grab_mutex);
    DesktopVector cursor_position VRL_GUARDED_BY(grab_mutex);
    unsigned int last_cursor_error VRL_GUARDED_BY(grab_mutex) = 0;
    std::shared_ptr<OXVideoImageBuffer> last_output VRL_GUARDED_BY(grab_mutex);

private:
    bool GrabLocked(const std::shared_ptr<WindowExcluderBase>& excluder, std::shared_ptr<OXVideoImageBuffer>& out,
                    Counts& counts) VRL_REQUIRES(grab_mutex);
    // The last image again, as the screen at `grabbed_wall_ms`.
    bool OutputBufferedFrame(std::shared_ptr<OXVideoImageBuffer>& out, int64_t grabbed_wall_ms, Counts& counts)
        VRL_REQUIRES(grab_mutex);
};

