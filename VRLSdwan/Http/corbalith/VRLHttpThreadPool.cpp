#include "VRLSdwan/Http/corbalith/VRLHttpThreadPool.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <thread>

#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

constexpr int kMinThreads = 2;
constexpr int kMaxThreads = 5;
// Keeps a named thread busy so the other naming tasks reach the other threads.
constexpr long kNamingHoldMs = 100;
constexpr const char* kThreadPrefix = "CorbixHttpPool_";

std::atomic<int32_t> pool_idx{0};

// The pool whose task the current thread is running, if any.
thread_local const boost::asio::thread_pool* tCurrentPool = nullptr;

// Runs `fn`, keeping its exceptions from ending the thread.
void guarded(const std::function<void()>& fn, const char* what) {
    if (!fn) return;
    try {
        fn();
    } catch (const std::exception& e) {
        VRL_LOGE("http %s ended with an exception: %s", what, e.what());
    } catch (...) {
        VRL_LOGE("http %s ended with an unknown exception", what);
    }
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

std::shared_ptr<VRLHttpThreadPool> VRLHttpThreadPool::init() {
    return initWithCores(VRLDeviceInfo::sharedInst.cpu_core_number());
}

std::shared_ptr<VRLHttpThreadPool> VRLHttpThreadPool::initWithCores(int cores) {
    const int n = threadCountFor(cores);
    auto pool = std::make_shared<boost::asio::thread_pool>(static_cast<size_t>(n));
    std::shared_ptr<VRLHttpThreadPool> self(new VRLHttpThreadPool(pool, n));
    const int32_t idx = ++pool_idx;
    const boost::asio::thread_pool* raw = pool.get();
    for (int i = 0; i < n; ++i) {
        boost::asio::post(*pool, [idx, raw] {
            tCurrentPool = raw;
            VRLUtils::set_thread_name((kThreadPrefix + std::to_string(idx)).c_str());
            VRLUtils::msleep(kNamingHoldMs);
        });
    }
    return self;
}

VRLHttpThreadPool::VRLHttpThreadPool(std::shared_ptr<boost::asio::thread_pool> pool, int threads)
    : pool_(std::move(pool)), threads_(threads) {}

void VRLHttpThreadPool::execute(std::function<void()> task) { execute(std::move(task), nullptr); }

void VRLHttpThreadPool::execute(std::function<void()> task, std::function<void()> onDropped) {
    auto box = std::make_shared<TaskBox>();
    box->task = std::move(task);
    box->onDropped = std::move(onDropped);
    const boost::asio::thread_pool* raw = pool_.get();
    boost::asio::post(*pool_, [raw, box] {
        tCurrentPool = raw;
        box->started = true;
        guarded(box->task, "task");
    });
}

VRLHttpThreadPool::~VRLHttpThreadPool() {
    if (!pool_) return;
    VRL_LOGI("Join http thread pool... ");
    pool_->stop();
    if (tCurrentPool == pool_.get()) {
        VRL_LOGW("Should not happen: threadpool dtor running in its self thread");
        // The running thread still executes inside the pool: hand the last
        // reference to a helper thread that joins the others once this one
        // has left, so nothing it runs on is freed under it.
        auto pool = std::move(pool_);
        std::thread([pool]() mutable {
            pool->join();
            pool.reset();
        }).detach();
        return;
    }
    pool_->join();
    VRL_LOGI("Http thread pool joined.");
    pool_.reset();
}
