#include "OXKit/assembly/DisplaySleepHold.h"

#include "VRLKit/platform/linux/PowerManager.h"

namespace {

// The process's count of holders. It calls the power setting under its lock,
// so a release and a new hold never cross on the bus.
class Holders {
public:
    void add() {
        vrl::LockGuard lk(mutex_);
        ++count_;
        // Also for a later holder: a hold the screen saver refused before is
        // asked for again, and one already held costs nothing.
        Corbalith::power_manager_setting_keep_screen_on(true);
    }
    void remove() {
        vrl::LockGuard lk(mutex_);
        if (count_ == 0 || --count_ > 0) return;
        Corbalith::power_manager_setting_keep_screen_on(false);
    }
    int count() {
        vrl::LockGuard lk(mutex_);
        return count_;
    }

private:
    vrl::Mutex mutex_;
    int count_ VRL_GUARDED_BY(mutex_) = 0;
};

// Never destroyed: an engine may still let go during process exit.
Holders& processHolders() {
    static Holders* holders = new Holders();
    return *holders;
}

}  // namespace

DisplaySleepHold::~DisplaySleepHold() { release(); }

void DisplaySleepHold::hold() {
    vrl::LockGuard lk(mutex_);
    if (holding_) return;
    holding_ = true;
    processHolders().add();
}

void DisplaySleepHold::release() {
    vrl::LockGuard lk(mutex_);
    if (!holding_) return;
    holding_ = false;
    processHolders().remove();
}

int DisplaySleepHold::holders() { return processHolders().count(); }
