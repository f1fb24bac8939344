/*
 * Records process-wide which login manager has which user logged in and which call session that
 * user is in. Two maps share the manager's address as key and one mutex; storing a zero uid or
 * session erases the entry instead. The queries join the maps through that key.
 */
#include "VRLSdwan/Login/VRLProcessLogins.h"

#include <map>

#include "VRLSdwan/Login/VRLLoginManager.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

struct Registry {
    vrl::Mutex mutex;
    std::map<const void*, int64_t> uids VRL_GUARDED_BY(mutex);
    std::map<const void*, int64_t> sessions VRL_GUARDED_BY(mutex);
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

void VRLProcessLogins::withdraw(const void* owner) {
    if (!owner) return;
    // The lock is taken once per call, so another thread may see the uid gone while the session
    // remains. That is harmless: the session query starts from the uids and ignores a session
    // without one.
    publish(owner, 0, false);
    setSession(owner, 0);
}

void VRLProcessLogins::setSession(const void* owner, int64_t sessionId) {
    if (!owner) return;
    Registry& r = registry();
    vrl::LockGuard lk(r.mutex);
    if (sessionId != 0) {
        r.sessions[owner] = sessionId;
    } else {
        r.sessions.erase(owner);
    }
}

bool VRLProcessLogins::isOwnLoginInSession(int64_t uid, int64_t sessionId, const void* except) {
    if (uid == 0 || sessionId == 0) return false;
    Registry& r = registry();
    vrl::LockGuard lk(r.mutex);
    for (const auto& entry : r.uids) {
        // Two managers may hold the same uid, so the search goes on until one is also in this
        // session.
        if (entry.first == except || entry.second != uid) continue;
        const auto session = r.sessions.find(entry.first);
        if (session != r.sessions.end() && session->second == sessionId) return true;
    }
    return false;
}

const void* VRLProcessLogins::ownerOf(const VRLLoginManager* manager) { return manager; }

bool VRLProcessLogins::isOwnLogin(int64_t uid, const void* except) {
    if (uid == 0) return false;
    Registry& r = registry();
    vrl::LockGuard lk(r.mutex);
    for (const auto& entry : r.uids) {
        if (entry.first != except && entry.second == uid) return true;
    }
    return false;
}
