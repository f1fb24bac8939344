/*
 * Compares camera formats, picks the one that suits a requested size, and tells whether two camera
 * descriptions match. Areas are computed in 64 bits so that large dimensions cannot overflow an
 * int.
 */
#include "OXKit/ffmpeg_native/FFmpegCameraCatalog.h"

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

int FFmpegCameraFormat::compareSize(const FFmpegCameraFormat& o) const {
    const int64_t a = static_cast<int64_t>(width) * height;
    const int64_t b = static_cast<int64_t>(o.width) * o.height;
    if (a != b) return a < b ? -1 : 1;
    // Equal areas can have different shapes: 1280x720 and 960x960 both cover 921600 pixels, and
    // the wider one ranks higher.
    if (width != o.width) return width < o.width ? -1 : 1;
    return 0;
}

int FFmpegCameraInfo::autoSelectBySize(int width, int height) const {
    int best = -1;
    int64_t bestArea = 0;
    for (size_t i = 0; i < formats.size(); ++i) {
        const auto& f = formats[i];
        if (f.width == width && f.height == height) return static_cast<int>(i);
    }
    // With 640x480, 1280x720 and 1920x1080 on offer, a request for 1000x700 picks 1280x720, while
    // 4000x3000 is covered by none and falls through to the largest. Strict comparisons let the
    // earliest entry win a tie, so the order of formats matters.
    for (size_t i = 0; i < formats.size(); ++i) {
        const auto& f = formats[i];
        const int64_t area = static_cast<int64_t>(f.width) * f.height;
        if (f.width >= width && f.height >= height && (best < 0 || area < bestArea)) {
            best = static_cast<int>(i);
            bestArea = area;
        }
    }
    if (best >= 0) return best;
    for (size_t i = 0; i < formats.size(); ++i) {
        const auto& f = formats[i];
        const int64_t area = static_cast<int64_t>(f.width) * f.height;
        if (best < 0 || area > bestArea) {
            best = static_cast<int>(i);
            bestArea = area;
        }
    }
    return best;
}

// Index, deviceName, position, pixel format and codec are not compared, and the same formats in
// another order count as different.
bool FFmpegCameraInfo::operator==(const FFmpegCameraInfo& o) const {
    if (name != o.name || uniqueId != o.uniqueId || formats.size() != o.formats.size()) return false;
    for (size_t i = 0; i < formats.size(); ++i) {
        const auto& a = formats[i];
        const auto& b = o.formats[i];
        if (a.frameRate != b.frameRate || a.width != b.width || a.height != b.height) return false;
    }
    return true;
}

int FFmpegCameraInput::readPacket(AVFormatContext* context, AVPacket* packet) { return av_read_frame(context, packet); }
