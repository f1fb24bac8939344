/*
 * Range-checks numbers and hosts the process-wide store; a process-wide key writes there only
 * after its value is admitted.
 */
#include "VRLSdwan/Utils/KitSettings.h"

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace vrl {
namespace settings {
bool admitNumber(const Descriptor& d, int64_t& value, Report report) {
    if (value >= d.min && value <= d.max) return true;
    const bool low = value < d.min;
    // With RefuseLowClampHigh and 1..5, 9 becomes 5 but 0 is refused unchanged.
    if (d.outOfRange == OutOfRange::Clamp || (d.outOfRange == OutOfRange::RefuseLowClampHigh && !low)) {
        value = low ? d.min : d.max;
        return true;
    }
    if (report == Report::Quiet) return false;
    VRL_LOGW("setting %s.%s: %lld is outside %lld..%lld and refused", d.section, d.name,
             static_cast<long long>(value), static_cast<long long>(d.min), static_cast<long long>(d.max));
    return false;
}

Store& store() {
    // Concurrent first calls still build just one Store.
    static Store* s = new Store();
    return *s;
}

}  // namespace settings
}  // namespace vrl
