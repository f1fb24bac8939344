/*
 * Keeps one slot per device type and fills it from a worker thread, so that answer() can reply
 * from the table at once. An unasked type is marked waiting and queued under the state mutex;
 * run() takes it with next(), asks a fresh HardwareDeviceOpener with no lock held, and stores the
 * result with settle(). The table, queue and flags live in State, which the probe and the thread
 * share, so a thread that outlasts stop() still has them. Where both mutexes are held, in
 * startThread(), threadMutex_ is taken first; answer() therefore lets go of the state mutex before
 * calling it.
 */
#include "OXKit/ffmpeg_native/HardwareDeviceProbe.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <system_error>
#include <utility>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include "OXKit/ffmpeg_native/HardwareDeviceOpener.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr char kThreadName[] = "HwDeviceProbe";

const char* typeName(int deviceType) {
    const char* name = av_hwdevice_get_type_name(static_cast<AVHWDeviceType>(deviceType));
    // A number FFmpeg has no name for gives null, which must not reach the %s of the log calls.
    return name != nullptr ? name : "unknown";
}

std::string displayOfTheEnvironment() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr ? display : "";
}

}  // namespace

struct HardwareDeviceProbe::State {
    // kWaiting: handed to the thread, queued or being asked.
    enum class Slot { kNotAsked, kWaiting, kOpens, kDoesNotOpen };

    vrl::Mutex mutex;
    std::condition_variable_any wake;
    // Value-initialized to kNotAsked, which holds as long as that enumerator stays the first.
    std::array<Slot, kDeviceTypes> slots VRL_GUARDED_BY(mutex){};
    std::deque<int> queue VRL_GUARDED_BY(mutex);
    // Moves on when the answers are forgotten: an ask begun before is
    // dropped when it comes.
    uint64_t generation VRL_GUARDED_BY(mutex) = 0;
    bool asking VRL_GUARDED_BY(mutex) = false;
    bool stopping VRL_GUARDED_BY(mutex) = false;
    Probe testProbe VRL_GUARDED_BY(mutex);

    // The next type to ask and the generation it is asked for; false once
    // stopping.
    bool next(int& type, uint64_t& askedFor) {
        vrl::UniqueLock lock(mutex);
        // The condition is checked before sleeping, so a notify sent before the thread got here is
        // not lost; stopping wins over types still queued.
        wake.wait(lock, [this]() VRL_REQUIRES(mutex) { return stopping || !queue.empty(); });
        if (stopping) return false;
        type = queue.front();
        queue.pop_front();
        askedFor = generation;
        asking = true;
        return true;
    }

    // A silent display leaves the type unasked, so that the next ask asks
    // again.
    void settle(int type, uint64_t askedFor, HardwareDeviceOpener::Outcome outcome) {
        vrl::LockGuard lock(mutex);
        // Cleared before the generation check, or a dropped answer would leave the flag set with
        // nothing being asked.
        asking = false;
        // A type taken at generation 0 and settled at generation 1 is dropped: its slot was reset
        // in between and may be waiting for a new answer.
        if (askedFor != generation) return;
        switch (outcome) {
            case HardwareDeviceOpener::Outcome::kOpens: slots[type] = Slot::kOpens; break;
            case HardwareDeviceOpener::Outcome::kDoesNotOpen: slots[type] = Slot::kDoesNotOpen; break;
            case HardwareDeviceOpener::Outcome::kDisplaySilent: slots[type] = Slot::kNotAsked; break;
        }
    }
};

HardwareDeviceProbe& HardwareDeviceProbe::shared() {
    // Never destroyed: a decoder made while the process exits may still ask
    // after the exit hook has stopped the thread; it is then told "not known
    // yet".
    static HardwareDeviceProbe* const probe = [] {
        auto* made = new HardwareDeviceProbe();
        std::atexit([] { shared().stop(); });
        return made;
    }();
    return *probe;
}

HardwareDeviceProbe::HardwareDeviceProbe() : state_(std::make_shared<State>()) {}

HardwareDeviceProbe::~HardwareDeviceProbe() { stop(); }

void HardwareDeviceProbe::stop() {
    {
        vrl::LockGuard lock(state_->mutex);
        // Set before the thread is taken out below: a startThread() that comes later sees the flag
        // and starts nothing, and one that came earlier has left its thread in thread_ for this
        // call to join.
        state_->stopping = true;
    }
    state_->wake.notify_all();
    VRLThread thread;
    {
        vrl::LockGuard lock(threadMutex_);
        thread = std::move(thread_);
    }
    thread.join(kStopWait);
}

HardwareDeviceProbe::Answer HardwareDeviceProbe::answer(int deviceType) {
    // Guards the index into slots: 0 to 31 are looked up, 32 is answered without asking.
    if (deviceType < 0 || deviceType >= kDeviceTypes) return Answer::kDoesNotOpen;
    Probe testProbe;
    uint64_t askedFor = 0;
    {
        vrl::LockGuard lock(state_->mutex);
        switch (state_->slots[deviceType]) {
            case State::Slot::kOpens: return Answer::kOpens;
            case State::Slot::kDoesNotOpen: return Answer::kDoesNotOpen;
            case State::Slot::kWaiting: return Answer::kNotKnownYet;
            case State::Slot::kNotAsked: break;
        }
        if (state_->stopping) return Answer::kNotKnownYet;
        if (state_->testProbe) {
            // Copied out so that the test's function runs without the mutex held.
            testProbe = state_->testProbe;
            askedFor = state_->generation;
        } else {
            // Slot and queue change under one lock, so a second ask meanwhile finds kWaiting and
            // does not queue the type twice.
            state_->slots[deviceType] = State::Slot::kWaiting;
            state_->queue.push_back(deviceType);
        }
    }
    if (testProbe) {
        const bool opens = testProbe(deviceType);
        vrl::LockGuard lock(state_->mutex);
        if (askedFor == state_->generation)
            state_->slots[deviceType] = opens ? State::Slot::kOpens : State::Slot::kDoesNotOpen;
        return opens ? Answer::kOpens : Answer::kDoesNotOpen;
    }
    state_->wake.notify_one();
    startThread();
    return Answer::kNotKnownYet;
}

void HardwareDeviceProbe::startThread() {
    vrl::LockGuard lock(threadMutex_);
    if (thread_.joinable()) return;
    {
        // Once stopping, no thread is started that nothing would join.
        vrl::LockGuard stateLock(state_->mutex);
        if (state_->stopping) return;
    }
    try {
        thread_ = VRLThread(
            kThreadName, [state = state_] { run(state); }, VRLThread::Uses::kOnlyWhatItHolds);
    } catch (const std::system_error& e) {
        // The types stay queued; the next ask tries again.
        VRL_LOGE("no thread for the hardware device probe: %s", e.what());
    }
}

void HardwareDeviceProbe::run(const std::shared_ptr<State>& state) {
    int type = 0;
    uint64_t askedFor = 0;
    while (state->next(type, askedFor)) {
        HardwareDeviceOpener opener(kDriDirectory, displayOfTheEnvironment());
        const HardwareDeviceOpener::Outcome outcome = opener.ask(type);
        if (outcome == HardwareDeviceOpener::Outcome::kDisplaySilent) {
            VRL_LOGW("the X server of display %s %s: hardware device %s not asked, asked again at the next decoder",
                     opener.display().c_str(), opener.whySilent().c_str(), typeName(type));
        } else {
            VRL_LOGI("hardware device %s %s", typeName(type),
                     outcome == HardwareDeviceOpener::Outcome::kOpens ? "opens" : "does not open");
        }
        state->settle(type, askedFor, outcome);
    }
}

void HardwareDeviceProbe::setProbeForTesting(Probe probe) {
    vrl::LockGuard lock(state_->mutex);
    state_->testProbe = std::move(probe);
    // Slots and queue are reset together: a slot left kWaiting without its queue entry would stay
    // unanswered.
    state_->slots.fill(State::Slot::kNotAsked);
    state_->queue.clear();
    ++state_->generation;
}

bool HardwareDeviceProbe::idleForTesting() {
    vrl::LockGuard lock(state_->mutex);
    return state_->queue.empty() && !state_->asking;
}
