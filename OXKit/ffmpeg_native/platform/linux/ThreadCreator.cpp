#include "OXKit/ffmpeg_native/platform/linux/ThreadCreator.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLThread.h"

namespace {
constexpr auto kJoinPoll = std::chrono::milliseconds(5);
constexpr double kNormalPriority = 0.5;
// Nice values the priority range maps onto: 1.0 is -10, 0.0 is +10.
constexpr double kNiceSpan = 20.0;

int niceFor(double priority) {
    const double p = std::min(1.0, std::max(0.0, priority));
    return static_cast<int>(std::lround((kNormalPriority - p) * kNiceSpan));
}

double priorityFor(int nice) { return kNormalPriority - static_cast<double>(nice) / kNiceSpan; }
}  // namespace

ThreadCreator::~ThreadCreator() {
    // The owner joins before it lets go; a thread still held here runs on.
    destory();
}

void ThreadCreator::start(double priority, const std::string& name) {
    auto held = std::make_shared<Held>();
    std::function<void()> fn = body;
    std::shared_ptr<std::atomic<bool>> running = held->running;
    held->thread = VRLThread(name, [running, fn, priority] {
        const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
        const int want = niceFor(priority);
        // Raising priority needs a privilege the process may not have; the
        // log line then shows the priority the thread really got.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), want);
        const int got = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        VRL_LOGI("set priority %f  and get:%f", priority, priorityFor(got));
        if (fn) fn();
        running->store(false);
    });
    // A thread held from before is released, not joined: the reaper joins
    // it once its body has returned.
    if (held_) held_->thread.release();
    held_ = held;
}

bool ThreadCreator::joinable() const { return held_ && held_->running->load(); }

void ThreadCreator::join() {
    if (!held_) return;
    while (held_->running->load()) std::this_thread::sleep_for(kJoinPoll);
    held_->thread.join();
    held_.reset();
}

void ThreadCreator::destory() {
    if (!held_) return;
    held_->thread.release();
    held_.reset();
}
