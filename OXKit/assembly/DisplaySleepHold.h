#pragma once
// One video engine's share of the display-awake hold. The screen saver keeps
// one inhibition for the whole process, while several engines (one per kit
// object) start and stop video independently: the holders are counted, the
// first hold takes the inhibition and only the last release gives it back,
// so one engine's Stop does not let the display sleep under another's video.
// Holding again, or releasing what is not held, changes nothing; a holder
// that goes away releases its share.

#include "VRLSdwan/Utils/VRLMutex.h"

class DisplaySleepHold {
public:
    DisplaySleepHold() = default;
    ~DisplaySleepHold();
    DisplaySleepHold(const DisplaySleepHold&) = delete;
    DisplaySleepHold& operator=(const DisplaySleepHold&) = delete;

    void hold();
    void release();

    // Holders in the process now.
    static int holders();

private:
    vrl::Mutex mutex_;
    bool holding_ VRL_GUARDED_BY(mutex_) = false;
};
