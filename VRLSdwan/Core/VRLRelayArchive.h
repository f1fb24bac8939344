#pragma once
// The two stored relay lists of the data directory: "SessionRelayArchive.txt"
// (session relays) and "UdpRelayArchive.txt" (UDP relays), each a list of
// (address, public key) pairs. A file is the scrambled form of
//   count (int32) { length (int32) "address,key" }...
// with integers in the machine's byte order. Files are replaced atomically:
// a reader, or a process that dies mid-write, sees the old or the new list.

#include <string>
#include <utility>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"

using VRLRelayPair = std::pair<std::string, std::string>;
using VRLRelayList = std::vector<VRLRelayPair>;

class VRLRelayArchive {
public:
    static constexpr const char* kSessionFileName = "SessionRelayArchive.txt";
    static constexpr const char* kUdpFileName = "UdpRelayArchive.txt";
    // Larger files are refused unread: a list holds a few dozen relays.
    static constexpr long long kMaxFileBytes = 1 << 20;

    VRLRelayArchive() = default;

    // Directory prefix of the two files, ending in "/"; the directory is
    // created.
    void setAppDataPathPre(const std::string& prefix);
    std::string appDataPathPre() const;

    // Replaces the file with the list; an empty list leaves the file as it is.
    void archiveSessionRelays(const VRLRelayList& relays);
    void archiveUdpRelays(const VRLRelayList& relays);
    // Appends the stored pairs to `relays`; a missing file adds nothing.
    void unArchiveSessionRelays(VRLRelayList& relays);
    void unArchiveUdpRelays(VRLRelayList& relays);

    // The process-wide lock of both files, for every archive object.
    static vrl::RecursiveMutex& archiveLock();

private:
    struct Kind;
    static const Kind& sessionKind();
    static const Kind& udpKind();
    void archive(const Kind& kind, const VRLRelayList& relays);
    void unArchive(const Kind& kind, VRLRelayList& relays);

    mutable vrl::RecursiveMutex mutex_;
    std::string appDataPathPre_ VRL_GUARDED_BY(mutex_);
};
