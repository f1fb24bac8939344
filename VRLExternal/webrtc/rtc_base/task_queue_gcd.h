#pragma once
// Task queues on serial dispatch queues. A dispatch queue here is a strand of
// the device module's own dispatch pool (VRLDispatch), created with a label
// and a target pool.

#include <memory>

#include "VRLExternal/webrtc/api/task_queue/task_queue_factory.h"

class VRLDispatch;

// Opaque serial dispatch queue.
struct RTCDispatchQueue;

// Creates a serial dispatch queue labelled `label` that runs on `target`
// (the device module's pool when null). `attributes` is accepted for the
// platform's signature and must be null. Free it with RTCDispatchQueueRelease.
RTCDispatchQueue* RTCDispatchQueueCreateWithTarget(const char* label, const void* attributes, VRLDispatch* target);
void RTCDispatchQueueRelease(RTCDispatchQueue* queue);

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

std::unique_ptr<TaskQueueFactory> CreateTaskQueueGcdFactory();

// The pool every queue of the default factory runs on (started on first use).
VRLDispatch& TaskQueueGcdPool();

VRL_ADM_NAMESPACE_END
}  // namespace webrtc
