#pragma once
// The receiver's measurement of the two-process video call, kept off the
// render path: the render callback only notes the time and copies the luma
// plane; the counter and the PSNR (a sine and a cosine per pixel of the
// reference) are worked out on the meter's own thread, whose CPU is reported
// apart so that the call's latency and CPU are the kit's own.

#include <pthread.h>
#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "tests/VRLKit/Video/VideoCallPattern.h"

namespace videocall {

// The meter's thread, whose CPU is the measurement's, not the endpoint's.
constexpr const char* kMeterThreadName = "render-meter";

// CPU milliseconds a thread has used so far (-1 if the clock is unavailable).
inline long long threadCpuMs(pthread_t thread) {
    constexpr long long kMsPerSec = 1000;
    constexpr long long kNsPerMs = 1000000;
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) return -1;
    return ts.tv_sec * kMsPerSec + ts.tv_nsec / kNsPerMs;
}

class RenderMeter {
public:
    RenderMeter() : worker_([this] { run(); }) {}
    ~RenderMeter() { finish(); }
    RenderMeter(const RenderMeter&) = delete;
    RenderMeter& operator=(const RenderMeter&) = delete;

    // On the render path: a copy of the luma plane is all it costs there.
    void add(long long wallMs, const uint8_t* y, int ys, int w, int h) {
        Frame f{wallMs, w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h)};
        for (int r = 0; r < h; ++r)
            std::memcpy(f.luma.data() + static_cast<size_t>(r) * w, y + static_cast<size_t>(r) * ys, w);
        {
            vrl::LockGuard lock(mutex_);
            queue_.push_back(std::move(f));
            ++added_;
        }
        wake_.notify_one();
    }

    // Measures what is queued, then stops and joins the meter's thread.
    void finish() {
        {
            vrl::LockGuard lock(mutex_);
            if (done_) return;
            done_ = true;
        }
        wake_.notify_one();
        if (worker_.joinable()) worker_.join();
    }

    // "R counter wall_ms psnr width height" per frame, in render order.
    std::string lines() {
        vrl::LockGuard lock(mutex_);
        return lines_;
    }
    int added() {
        vrl::LockGuard lock(mutex_);
        return added_;
    }
    // The meter thread's CPU so far (its last figure once finished).
    long long cpuMs() {
        vrl::LockGuard lock(mutex_);
        if (!finished_) return threadCpuMs(worker_.native_handle());
        return finalCpuMs_;
    }

private:
    struct Frame {
        long long wallMs = 0;
        int w = 0;
        int h = 0;
        std::vector<uint8_t> luma;
    };

    void run() {
        pthread_setname_np(pthread_self(), kMeterThreadName);
        for (;;) {
            Frame f;
            {
                vrl::UniqueLock lock(mutex_);
                while (!done_ && queue_.empty()) wake_.wait(lock);
                if (queue_.empty()) {
                    finalCpuMs_ = threadCpuMs(pthread_self());
                    finished_ = true;
                    return;
                }
                f = std::move(queue_.front());
                queue_.pop_front();
            }
            const uint32_t counter = readCounter(f.luma.data(), f.w, f.w, f.h);
            const double psnr = lumaPsnr(counter, f.luma.data(), f.w, f.w, f.h);
            char line[128];
            std::snprintf(line, sizeof line, "R %u %lld %.2f %d %d\n", counter, f.wallMs, psnr, f.w, f.h);
            vrl::LockGuard lock(mutex_);
            lines_ += line;
        }
    }

    vrl::Mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Frame> queue_ VRL_GUARDED_BY(mutex_);
    std::string lines_ VRL_GUARDED_BY(mutex_);
    int added_ VRL_GUARDED_BY(mutex_) = 0;
    bool done_ VRL_GUARDED_BY(mutex_) = false;
    bool finished_ VRL_GUARDED_BY(mutex_) = false;
    long long finalCpuMs_ VRL_GUARDED_BY(mutex_) = 0;
    std::thread worker_;  // last: started once the members above exist
};

}  // namespace videocall
