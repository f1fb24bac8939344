#include "VRLExternal/webrtc/rtc_base/task_queue_gcd.h"

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>

#include "VRLSdwan/Utils/VRLDispatch.h"

struct RTCDispatchQueue {
    std::string label;
    VRLDispatch* pool;
    VRLStrand strand;
};

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

namespace {
// Two threads, so one long task (a statistics pass) does not hold up the
// other queues; Linux has no priority classes for them, so every priority
// shares the pool.
constexpr int kPoolThreads = 2;
}  // namespace

VRLDispatch& TaskQueueGcdPool() {
    // Never destroyed: queues may still be deleted during static destruction.
    static VRLDispatch* pool = [] {
        auto* p = new VRLDispatch();
        p->init(kPoolThreads);
        return p;
    }();
    return *pool;
}

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

RTCDispatchQueue* RTCDispatchQueueCreateWithTarget(const char* label, const void* /*attributes*/,
                                                   VRLDispatch* target) {
    VRLDispatch* pool = target != nullptr ? target : &webrtc::TaskQueueGcdPool();
    return new RTCDispatchQueue{label != nullptr ? label : "", pool, pool->createQueue()};
}

void RTCDispatchQueueRelease(RTCDispatchQueue* queue) { delete queue; }

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

namespace {

class TaskQueueGcd;

// What posted work needs of its queue; outlives the queue object until the
// last posted context has come up.
struct QueueState {
    RTCDispatchQueue* queue = nullptr;
    TaskQueueBase* owner = nullptr;  // valid while active
    std::atomic<bool> active{true};
    std::mutex timersMutex;
    std::set<VRLTimerPtr> timers;  // delayed posts not yet come up

    ~QueueState() { RTCDispatchQueueRelease(queue); }
};

struct TaskContext {
    std::shared_ptr<QueueState> state;
    std::unique_ptr<QueuedTask> task;
};

void runContext(TaskContext& ctx) {
    if (!ctx.state->active) {
        ctx.task.reset();  // dropped unrun
        return;
    }
    TaskQueueBase::CurrentTaskQueueSetter current(ctx.state->owner);
    QueuedTask* task = ctx.task.release();
    if (task->Run()) delete task;
}

class TaskQueueGcd final : public TaskQueueBase {
public:
    explicit TaskQueueGcd(const std::string& name) : state_(std::make_shared<QueueState>()) {
        state_->queue = RTCDispatchQueueCreateWithTarget(name.c_str(), nullptr, nullptr);
        state_->owner = this;
    }

    void Delete() override {
        // Work still queued is dropped when it comes up; the step on the queue
        // itself waits for a task that is running now.
        auto state = state_;
        state->active = false;
        std::promise<void> done;
        state->queue->pool->runOnQueue(state->queue->strand, [&done] { done.set_value(); });
        done.get_future().wait();
        // Waiting delayed posts are cancelled so their tasks are freed now.
        std::set<VRLTimerPtr> timers;
        {
            std::lock_guard<std::mutex> l(state->timersMutex);
            timers.swap(state->timers);
        }
        for (auto& t : timers) t->cancel();
        delete this;
    }

    void PostTask(std::unique_ptr<QueuedTask> task) override {
        auto ctx = std::make_shared<TaskContext>(TaskContext{state_, std::move(task)});
        state_->queue->pool->runOnQueue(state_->queue->strand, [ctx] { runContext(*ctx); });
    }

    void PostDelayedTask(std::unique_ptr<QueuedTask> task, uint32_t milliseconds) override {
        auto ctx = std::make_shared<TaskContext>(TaskContext{state_, std::move(task)});
        std::lock_guard<std::mutex> l(state_->timersMutex);
        auto slot = std::make_shared<VRLTimerPtr>();
        std::weak_ptr<QueueState> weak = state_;
        VRLTimerPtr timer = state_->queue->pool->scheduleOnQueue(
            state_->queue->strand,
            [ctx, slot, weak] {
                if (auto s = weak.lock()) {
                    std::lock_guard<std::mutex> tl(s->timersMutex);
                    s->timers.erase(*slot);
                }
                runContext(*ctx);
            },
            milliseconds);
        *slot = timer;
        state_->timers.insert(timer);
    }

private:
    ~TaskQueueGcd() override = default;
    std::shared_ptr<QueueState> state_;
};

class TaskQueueGcdFactory final : public TaskQueueFactory {
public:
    std::unique_ptr<TaskQueueBase, TaskQueueDeleter> CreateTaskQueue(std::string_view name,
                                                                    Priority) const override {
        return std::unique_ptr<TaskQueueBase, TaskQueueDeleter>(new TaskQueueGcd(std::string(name)));
    }
};

}  // namespace

std::unique_ptr<TaskQueueFactory> CreateTaskQueueGcdFactory() { return std::make_unique<TaskQueueGcdFactory>(); }

std::unique_ptr<TaskQueueFactory> CreateDefaultTaskQueueFactory() { return CreateTaskQueueGcdFactory(); }

VRL_ADM_NAMESPACE_END
}  // namespace webrtc
