#pragma once
// Watches whether the machine can reach the network and tells observers when
// that changes.
//
// Observers connect to `changeSignal` and, when it fires, ask isReachable()
// for the new state. The signal fires on the monitor's own watch thread, only
// when the status changes between 0 (not reachable) and 100 (reachable); the
// status seen when start() sets up the watch is taken silently.
//
// start() and stop() may be called from any thread, but not concurrently with
// each other. The destructor stops a started monitor. A slot may call stop(),
// but must not destroy the monitor it is connected to.

#include <atomic>
#include <memory>

#include <boost/signals2/signal.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"

namespace vrl {
namespace platform {
class ReachabilitySource;
}
}  // namespace vrl

class VRLNetworkState {
public:
    enum Status : int {
        kStatusUnknown = -1,
        kStatusNotReachable = 0,
        kStatus2G = 2,
        kStatus3G = 3,
        kStatus4G = 4,
        kStatus5G = 5,
        kStatusWifi = 100,
    };

    // Watches the kernel's routing tables of the calling thread's network
    // namespace.
    VRLNetworkState();
    // Watches through `source` instead (tests pass a scripted fake).
    explicit VRLNetworkState(std::shared_ptr<vrl::platform::ReachabilitySource> source);
    virtual ~VRLNetworkState();
    VRLNetworkState(const VRLNetworkState&) = delete;
    VRLNetworkState& operator=(const VRLNetworkState&) = delete;

    // This platform has no adapter transmit power: -1, and setting it does
    // nothing (true).
    virtual int GetNetworkAdapterTransmitPowerValue();
    virtual bool SetNetworkAdapterTransmitPowerValue(int value, bool flag);

    void start();
    void stop();

    // Synchronous test, usable without start(): a default IPv4 route over an
    // interface that is up, not loopback and has an address. False, with an
    // error log, when the kernel cannot be asked.
    bool isReachable();
    // Always 100 ("wifi") on this platform, whatever the stored status:
    // callers that need the truth call isReachable().
    int reachabilityStatus() const;
    std::string reachabilityStatusString() const;
    static std::string statusString(int status);

    // Stores `status` and, when it differs from the stored one, fires the
    // signal and logs the change.
    void notify(int status);
    void reg() {}
    void unreg() {}

    // The status as last observed: -1 while stopped or before the first
    // reading, else 0 or 100.
    int storedStatusForTesting() const { return status_.load(); }
    bool isStarted() const { return started_.load(); }

    boost::signals2::signal<void()> changeSignal;

private:
    void onKernelChange();
    void fireChange(int status);

    std::atomic<bool> started_{false};
    std::atomic<int> status_{kStatusUnknown};
    // The first reading after start() only sets the status.
    std::atomic<bool> primed_{false};
    vrl::Mutex sourceMutex_;
    std::shared_ptr<vrl::platform::ReachabilitySource> source_ VRL_GUARDED_BY(sourceMutex_);
};

bool isReachableViaWifi();
bool isReachableViaWWan();
