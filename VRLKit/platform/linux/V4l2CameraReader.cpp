/*
 * Builds camera records by walking the driver's nested lists: pixel formats, the sizes of each,
 * and the frame intervals of each size. Every list is asked for by rising index until the driver
 * refuses or a cap is reached. readAll() opens the nodes one after another through readOne(),
 * which passes each size to readIntervals(), and addFormat() stores the resulting rates. The pixel
 * format steers the queries but is not stored, so equal modes of two formats become one record.
 */
#include "VRLKit/platform/linux/V4l2CameraReader.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstring>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

namespace {

// Upper bounds on what one node may list; a driver that claims more is cut.
constexpr uint32_t kMaxPixelFormats = 64;
constexpr uint32_t kMaxSizes = 128;
constexpr uint32_t kMaxIntervals = 64;
constexpr int32_t kMaxDimension = 16384;
constexpr int32_t kMaxFps = 1000;

// Text of a fixed-size, possibly unterminated field of the driver.
template <size_t N>
std::string fieldText(const uint8_t (&field)[N]) {
    const auto* p = reinterpret_cast<const char*>(field);
    // strnlen stops at N, so a field filled to its last byte without a terminator is not read past
    // its end.
    return std::string(p, strnlen(p, N));
}

// Whole frames per second of an interval, 0 when it makes no sense.
int32_t fpsOf(const v4l2_fract& interval) {
    // An interval is seconds per frame, so the rate is its inverse: 1/30 gives 30, 1001/30000
    // gives 29 (cut, not rounded), and 2/1 gives 0.
    if (interval.numerator == 0 || interval.denominator == 0) return 0;
    const uint32_t fps = interval.denominator / interval.numerator;
    return fps > static_cast<uint32_t>(kMaxFps) ? 0 : static_cast<int32_t>(fps);
}

// The upper bound also keeps the later casts of width and height to int32_t lossless.
bool sensibleSize(uint32_t w, uint32_t h) {
    return w > 0 && h > 0 && w <= static_cast<uint32_t>(kMaxDimension) && h <= static_cast<uint32_t>(kMaxDimension);
}

}  // namespace

V4l2CameraReader::V4l2CameraReader(std::shared_ptr<V4l2Io> io, bool logDetail)
    : io_(std::move(io)), logDetail_(logDetail) {}

std::vector<LinuxNativeCameraInfo> V4l2CameraReader::readAll() {
    std::vector<LinuxNativeCameraInfo> out;
    if (!io_) return out;
    for (const auto& path : io_->devicePaths()) {
        LinuxNativeCameraInfo cam;
        // The position among the accepted cameras, not the node's number: if video0 is rejected
        // and video1 accepted, video1 gets index 0.
        cam.index = static_cast<int32_t>(out.size());
        if (!readOne(path, cam)) continue;
        if (logDetail_) {
            VRL_LOGI("get_camera_device : %d , name: %s, id: %s\n", cam.index, VRLLogText::escape(cam.name).c_str(),
                     VRLLogText::escape(cam.id).c_str());
        }
        out.push_back(std::move(cam));
    }
    return out;
}

void V4l2CameraReader::addFormat(LinuxNativeCameraInfo& cam, int32_t w, int32_t h, int32_t maxFps, int32_t minFps) {
    // fpsOf() answers 0 for an unusable interval, and such a mode ends here.
    if (maxFps <= 0) return;  // no usable rate
    const bool known = std::any_of(cam.formats.begin(), cam.formats.end(), [&](const LinuxNativeCameraFormat& f) {
        return f.width == w && f.height == h && f.maxFps == maxFps && f.minFps == minFps;
    });
    if (!known) cam.formats.push_back({maxFps, minFps, w, h});
}

void V4l2CameraReader::readIntervals(int fd, uint32_t pixfmt, uint32_t w, uint32_t h, LinuxNativeCameraInfo& cam) {
    const auto iw = static_cast<int32_t>(w);
    const auto ih = static_cast<int32_t>(h);
    for (uint32_t i = 0; i < kMaxIntervals; ++i) {
        // Zeroed for each query, since the driver writes its answer into the same structure and
        // the reserved fields must be zero.
        v4l2_frmivalenum iv{};
        iv.index = i;
        iv.pixel_format = pixfmt;
        iv.width = w;
        iv.height = h;
        // A refusal is the normal end of the list.
        if (io_->ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) < 0) return;
        if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            const int32_t fps = fpsOf(iv.discrete);
            addFormat(cam, iw, ih, fps, fps);
            if (logDetail_) VRL_LOGI("get_fps_range: %u, max : %d, min : %d\n", i, fps, fps);
            continue;
        }
        // Stepwise or continuous: the shortest interval is the highest rate.
        const int32_t maxFps = fpsOf(iv.stepwise.min);
        // The longest interval is the slowest rate: a range of 1/60 to 1/5 second becomes 5 to 60
        // frames per second.
        const int32_t minFps = fpsOf(iv.stepwise.max);
        // Keeps the minimum from exceeding the maximum. A longest interval above one second, such
        // as 2/1, leaves a minimum of 0, and the record is still stored.
        addFormat(cam, iw, ih, maxFps, std::min(minFps, maxFps));
        // A range is described by a single entry, so there is no next index to ask for.
        return;
    }
}

bool V4l2CameraReader::readOne(const std::string& path, LinuxNativeCameraInfo& cam) {
    const int fd = io_->open(path);
    if (fd < 0) return false;
    v4l2_capability cap{};
    bool ok = io_->ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
    // capabilities covers the whole device, device_caps this node alone. A camera's metadata node
    // can therefore show video capture in the first but not in the second, and must not be listed
    // as another camera.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    ok = ok && (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
    if (ok) {
        cam.name = fieldText(cap.card);
        cam.path = path;
        cam.id = io_->stableIdOf(path);
        // bus_info tells where the device is attached, so this fallback id can change when the
        // camera moves to another port.
        if (cam.id.empty()) cam.id = fieldText(cap.bus_info);
        int formatCount = 0;
        for (uint32_t f = 0; f < kMaxPixelFormats; ++f) {
            v4l2_fmtdesc desc{};
            desc.index = f;
            desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (io_->ioctl(fd, VIDIOC_ENUM_FMT, &desc) < 0) break;
            for (uint32_t s = 0; s < kMaxSizes; ++s) {
                v4l2_frmsizeenum size{};
                size.index = s;
                size.pixel_format = desc.pixelformat;
                if (io_->ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0) break;
                uint32_t w = 0;
                uint32_t h = 0;
                if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                    w = size.discrete.width;
                    h = size.discrete.height;
                } else {
                    // A range of sizes: offer its largest.
                    w = size.stepwise.max_width;
                    h = size.stepwise.max_height;
                }
                // A size outside the bounds is skipped alone; the sizes after it are still read.
                if (!sensibleSize(w, h)) continue;
                if (logDetail_) {
                    VRL_LOGI("get_camera_param : %d , width : %u, height : %u\n", formatCount, w, h);
                }
                ++formatCount;
                readIntervals(fd, desc.pixelformat, w, h, cam);
                // A size range likewise has just one entry.
                if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
            }
        }
    }
    io_->close(fd);
    // A capture node without any usable mode still counts as a camera, with an empty format list.
    return ok;
}
