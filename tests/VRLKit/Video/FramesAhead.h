#pragma once
// The test camera's frames, made ahead of their time on a thread of their own
// (named kCameraThreadName), so that whoever feeds them to an endpoint only
// hands them over: the endpoint's CPU is told apart from the camera's by the
// thread's name, and the feeding thread's stamps include no drawing.
//
// A real-time feeder passes over the frames whose time has gone by (skip):
// those not made yet never are, so a camera thread slower than real time (a
// sanitizer build on a busy machine) does not pace the catching up itself.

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
        while (ready_.empty() && !finished_) wake_.wait(lock);
        if (ready_.empty()) return Frame{};
        Made m = std::move(ready_.front());
        ready_.pop_front();
        handOut_ = m.counter + 1;
        wake_.notify_all();
        return std::move(m.frame);
    }

    // Passes over the next `count` frames, as if next() had taken them.
    void skip(uint32_t count) {
        std::deque<Made> dropped;  // freed outside the lock
        {
            vrl::LockGuard lock(mutex_);
            handOut_ += count;
            while (!ready_.empty() && ready_.front().counter < handOut_) {
                dropped.push_back(std::move(ready_.front()));
                ready_.pop_front();
            }
            if (toMake_ < handOut_) toMake_ = handOut_;
        }
        wake_.notify_all();
    }

    // The camera thread's CPU so far (its last figure once it made them all).
    long long cpuMs() {
        vrl::LockGuard lock(mutex_);
        return finished_ ? finalCpuMs_ : threadCpuMs(worker_.native_handle());
    }

private:
    struct Made {
        uint32_t counter = 0;
        Frame frame;
    };

    void run() {
        pthread_setname_np(pthread_self(), kCameraThreadName);
        for (;;) {
            uint32_t n = 0;
            {
                vrl::UniqueLock lock(mutex_);
                while (!done_ && ready_.size() >= depth_) wake_.wait(lock);
                if (done_ || toMake_ > count_) break;
                n = toMake_++;
            }
            Frame f = make_(n);
            vrl::LockGuard lock(mutex_);
            // Skipped while it was being made: nobody takes it.
            if (n < handOut_) continue;
            ready_.push_back({n, std::move(f)});
            wake_.notify_all();
        }
        vrl::LockGuard lock(mutex_);
        // Nothing more comes: a reader waiting for a frame gets an empty one.
        finalCpuMs_ = threadCpuMs(pthread_self());
        finished_ = true;
        wake_.notify_all();
    }

    const uint32_t count_;
    const size_t depth_;
    const Maker make_;
    vrl::Mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Made> ready_ VRL_GUARDED_BY(mutex_);
    uint32_t toMake_ VRL_GUARDED_BY(mutex_) = 1;
    // The counter next() hands out next; frames below it are passed over.
    uint32_t handOut_ VRL_GUARDED_BY(mutex_) = 1;
    bool done_ VRL_GUARDED_BY(mutex_) = false;
    bool finished_ VRL_GUARDED_BY(mutex_) = false;
    long long finalCpuMs_ VRL_GUARDED_BY(mutex_) = 0;
    std::thread worker_;  // last: started once the members above exist
};

}  // namespace videocall
