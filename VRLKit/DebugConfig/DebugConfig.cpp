/*
 * Holds the process-wide debug configuration and answers typed lookups in it. Instance loads the
 * document on first use; the getters then read it under mutex_ through the helpers in
 * vrl::debugconfig. File reading and writing happen outside mutex_, so getters wait only for a
 * pointer swap or a copy.
 */
#include "VRLKit/DebugConfig/DebugConfig.h"

#include <atomic>

#include "VRLKit/DebugConfig/DebugConfigValues.h"
#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLSdwan/Utils/VRLDataDirectory.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

// A null document has no keys, so lookups before a successful load yield their defaults.
const nlohmann::json& nullDocument() {
    static const nlohmann::json empty;
    return empty;
}

}  // namespace

namespace {

// Never destroyed: read from threads that outlive main.
struct Shared {
    DebugConfig config;
    // Serialises the first load; `used` is atomic so later calls skip it.
    vrl::Mutex firstUseMutex;
    std::atomic<bool> used{false};
};

Shared& shared() {
    static Shared* s = new Shared();
    return *s;
}

}  // namespace

// The flag is set only after Load returns, so no thread takes the short path while the first load
// is running. It is set even when Load fails, so later calls do not retry; only an explicit Load
// does.
DebugConfig& DebugConfig::Instance() {
    Shared& s = shared();
    if (s.used.load(std::memory_order_acquire)) return s.config;
    vrl::LockGuard lk(s.firstUseMutex);
    if (!s.used.load(std::memory_order_relaxed)) {
        s.config.Load();
        s.used.store(true, std::memory_order_release);
    }
    return s.config;
}

// Takes firstUseMutex before mutex_, the same order as Instance calling Load; the reverse could
// deadlock.
void DebugConfig::resetForTesting() {
    Shared& s = shared();
    vrl::LockGuard lk(s.firstUseMutex);
    s.used.store(false, std::memory_order_release);
    vrl::LockGuard docLock(s.config.mutex_);
    s.config.doc_.reset();
    s.config.warnedKeys_.clear();
}

bool DebugConfig::Load() {
    const std::string dir = vrl::DataDirectory::get();
    if (dir.empty()) return false;
    auto loaded = vrl::debugconfig::loadFile(dir + OXDebugConfig::kFileName);
    if (!loaded) return false;
    auto parsed = std::make_unique<nlohmann::json>(std::move(*loaded));
    // Failures have returned by now, so a failed reload keeps the previous document.
    vrl::LockGuard lk(mutex_);
    doc_ = std::move(parsed);
    // A new document may have other faults, so its keys may warn again.
    warnedKeys_.clear();
    return true;
}

bool DebugConfig::Save() {
    const std::string dir = vrl::DataDirectory::get();
    if (dir.empty()) return false;
    nlohmann::json copy;
    {
        vrl::LockGuard lk(mutex_);
        if (doc_) copy = *doc_;
    }
    return vrl::debugconfig::saveFile(dir + OXDebugConfig::kFileName, copy);
}

// Takes mutex_ itself, so the getters call it only after their own lock scope has ended. The set
// holds keys alone: a key that has warned as a boolean stays silent when read as a number.
void DebugConfig::warnTypeOnce(const std::string& key, const char* expected) const {
    bool first = false;
    {
        vrl::LockGuard lk(mutex_);
        first = warnedKeys_.insert(key).second;
    }
    if (first) VRL_LOGW("debug config key %s is not a %s; using the default", key.c_str(), expected);
}

bool DebugConfig::GetBool(const std::string& key) const {
    bool typeError = false;
    bool v;
    {
        vrl::LockGuard lk(mutex_);
        v = vrl::debugconfig::readBool(doc_ ? *doc_ : nullDocument(), key, false, typeError);
    }
    if (typeError) warnTypeOnce(key, "boolean");
    return v;
}

int DebugConfig::GetInt(const std::string& key) const {
    bool typeError = false;
    int v;
    {
        vrl::LockGuard lk(mutex_);
        v = vrl::debugconfig::readInt(doc_ ? *doc_ : nullDocument(), key, 0, typeError);
    }
    if (typeError) warnTypeOnce(key, "number");
    return v;
}

std::string DebugConfig::GetString(const std::string& key) const {
    bool typeError = false;
    std::string v;
    {
        vrl::LockGuard lk(mutex_);
        v = vrl::debugconfig::readString(doc_ ? *doc_ : nullDocument(), key, std::string(), typeError);
    }
    if (typeError) warnTypeOnce(key, "string");
    return v;
}

// True for a key of any type, even one whose value is null.
bool DebugConfig::Contains(const std::string& key) const {
    vrl::LockGuard lk(mutex_);
    return doc_ && vrl::debugconfig::has(*doc_, key);
}
