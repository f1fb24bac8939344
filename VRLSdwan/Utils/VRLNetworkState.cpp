/*
 * Turns callbacks from a reachability source into a signal that fires when the probed state
 * differs from the stored one. start() hands the source a callback that probes again; the first
 * reading is only stored, and later ones go through notify(). The source pointer is copied under
 * sourceMutex_ and called without the lock, because the callback takes that same non-recursive
 * mutex in isReachable().
 */
#include "VRLSdwan/Utils/VRLNetworkState.h"

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"
#include "VRLSdwan/platform/linux/NetlinkReachability.h"

namespace {
constexpr int kNoTransmitPower = -1;
}

VRLNetworkState::VRLNetworkState() = default;

VRLNetworkState::VRLNetworkState(std::shared_ptr<vrl::platform::ReachabilitySource> source)
    : source_(std::move(source)) {}

VRLNetworkState::~VRLNetworkState() { stop(); }

int VRLNetworkState::GetNetworkAdapterTransmitPowerValue() { return kNoTransmitPower; }

bool VRLNetworkState::SetNetworkAdapterTransmitPowerValue(int, bool) { return true; }

void VRLNetworkState::start() {
    bool expected = false;
    // The exchange lets one caller through, so a second start() adds no second watch.
    if (!started_.compare_exchange_strong(expected, true)) return;
    VRL_LOGI("networkStateNofiry start");
    std::shared_ptr<vrl::platform::ReachabilitySource> source;
    {
        vrl::LockGuard lock(sourceMutex_);
        if (!source_) source_ = std::make_shared<vrl::platform::NetlinkReachability>();
        source = source_;
    }
    // Cleared before watching begins: stop() leaves the status at -1, so with a leftover true the
    // first reading after a restart would be announced as a change.
    primed_.store(false);
    // Without a watch the monitor counts as started but reports nothing.
    if (!source->startWatching([this] { onKernelChange(); }))
        VRL_LOGE("network state: watching the routing tables failed; no changes will be reported");
}

void VRLNetworkState::stop() {
    if (!started_.load()) return;
    VRL_LOGI("networkStateNofiry stop");
    std::shared_ptr<vrl::platform::ReachabilitySource> source;
    {
        vrl::LockGuard lock(sourceMutex_);
        source = source_;
    }
    if (source) source->stopWatching();
    started_.store(false);
    status_.store(kStatusUnknown);
}

bool VRLNetworkState::isReachable() {
    std::shared_ptr<vrl::platform::ReachabilitySource> source;
    {
        vrl::LockGuard lock(sourceMutex_);
        source = source_;
    }
    // Without a source a temporary one is probed and dropped; source_ stays empty for start() to
    // fill.
    if (!source) source = std::make_shared<vrl::platform::NetlinkReachability>();
    const std::optional<bool> reachable = source->probe();
    // A failed probe counts as not reachable, so during a watch it can fire a change to 0.
    if (!reachable) {
        VRL_LOGE("Error. Could not recover network reachability flags");
        return false;
    }
    return *reachable;
}

int VRLNetworkState::reachabilityStatus() const { return kStatusWifi; }

std::string VRLNetworkState::reachabilityStatusString() const { return statusString(reachabilityStatus()); }

std::string VRLNetworkState::statusString(int status) {
    switch (status) {
        case kStatusNotReachable: return "notReachable";
        case kStatus2G: return "2g";
        case kStatus3G: return "3g";
        case kStatus4G: return "4g";
        case kStatus5G: return "5g";
        case kStatusWifi: return "wifi";
        default: return "unknown";
    }
}

void VRLNetworkState::notify(int status) {
    // Exchanging in one step means that of two threads bringing the same new status only one
    // fires.
    if (status_.exchange(status) == status) return;
    fireChange(status);
}

void VRLNetworkState::onKernelChange() {
    const int status = isReachable() ? kStatusWifi : kStatusNotReachable;
    if (!primed_.exchange(true)) {
        status_.store(status);
        VRL_LOGD("network status at start %d", status);
        return;
    }
    notify(status);
}

void VRLNetworkState::fireChange(int status) {
    // An exception from a slot skips the slots after it for this change, but does not reach the
    // thread that called notify().
    vrl::runGuarded([this] { changeSignal(); }, [](const char* text) {
        VRL_LOGE("network status observer failed: %s", text ? text : "unknown exception");
    });
    VRL_LOGI("network status change %d", status);
}

bool isReachableViaWifi() { return true; }
bool isReachableViaWWan() { return false; }
