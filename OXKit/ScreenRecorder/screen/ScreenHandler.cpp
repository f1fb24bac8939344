/*
 * Output and thumbnail sizes are worked out in integers, with width and height carrying the
 * request in and the chosen size out.
 */
#include "OXKit/ScreenRecorder/screen/ScreenHandler.h"

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
// Thumbnails keep halving while both sides are at least this.
constexpr int kThumbHalveFrom = 482;
}  // namespace

void ScreenHandler::CalcImageSize(int src_width, int src_height, int& width, int& height, int& thumb_width,
                                  int& thumb_height) {
    // Widened before multiplying, so large sides do not overflow int.
    const int64_t source = static_cast<int64_t>(src_width) * src_height;
    const int64_t requested = static_cast<int64_t>(width) * height;
    // A request of 1920x1080 has 2073600 pixels, half being 1036800. A 1366x768 source (1049088)
    // replaces the request; a 1280x720 one (921600) leaves it.
    if (source > requested / 2) {
        width = src_width;
        height = src_height;
    } else {
        VRL_LOGW("src size w:%d h:%d,dst size w:%d h%d", src_width, src_height, width, height);
    }
    int tw = width;
    int th = height;
    // 1920x1080 halves to 960x540 and then 480x270, where the loop stops; the last halving below
    // gives 240x135.
    while (tw >= kThumbHalveFrom && th >= kThumbHalveFrom) {
        tw /= 2;
        th /= 2;
    }
    thumb_width = tw / 2;
    thumb_height = th / 2;
}
