#include "VRLSdwan/Login/VRLProcessLogins.h"

#include <map>

#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

struct Registry {
    vrl::Mutex mutex;
    std::map<const void*, int64_t> uids VRL_GUARDED_BY(mutex);
};

Registry& registry() {
    // Never destroyed: managers may end during static destruction.
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

void VRLProcessLogins::publish(const void* owner, int64_t uid, bool loggedIn) {
    if (!owner) return;
    Registry& r = registry();
    vrl::LockGuard lk(r.mutex);
    if (uid != 0 && loggedIn) {
        r.uids[owner] = uid;
    } else {
        r.uids.erase(owner);
    }
}

void VRLProcessLogins::withdraw(const void* owner) { publish(owner, 0, false); }

bool VRLProcessLogins::isOwnLogin(int64_t uid, const void* except) {
    if (uid == 0) return false;
    Registry& r = registry();
    vrl::LockGuard lk(r.mutex);
    for (const auto& entry : r.uids) {
        if (entry.first != except && entry.second == uid) return true;
    }
    return false;
}
