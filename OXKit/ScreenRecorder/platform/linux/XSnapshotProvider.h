#pragma once
// Keeps, per display, one frame the size of the display and refreshes the
// rows a capture needs from the X server (through shared memory when the
// server offers it, else a plain image request), handing out shares.

#include <cstdint>
#include <map>
#include <memory>

#include "OXKit/ScreenRecorder/platform/linux/X11Display.h"
#include "OXKit/ScreenRecorder/screen/SharedDesktopFrame.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class XSnapshotProvider {
public:
    explicit XSnapshotProvider(X11Display& x) : x_(x) {}
    ~XSnapshotProvider() { Release(); }
    XSnapshotProvider(const XSnapshotProvider&) = delete;
    XSnapshotProvider& operator=(const XSnapshotProvider&) = delete;

    // A frame of the display whose pixels lie at `root_area` on the root
    // window, with rows [top, bottom) (display pixels) fresh from the server.
    // Null when the server refuses.
    std::unique_ptr<SharedDesktopFrame> TakeLatestFrameForDisplay(int64_t display_id, const DesktopRect& root_area,
                                                                 int32_t top, int32_t bottom);
    // Drops every stored frame; shares handed out stay valid.
    void Release();

private:
    X11Display& x_;
    vrl::Mutex mutex_;
    std::map<int64_t, std::unique_ptr<SharedDesktopFrame>> frames_ VRL_GUARDED_BY(mutex_);
};
