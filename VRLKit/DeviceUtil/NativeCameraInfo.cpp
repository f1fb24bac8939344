/*
 * Orders a camera's formats and picks the one that best fits a requested size.
 * sortDevideParamList() puts the largest area first, and autoSelectBySize() depends on it: the
 * first smaller format it meets is then the largest of the smaller ones, and the last larger one
 * is the nearest above. Sort before selecting, and treat the returned index as valid only until
 * params changes.
 */
#include "VRLKit/DeviceUtil/NativeCameraInfo.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <tuple>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int32_t kRatioScale = 1000;
constexpr int32_t kRatioTolerancePart = 50;  // 2 percent
constexpr int32_t kHighRateFrom = 40;        // rates above this come after the lower ones
constexpr int kWideLine = 480;
constexpr int32_t kWide854Area = 854 * 480;
constexpr int32_t kWide848Area = 848 * 480;
// Both wide sizes lie in this range: 848 * 480 is 407040 and 854 * 480 is 409920.
constexpr int32_t kWideMinArea = 407040;
constexpr int32_t kWideMaxArea = 414720;

// Sizes are compared in 64 bits so that no product overflows.
int64_t area(int64_t w, int64_t h) { return w * h; }

}  // namespace

int32_t NativeCameraSupportParam::compareSize(const NativeCameraSupportParam& other) const {
    if (width == other.width && height == other.height) return 0;
    const int64_t d = area(width, height) - area(other.width, other.height);
    // The difference is clamped so that its sign survives the narrowing to 32 bits. 1920x1080
    // against 1280x720 gives 2073600 - 921600 = 1152000.
    if (d != 0)
        return d > 0 ? std::max<int64_t>(1, std::min<int64_t>(d, INT32_MAX))
                     : std::min<int64_t>(-1, std::max<int64_t>(d, -INT32_MAX));
    if (width != other.width) return width - other.width;
    // With equal areas and equal widths, heights can differ only when the width is 0.
    return height - other.height;
}

int32_t NativeCameraSupportParam::calcIntRatioLandscape(int w, int h) {
    // Avoids dividing by zero; otherwise the ratio is cut to a whole number, so 1280x720 gives
    // 1777 and 640x480 gives 1333.
    if (w == 0 || h == 0) return 0;
    return static_cast<int32_t>(static_cast<int64_t>(w) * kRatioScale / h);
}

int32_t NativeCameraSupportParam::getIntRatioLandscape() const { return calcIntRatioLandscape(width, height); }

bool cameraParamBefore(const NativeCameraSupportParam& a, const NativeCameraSupportParam& b) {
    // One key per format: larger area, width, height first; then the group
    // (up to 40 fps before above 40) and the rate within it. 40 fps belongs
    // to the first group, so every rate has one place.
    auto key = [](const NativeCameraSupportParam& p) {
        const bool high = p.fps > kHighRateFrom;
        // Negated values make larger ones sort first. At one size, rates 25, 60, 30 and 50 come
        // out as 30, 25, 50, 60.
        return std::make_tuple(-area(p.width, p.height), -static_cast<int64_t>(p.width),
                               -static_cast<int64_t>(p.height), high ? 1 : 0, high ? p.fps : -p.fps);
    };
    return key(a) < key(b);
}

void sortDevideParamList(NativeCameraInfo& camera) {
    // Formats with equal keys, such as those differing only in pix_fmt, keep their order.
    std::stable_sort(camera.params.begin(), camera.params.end(), cameraParamBefore);
}

bool operator==(const NativeCameraInfo& a, const NativeCameraInfo& b) {
    if (a.device.deviceName != b.device.deviceName || a.device.id != b.device.id) return false;
    if (a.params.size() != b.params.size()) return false;
    for (size_t i = 0; i < a.params.size(); ++i) {
        const auto& x = a.params[i];
        const auto& y = b.params[i];
        // Frame rate and codec do not count, but order does: the same formats in another order
        // compare as different.
        if (x.width != y.width || x.height != y.height || x.pix_fmt != y.pix_fmt) return false;
    }
    return true;
}

int32_t NativeCameraInfo::autoSelectBySize(int width, int height) const {
    const int32_t wantRatio = NativeCameraSupportParam::calcIntRatioLandscape(width, height);
    // For 1280x720 this is 1777 / 50 = 35, so ratios from 1742 to 1812 count as near.
    const int32_t tolerance = wantRatio / kRatioTolerancePart;
    const int64_t wantArea = area(width, height);
    if (params.empty()) return -1;
    int32_t firstSmaller = -1;
    int32_t lastLarger = -1;
    const int32_t count = static_cast<int32_t>(params.size());
    for (int32_t i = 0; i < count; ++i) {
        const auto& p = params[static_cast<size_t>(i)];
        VRL_LOGI("compare size %d*%d to %d*%d. i:%d, cnt:%d\n", width, height, p.width, p.height, i, count);
        // The first exact match wins; after the sort that is the highest rate up to 40 fps, or the
        // lowest above it if there is none.
        if (p.width == width && p.height == height) return i;
        const int64_t pArea = area(p.width, p.height);
        // At equal area the narrower format counts as smaller, in line with the sort order.
        const bool smaller = wantArea - pArea > 0 || (wantArea == pArea && width > p.width) ||
                             (wantArea == pArea && width == p.width && height > p.height);
        const int32_t ratio = p.getIntRatioLandscape();
        const bool nearRatio = std::abs(ratio - wantRatio) <= tolerance;
        if (smaller) {
            if (nearRatio) return i;
            if (firstSmaller == -1) firstSmaller = i;
        } else {
            // Overwritten on each pass, so it ends at the larger format closest to the request.
            lastLarger = i;
            const bool wideAsk =
                (width == kWideLine || height == kWideLine) && (wantArea == kWide854Area || wantArea == kWide848Area);
            // A slightly larger format may serve these requests: for 854x480, 864x480 has ratio
            // 1800 against 1779, within the tolerance of 35.
            if (wideAsk && pArea >= kWideMinArea && pArea <= kWideMaxArea) {
                if (nearRatio) return i;
                VRL_LOGI("pass, param ratio error, eg:width equal height, id:%d", i);
            }
        }
    }
    // A smaller format is preferred even with another shape: for 1280x720 with 1920x1080 and
    // 640x480 on offer, 640x480 is chosen.
    return firstSmaller != -1 ? firstSmaller : lastLarger;
}

std::string NativeCameraInfo::testToString() const {
    std::ostringstream s;
    s << "NativeCameraInfo :\n"
      << "index: " << index << "\n"
      << "device_name: " << device.name << "\n"
      << "device_id: " << device.id << "\n";
    // Lines follow the stored order, so the first is index 0 of autoSelectBySize().
    for (const auto& p : params) {
        s << "\tsize: " << p.width << "x" << p.height << ", fps: " << p.fps << ", codec_id: " << p.codec_id
          << ", pix_fmt: " << p.pix_fmt << "\n";
    }
    return s.str();
}
