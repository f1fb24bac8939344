#pragma once
// The test camera's frames, made ahead of their time on a thread of their own
// (named kCameraThreadName), so that whoever feeds them to an endpoint only
// hands them over: the endpoint's CPU is told apart from the camera's by the
// thread's name, and the feeding thread's stamps include no drawing.

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "tests/VRLKit/Video/RenderMeter.h"

namespace videocall {

constexpr const char* kCameraThreadName = "test-camera";

template <typename Frame>
class FramesAhead {
public:
    using Maker = std::function<Frame(uint32_t counter)>;

    // Makes frames 1 to `count`, at most `depth` of them waiting.
    FramesAhead(uint32_t count, size_t depth, Maker make)
        : count_(count), depth_(depth), make_(std::move(make)), worker_([this] { run(); }) {}
    ~FramesAhead() {
        {
            vrl::LockGuard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }
    FramesAhead(const FramesAhead&) = delete;
    FramesAhead& operator=(const FramesAhead&) = delete;

    // The next frame in counter order; an empty one after the last.
    Frame next() {
        vrl::UniqueLock lock(mutex_);
        while (ready_.empty() && made_ < count_) wake_.wait(lock);
        if (ready_.empty()) return Frame{};
        Frame f = std::move(ready_.front());
        ready_.pop_front();
        wake_.notify_all();
        return f;
    }

    // The camera thread's CPU so far (its last figure once it made them all).
    long long cpuMs() {
        vrl::LockGuard lock(mutex_);
        return finished_ ? finalCpuMs_ : threadCpuMs(worker_.native_handle());
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), kCameraThreadName);
        for (uint32_t n = 1; n <= count_; ++n) {
            {
                vrl::UniqueLock lock(mutex_);
                while (!done_ && ready_.size() >= depth_) wake_.wait(lock);
                if (done_) break;
            }
            Frame f = make_(n);
            vrl::LockGuard lock(mutex_);
            ready_.push_back(std::move(f));
            made_ = n;
            wake_.notify_all();
        }
        vrl::LockGuard lock(mutex_);
        // Nothing more comes: a reader waiting for a frame gets an empty one.
        made_ = count_;
        finalCpuMs_ = threadCpuMs(pthread_self());
        finished_ = true;
        wake_.notify_all();
    }

    const uint32_t count_;
    const size_t depth_;
    const Maker make_;
    vrl::Mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Frame> ready_ VRL_GUARDED_BY(mutex_);
    uint32_t made_ VRL_GUARDED_BY(mutex_) = 0;
    bool done_ VRL_GUARDED_BY(mutex_) = false;
    bool finished_ VRL_GUARDED_BY(mutex_) = false;
    long long finalCpuMs_ VRL_GUARDED_BY(mutex_) = 0;
    std::thread worker_;  // last: started once the members above exist
};

}  // namespace videocall
