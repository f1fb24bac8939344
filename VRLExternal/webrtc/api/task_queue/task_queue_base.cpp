/*
 * Tracks, per thread, which queue's task is running; setters save and restore the previous value,
 * so nested ones must end in reverse order.
 */
#include "VRLExternal/webrtc/api/task_queue/task_queue_base.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

namespace {
thread_local TaskQueueBase* t_current = nullptr;
}

TaskQueueBase* TaskQueueBase::Current() { return t_current; }

TaskQueueBase::CurrentTaskQueueSetter::CurrentTaskQueueSetter(TaskQueueBase* queue) : previous_(t_current) {
    t_current = queue;
}

TaskQueueBase::CurrentTaskQueueSetter::~CurrentTaskQueueSetter() { t_current = previous_; }

VRL_ADM_NAMESPACE_END
}  // namespace webrtc
