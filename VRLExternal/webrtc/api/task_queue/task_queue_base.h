#pragma once
// The task queue interface: tasks of one queue run one after another.

#include <cstdint>
#include <memory>

#include "VRLExternal/webrtc/api/task_queue/queued_task.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

class TaskQueueBase {
public:
    // Ends the queue: waits for a task that is running now; tasks still queued
    // or waiting for their delay are dropped unrun. Never call it from a task
    // of the same queue.
    virtual void Delete() = 0;
    virtual void PostTask(std::unique_ptr<QueuedTask> task) = 0;
    virtual void PostDelayedTask(std::unique_ptr<QueuedTask> task, uint32_t milliseconds) = 0;

    // The queue whose task the calling thread is running, or null.
    static TaskQueueBase* Current();

    class CurrentTaskQueueSetter {
    public:
        explicit CurrentTaskQueueSetter(TaskQueueBase* queue);
        ~CurrentTaskQueueSetter();
        CurrentTaskQueueSetter(const CurrentTaskQueueSetter&) = delete;
        CurrentTaskQueueSetter& operator=(const CurrentTaskQueueSetter&) = delete;

    private:
        TaskQueueBase* previous_;
    };

protected:
    // Only Delete ends a queue.
    virtual ~TaskQueueBase() = default;
};

struct TaskQueueDeleter {
    void operator()(TaskQueueBase* queue) const { queue->Delete(); }
};

VRL_ADM_NAMESPACE_END
}  // namespace webrtc
