#pragma once
// Developer switches read from "debugconfig.json" in the kit's data
// directory. A missing file, a missing key or a root that is not a JSON object
// means nothing is set, and every reader gets its default. The shared object
// loads on first use and tries again on every use until a load succeeds; the
// kit's custom-signal handler changes and saves it.
//
// Readers get typed values or copies, under the object's lock, and never an
// exception: a value of the wrong type reads as the default (with one warning
// per key).

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"

class OXDebugConfig {
public:
    static constexpr const char* kFileName = "debugconfig.json";

    explicit OXDebugConfig(const char* fileName = kFileName);
    OXDebugConfig(const OXDebugConfig&) = delete;
    OXDebugConfig& operator=(const OXDebugConfig&) = delete;
    ~OXDebugConfig() = default;

    // The process-wide object, loaded on this call unless a load already succeeded.
    static OXDebugConfig& Instance();
    // Empties the process-wide object and forgets its successful load.
    static void resetForTesting();

    // Reads the file; true when its root is a JSON object. With no data
    // directory set nothing is read: the kit never reads the working directory.
    bool Load();
    // Writes the document, keys sorted, indented by 4 spaces, ending in a
    // newline. False without a data directory (whatever `force` says: the kit
    // never writes to the working directory) or when the file cannot be written.
    bool Save(bool force);

    bool getBool(const std::string& key, bool fallback = false) const;
    // Integers as they are (low 32 bits), reals truncated toward zero,
    // booleans as 0 or 1.
    int getInt(const std::string& key, int fallback = 0) const;
    bool contains(const std::string& key) const;
    // A copy of one value (null when absent) or of the whole document.
    nlohmann::json getValue(const std::string& key) const;
    nlohmann::json document() const;

    // Stores `value` under `key` (the document becomes an object if it was not one).
    void setValue(const std::string& key, nlohmann::json value);
    void erase(const std::string& key);

    // Data directory + file name, with no separator added.
    std::string path() const;

private:
    void warnTypeOnce(const std::string& key, const char* expected) const VRL_EXCLUDES(mutex_);

    const char* fileName_;
    mutable vrl::Mutex mutex_;
    nlohmann::json doc_ VRL_GUARDED_BY(mutex_);
    mutable std::set<std::string> warnedKeys_ VRL_GUARDED_BY(mutex_);
};
