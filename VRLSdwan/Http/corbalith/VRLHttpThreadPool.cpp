#include "VRLSdwan/Http/corbalith/VRLHttpThreadPool.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>

#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"

namespace {

constexpr int kMinThreads = 2;
constexpr int kMaxThreads = 5;
constexpr const char* kThreadPrefix = "CorbixHttpPool_";

std::atomic<int32_t> pool_idx{0};

// The queue of the pool whose thread this is, if any.
thread_local const VRLHttpExitHook::Queue* tCurrentPool = nullptr;

// Runs `fn`, keeping its exceptions from ending the thread.
void guarded(const std::function<void()>& fn, const char* what) {
    vrl::runGuarded(fn, [what](const char* text) {
        if (text == nullptr)
            VRL_LOGE("http %s ended with an unknown exception", what);
        else
            VRL_LOGE("http %s ended with an exception: %s", what, text);
    });
}

// A queued task; whoever destroys it without running it answers onDropped.
struct TaskBox {
    std::function<void()> task;
    std::function<void()> onDropped;
    bool started = false;

    ~TaskBox() {
        if (!started) guarded(onDropped, "drop handler");
    }
};

}  // namespace

int VRLHttpThreadPool::threadCountFor(int cores) { return std::clamp(cores, kMinThreads, kMaxThreads); }

int32_t VRLHttpThreadPool::poolsMadeForTesting() { return pool_idx.load(); }

std::shared_ptr<VRLHttpThreadPool> VRLHttpThreadPool::init() {
    return initWithCores(VRLDeviceInfo::sharedInst().cpu_core_number());
}

std::shared_ptr<VRLHttpThreadPool> VRLHttpThreadPool::initWithCores(int cores) {
    return std::shared_ptr<VRLHttpThreadPool>(new VRLHttpThreadPool(threadCountFor(cores), ++pool_idx));
}

VRLHttpThreadPool::VRLHttpThreadPool(int threads, int32_t index)
    : queue_(std::make_shared<VRLHttpExitHook::Queue>()),
      work_(std::make_unique<WorkGuard>(queue_->io.get_executor())),
      threads_(threads) {
    const std::string name = kThreadPrefix + std::to_string(index);
    std::vector<VRLThread> workers;
    workers.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back(
            name,
            [queue = queue_] {
                tCurrentPool = queue.get();
                queue->run();
            },
            VRLThread::Uses::kOnlyWhatItHolds);
    }
    queue_->hold(std::move(workers));
    VRLHttpExitHook::watch(queue_);
}

void VRLHttpThreadPool::execute(std::function<void()> task) { execute(std::move(task), nullptr); }

void VRLHttpThreadPool::execute(std::function<void()> task, std::function<void()> onDropped) {
    auto box = std::make_shared<TaskBox>();
    box->task = std::move(task);
    box->onDropped = std::move(onDropped);
    boost::asio::post(queue_->io, [box] {
        box->started = true;
        guarded(box->task, "task");
    });
}

VRLHttpThreadPool::~VRLHttpThreadPool() {
    if (!queue_) return;
    VRL_LOGI("Join http thread pool... ");
    work_.reset();
    queue_->io.stop();
    // None when the process is exiting and the exit hook ended them.
    std::vector<VRLThread> workers = queue_->take();
    if (tCurrentPool == queue_.get()) {
        VRL_LOGW("Should not happen: threadpool dtor running in its self thread");
        // This thread still runs inside the pool, and the others may be in
        // the middle of a task: none is waited for here. The reaper joins
        // them as they end; the last one to end frees the queue, answering
        // the dropped tasks.
        for (auto& w : workers) w.release();
        return;
    }
    for (auto& w : workers) w.join();
    VRL_LOGI("Http thread pool joined.");
    // Destroying the queue answers the tasks that never started.
    queue_.reset();
}
