#pragma once
// The process's answers to "does a hardware device of FFmpeg's type T open
// here", given without waiting. Asking FFmpeg can wait without bound (a
// device that needs an X display whose server answers the opening and then
// stops; see HardwareDeviceOpener), so the asking is done on a thread of the
// probe's own, one device type at a time, and a caller gets "not known yet"
// until that thread has the answer: a decoder created meanwhile decodes in
// software, as it does on a machine without the device. An answer is kept
// for the process, except where the display a type needs was silent: then
// nothing is kept, and the next ask asks again.
//
// The thread starts with the first real ask. At process exit it is waited
// for kStopWait; one still inside FFmpeg then goes to the process-wide
// reaper, as it holds nothing of the probe's but its shared state.

#include <array>
#include <chrono>
#include <functional>
#include <memory>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

class HardwareDeviceProbe {
public:
    enum class Answer { kNotKnownYet, kOpens, kDoesNotOpen };
    // Room for every device type FFmpeg has; a larger type never opens.
    static constexpr int kDeviceTypes = 32;
    static constexpr std::chrono::milliseconds kStopWait{500};
    // Where the DRM render nodes are.
    static constexpr const char* kDriDirectory = "/dev/dri";

    static HardwareDeviceProbe& shared();

    HardwareDeviceProbe();
    ~HardwareDeviceProbe();
    HardwareDeviceProbe(const HardwareDeviceProbe&) = delete;
    HardwareDeviceProbe& operator=(const HardwareDeviceProbe&) = delete;

    // Never waits. An unknown type is handed to the thread unless it is
    // there already.
    Answer answer(int deviceType);

    // A test's own answers, given at once on the asking thread (null puts
    // FFmpeg back). Either way every answer kept so far is forgotten, and
    // one still being asked is dropped when it comes.
    using Probe = std::function<bool(int deviceType)>;
    void setProbeForTesting(Probe probe);
    // True when no type is waiting to be asked or being asked.
    bool idleForTesting();

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);
    void startThread();
    // Ends the thread: waits kStopWait, then hands it to the reaper.
    void stop();

    const std::shared_ptr<State> state_;
    vrl::Mutex threadMutex_;
    VRLThread thread_ VRL_GUARDED_BY(threadMutex_);
};
