#pragma once
// Run, stop and join control of one worker thread. The worker calls
// checkThreadCtrl() at the top of each loop: it waits there while stopped
// and leaves when told to join.

#include <condition_variable>

#include "VRLSdwan/Utils/VRLMutex.h"

enum VRL_THREAD_CTRL { VRLTC_STOP = 0, VRLTC_RUN = 1, VRLTC_JOIN = 2 };

class VRLThreadCtrlModule {
public:
    VRLThreadCtrlModule();
    explicit VRLThreadCtrlModule(VRL_THREAD_CTRL ctrl);

    void setRun();
    void setStop();
    void setJoin();
    // 1 while the worker works, 0 while it waits or after it was told to end.
    int getState() const;
    VRL_THREAD_CTRL getCtrl() const;
    // The worker's check: false when it must end.
    bool checkThreadCtrl();

private:
    mutable vrl::Mutex m_;
    std::condition_variable_any cv_;
    int state_ VRL_GUARDED_BY(m_);
    VRL_THREAD_CTRL ctrl_ VRL_GUARDED_BY(m_);
};
