#pragma once
// Typed reader of "debugconfig.json" in the kit's data directory, loaded once
// on first use (a first use before registration stays empty for the life of
// the process). Getters never throw: a missing file, key or wrongly typed
// value reads as the default.

#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"

class DebugConfig {
public:
    static DebugConfig& Instance();
    // Empties the process-wide reader; its next use loads again.
    static void resetForTesting();

    // Reads the file again; false without a data directory, when the file
    // cannot be read or parsed, or when its root is not a JSON object.
    bool Load();
    // Writes the document back; false without a data directory.
    bool Save();

    bool GetBool(const std::string& key) const;
    // Integers as they are (low 32 bits), reals truncated toward zero, booleans as 0 or 1.
    int GetInt(const std::string& key) const;
    std::string GetString(const std::string& key) const;
    bool Contains(const std::string& key) const;

    DebugConfig() = default;
    DebugConfig(const DebugConfig&) = delete;
    DebugConfig& operator=(const DebugConfig&) = delete;

private:
    void warnTypeOnce(const std::string& key, const char* expected) const VRL_EXCLUDES(mutex_);

    mutable vrl::Mutex mutex_;
    std::unique_ptr<nlohmann::json> doc_ VRL_GUARDED_BY(mutex_);
    mutable std::set<std::string> warnedKeys_ VRL_GUARDED_BY(mutex_);
};
