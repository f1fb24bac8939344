#pragma once
// Drawing on 32-bit BGRA images: letterbox geometry, cursor blending and
// solid horizontal or vertical lines and rectangles.

#include <cstdint>

#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"
#include "VRLKit/Video/OXVideoSize.h"

class ImageUtils {
public:
    // The centred part of a dst-sized target that a src-sized image fills
    // when scaled with its aspect ratio (even sides and margins).
    static void CalcScaleRectangle(const OXVideoSize& src, const OXVideoSize& dst, DesktopRect* out);
    // Blends premultiplied src over dest; the destination alpha stays.
    static void AlphaBlend(uint8_t* dest, int dest_stride, const uint8_t* src, int src_stride,
                           const OXVideoSize& size);
    static void DrawLine(uint8_t* data, int stride, const OXVideoSize& frame_size, const DesktopVector& from,
                         const DesktopVector& to, int thickness, uint32_t colour);
    static void DrawRectangle(uint8_t* data, int stride, const OXVideoSize& frame_size, const DesktopRect& rect,
                              int thickness, uint32_t colour);
};
