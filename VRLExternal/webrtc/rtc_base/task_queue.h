#pragma once
// Owner of one task queue; destroying it ends the queue.

#include <atomic>
#include <memory>

#include "VRLExternal/webrtc/api/task_queue/task_queue_base.h"

namespace rtc {
VRL_ADM_NAMESPACE_BEGIN

class TaskQueue {
public:
    explicit TaskQueue(std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue)
        : impl_(std::move(queue)) {}
    ~TaskQueue() {
        Stop();
        (void)impl_.release();  // Delete freed it
    }
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // Ends the queue now, as destruction does: waits for a running task and
    // drops the rest. An owner calls it first in its destructor, so a task
    // that is running still finds the owner's members intact; what that task
    // posts meanwhile is dropped.
    void Stop() {
        if (!stopped_.exchange(true)) impl_->Delete();
    }
    bool IsCurrent() const { return webrtc::TaskQueueBase::Current() == impl_.get(); }
    void PostTask(std::unique_ptr<webrtc::QueuedTask> task) {
        if (!stopped_) impl_->PostTask(std::move(task));
    }
    void PostDelayedTask(std::unique_ptr<webrtc::QueuedTask> task, uint32_t ms) {
        if (!stopped_) impl_->PostDelayedTask(std::move(task), ms);
    }
    webrtc::TaskQueueBase* Get() { return impl_.get(); }

private:
    std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> impl_;
    std::atomic<bool> stopped_{false};
};

VRL_ADM_NAMESPACE_END
}  // namespace rtc
