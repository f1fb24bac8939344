#pragma once
// A unit of work for a task queue.

#include <memory>
#include <utility>

#include "VRLExternal/webrtc/rtc_base/vrl_adm_namespace.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

class QueuedTask {
public:
    virtual ~QueuedTask() = default;
    // True: the queue deletes the task after it ran. False: the task has taken
    // charge of its own lifetime and the queue lets go of it.
    virtual bool Run() = 0;
};

namespace webrtc_new_closure_impl {
template <class Closure>
class ClosureTask : public QueuedTask {
public:
    explicit ClosureTask(Closure&& closure) : closure_(std::forward<Closure>(closure)) {}

private:
    bool Run() override {
        closure_();
        return true;
    }
    typename std::decay<Closure>::type closure_;
};
}  // namespace webrtc_new_closure_impl

template <class Closure>
std::unique_ptr<QueuedTask> ToQueuedTask(Closure&& closure) {
    return std::make_unique<webrtc_new_closure_impl::ClosureTask<Closure>>(std::forward<Closure>(closure));
}

VRL_ADM_NAMESPACE_END
}  // namespace webrtc
