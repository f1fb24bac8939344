#pragma once
// The kernel side of the reachability monitor: a synchronous test and a
// watch that reports when the links, addresses or routes may have changed.
// NetlinkReachability asks the kernel; tests script a fake
// (tests/support/FakeReachabilitySource.h).

#include <functional>
#include <optional>

namespace vrl {
namespace platform {

class ReachabilitySource {
public:
    using Callback = std::function<void()>;

    virtual ~ReachabilitySource() = default;

    // Whether a default IPv4 route leaves through an interface that is up,
    // is not loopback and has an address; none when the state cannot be read.
    virtual std::optional<bool> probe() = 0;

    // Starts the watch: `onChange` runs once as soon as the watch is in place
    // and then after each batch of kernel events, always on the watch's own
    // thread and never twice at once. False when the watch cannot be set up
    // (nothing is running then).
    virtual bool startWatching(Callback onChange) = 0;
    // Ends the watch. After it returns `onChange` is not running and will
    // not run again; called from inside `onChange` it only forbids further
    // calls. Safe to call when not watching.
    virtual void stopWatching() = 0;
};

}  // namespace platform
}  // namespace vrl
