#pragma once
// A raw PCM dump for debugging: a file in the kit's data directory that the
// audio paths append to while a debug switch asks for it. The recordings are
// the user's voice, so a dump is made only for the owner (mode 0600), only
// inside the data directory, and what sits at the path (a link, a FIFO) is
// never followed or waited on. A dump that cannot be made keeps a fail state
// and ignores writes; writes from several threads are serialised.

#include <cstddef>
#include <string>

#include "VRLSdwan/Utils/VRLMutex.h"

class VRLPcmDump {
public:
    VRLPcmDump() = default;
    ~VRLPcmDump();
    VRLPcmDump(const VRLPcmDump&) = delete;
    VRLPcmDump& operator=(const VRLPcmDump&) = delete;

    // The dump's path: data directory + `prefix` + the member's uid in
    // decimal + ".pcm"; empty while no data directory is set.
    static std::string pathFor(const std::string& prefix, long long uid);
    // Data directory + `name`; empty while no data directory is set.
    static std::string pathInDataDirectory(const std::string& name);

    // Creates or empties the file at `path`. A dump that is open already, an
    // empty path or a file that cannot be made only sets the fail state.
    // True when the dump is usable.
    bool open(const std::string& path);
    void write(const void* data, size_t bytes);
    // True when the dump was open (and closes it).
    bool close();
    bool usable() const;

private:
    mutable vrl::Mutex mutex_;
    int fd_ VRL_GUARDED_BY(mutex_) = -1;
    bool failed_ VRL_GUARDED_BY(mutex_) = false;
};
