#include "VRLKit/CallQuality/VRLCallQualityRecords.h"

#include <cstdlib>

namespace {

std::string sizeText(int32_t width, int32_t height) { return std::to_string(width) + "*" + std::to_string(height); }

// The area of a "width*height" text; false unless it splits into exactly two
// parts at "*".
bool areaOf(const std::string& size, int64_t& area) {
    const size_t star = size.find('*');
    if (star == std::string::npos || size.find('*', star + 1) != std::string::npos) return false;
    const long w = std::strtol(size.substr(0, star).c_str(), nullptr, 10);
    const long h = std::strtol(size.substr(star + 1).c_str(), nullptr, 10);
    area = static_cast<int64_t>(w) * h;
    return true;
}

}  // namespace

// Areas are compared in 64 bits: a size from a peer's stream cannot wrap.
void setMaxResolution(std::string& size, int32_t width, int32_t height) {
    int64_t area = 0;
    if (size.empty() || (areaOf(size, area) && area < static_cast<int64_t>(width) * height)) {
        size = sizeText(width, height);
    }
}

void setMinResolution(std::string& size, int32_t width, int32_t height) {
    int64_t area = 0;
    if (size.empty() || (areaOf(size, area) && area > static_cast<int64_t>(width) * height)) {
        size = sizeText(width, height);
    }
}
