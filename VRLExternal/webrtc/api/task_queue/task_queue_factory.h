#pragma once

#include <memory>
#include <string_view>

#include "VRLExternal/webrtc/api/task_queue/task_queue_base.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

class TaskQueueFactory {
public:
    enum class Priority { NORMAL = 0, HIGH, LOW };

    virtual ~TaskQueueFactory() = default;
    virtual std::unique_ptr<TaskQueueBase, TaskQueueDeleter> CreateTaskQueue(std::string_view name,
                                                                            Priority priority) const = 0;
};

// The system's own factory: serial queues on the kit's dispatch pool.
std::unique_ptr<TaskQueueFactory> CreateDefaultTaskQueueFactory();

VRL_ADM_NAMESPACE_END
}  // namespace webrtc
