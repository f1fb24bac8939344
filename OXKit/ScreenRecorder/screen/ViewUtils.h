#pragma once
// Snapshots of one of the application's own views. On X11 a view is a
// window of the application, passed as its window id in the pointer
// (reinterpret_cast<void*>(uintptr_t(xid))); its snapshot is the window's
// current pixels as a BGRA frame.

#include <cstdint>
#include <memory>

#include "OXKit/ScreenRecorder/screen/DesktopFrame.h"
#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "VRLKit/Video/OXVideoSize.h"

// The view's pixels; null for a null view or one that cannot be read.
std::unique_ptr<DesktopFrame> GrabView(void* view);
// The view's snapshot fitted into an I420 image of `dst_size` with
// mid-grey bars, stamped with the current time. `out` is emptied first and
// set only on success; a size with a side of 0 or less is refused.
bool GrabView(void* view, OXVideoSize& dst_size, std::shared_ptr<OXVideoImageBuffer>& out);
bool GetViewSize(void* view, OXVideoSize& size);

// The conversion step of GrabView on a frame already taken: unscaled when
// the sizes match, else scaled into the centred rectangle on mid-grey.
bool SnapshotToI420(const DesktopFrame& frame, const OXVideoSize& dst_size, std::shared_ptr<OXVideoImageBuffer>& out);

// The X11 side; defined by the Linux layer.
std::unique_ptr<DesktopFrame> CreateX11ViewSnapshot(unsigned long window);
bool GetX11ViewSize(unsigned long window, int* width, int* height);
