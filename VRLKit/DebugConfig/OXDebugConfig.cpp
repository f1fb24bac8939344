/*
 * Keeps one parsed JSON document in memory behind a lock and serves typed reads, copies and edits
 * of it. Loading parses the file before taking the lock and then moves the result in, so a reader
 * sees the old document or the new one, not a mix. The typed readers hold the lock just for the
 * lookup and release it before warning, because the warning path takes the same lock. Edits change
 * memory only and reach the file when Save is called.
 */
#include "VRLKit/DebugConfig/OXDebugConfig.h"

#include <atomic>

#include "VRLKit/DebugConfig/DebugConfigValues.h"
#include "VRLSdwan/Utils/VRLDataDirectory.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"

// The pointer is kept, not the text, so a caller's string must outlive this object.
OXDebugConfig::OXDebugConfig(const char* fileName) : fileName_(fileName ? fileName : kFileName) {}

namespace {

// The shared object and whether a load of it has succeeded. Never destroyed:
// worker threads may still read it while the process exits.
struct Shared {
    OXDebugConfig config;
    // Serialises the loads; `loaded` is atomic so a loaded config skips it.
    vrl::Mutex loadMutex;
    std::atomic<bool> loaded{false};
};

Shared& shared() {
    static Shared* s = new Shared();
    return *s;
}

}  // namespace

OXDebugConfig& OXDebugConfig::Instance() {
    Shared& s = shared();
    if (!s.loaded.load(std::memory_order_acquire)) {
        vrl::LockGuard lk(s.loadMutex);
        // The second check lets a thread that waited for the lock skip a load another thread has
        // just finished. A failed load leaves the flag false, so the next call tries again.
        if (!s.loaded.load(std::memory_order_relaxed) && s.config.Load()) s.loaded.store(true, std::memory_order_release);
    }
    return s.config;
}

void OXDebugConfig::resetForTesting() {
    Shared& s = shared();
    vrl::LockGuard lk(s.loadMutex);
    s.loaded.store(false, std::memory_order_release);
    // The load lock is taken before the document lock, the same order as Instance() calling
    // Load(). Reversing it here could deadlock.
    vrl::LockGuard docLock(s.config.mutex_);
    s.config.doc_ = nlohmann::json();
    s.config.warnedKeys_.clear();
}

std::string OXDebugConfig::path() const { return vrl::DataDirectory::get() + fileName_; }

bool OXDebugConfig::Load() {
    if (vrl::DataDirectory::get().empty()) return false;
    const std::string file = path();
    auto loaded = vrl::debugconfig::loadFile(file);
    // On failure the previous document and its warnings stay in place.
    if (!loaded) return false;
    nlohmann::json parsed = std::move(*loaded);
    size_t length = 0;
    {
        vrl::LockGuard lk(mutex_);
        doc_ = std::move(parsed);
        warnedKeys_.clear();
        // The replace handler keeps invalid UTF-8 from throwing here. The length is that of the
        // compact dump, not of the file.
        length = doc_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    }
    // Logging before the console level is chosen would fix the logger's
    // settings too early, so the success line waits for that choice.
    if (g_fn_log_stdout_level.load() != 0) {
        VRL_LOGI("Debug config path find:%s and loaded. %d", file.c_str(), static_cast<int>(length));
    }
    return true;
}

bool OXDebugConfig::Save(bool force) {
    (void)force;
    if (vrl::DataDirectory::get().empty()) return false;
    // The copy lets the slow file write run without the lock, so an edit made meanwhile is not in
    // this file.
    nlohmann::json copy = document();
    return vrl::debugconfig::saveFile(path(), copy);
}

void OXDebugConfig::warnTypeOnce(const std::string& key, const char* expected) const {
    bool first = false;
    {
        vrl::LockGuard lk(mutex_);
        // insert() reports true only for a key not yet in the set, so of several racing threads
        // just one logs.
        first = warnedKeys_.insert(key).second;
    }
    if (first) VRL_LOGW("debug config key %s is not a %s; using the default", key.c_str(), expected);
}

bool OXDebugConfig::getBool(const std::string& key, bool fallback) const {
    bool typeError = false;
    bool v;
    {
        vrl::LockGuard lk(mutex_);
        v = vrl::debugconfig::readBool(doc_, key, fallback, typeError);
    }
    if (typeError) warnTypeOnce(key, "boolean");
    return v;
}

int OXDebugConfig::getInt(const std::string& key, int fallback) const {
    bool typeError = false;
    int v;
    {
        vrl::LockGuard lk(mutex_);
        v = vrl::debugconfig::readInt(doc_, key, fallback, typeError);
    }
    if (typeError) warnTypeOnce(key, "number");
    return v;
}

bool OXDebugConfig::contains(const std::string& key) const {
    vrl::LockGuard lk(mutex_);
    return vrl::debugconfig::has(doc_, key);
}

nlohmann::json OXDebugConfig::getValue(const std::string& key) const {
    vrl::LockGuard lk(mutex_);
    if (!vrl::debugconfig::has(doc_, key)) return nlohmann::json();
    return doc_.at(key);
}

nlohmann::json OXDebugConfig::document() const {
    vrl::LockGuard lk(mutex_);
    return doc_;
}

void OXDebugConfig::setValue(const std::string& key, nlohmann::json value) {
    vrl::LockGuard lk(mutex_);
    // Indexing an array or a scalar by a string key would throw, so such a root is replaced and
    // its content dropped.
    if (!doc_.is_object()) doc_ = nlohmann::json::object();
    doc_[key] = std::move(value);
    // The new value gets its own warning if its type is wrong too.
    warnedKeys_.erase(key);
}

void OXDebugConfig::erase(const std::string& key) {
    vrl::LockGuard lk(mutex_);
    // Erasing by key throws on anything but an object.
    if (doc_.is_object()) doc_.erase(key);
}
