#pragma once
// Owner of one task queue; destroying it ends the queue.

#include <memory>

#include "VRLExternal/webrtc/api/task_queue/task_queue_base.h"

namespace rtc {
VRL_ADM_NAMESPACE_BEGIN

class TaskQueue {
public:
    explicit TaskQueue(std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> queue)
        : impl_(std::move(queue)) {}
    ~TaskQueue() = default;  // the deleter calls Delete
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    bool IsCurrent() const { return webrtc::TaskQueueBase::Current() == impl_.get(); }
    void PostTask(std::unique_ptr<webrtc::QueuedTask> task) { impl_->PostTask(std::move(task)); }
    void PostDelayedTask(std::unique_ptr<webrtc::QueuedTask> task, uint32_t ms) {
        impl_->PostDelayedTask(std::move(task), ms);
    }
    webrtc::TaskQueueBase* Get() { return impl_.get(); }

private:
    std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> impl_;
};

VRL_ADM_NAMESPACE_END
}  // namespace rtc
