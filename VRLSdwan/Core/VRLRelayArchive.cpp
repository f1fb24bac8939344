#include "VRLSdwan/Core/VRLRelayArchive.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>

#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLFileLock.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLObfuscate.h"
#include "VRLSdwan/Utils/VRLSafeFile.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "VRLSdwan/Utils/shared_buffer.h"

// The texts of one file: the session and UDP lists differ only here.
struct VRLRelayArchive::Kind {
    const char* fileName;
    const char* writeTag;   // "[achiveSessionRelays]" keeps its historic spelling
    const char* readTag;
    const char* itemName;   // "session" / "udp"
    // A bad record at this index or below empties the whole list read.
    int32_t emptyListUpToIndex;
};

namespace {

constexpr mode_t kArchiveMode = 0600;
constexpr int kCrossProcessLockMs = 2000;
constexpr const char* kLockSuffix = ".lock";
constexpr size_t kFieldBytes = 4;

void appendInt32(std::string& out, int32_t v) {
    char b[kFieldBytes];
    std::memcpy(b, &v, kFieldBytes);  // the machine's own byte order
    out.append(b, kFieldBytes);
}

// Reads a 4-byte field; bytes past the end read as 0, as the format wants.
int32_t readInt32(const uint8_t* data, size_t size, size_t& pos) {
    uint8_t b[kFieldBytes] = {0, 0, 0, 0};
    for (size_t i = 0; i < kFieldBytes && pos < size; ++i, ++pos) b[i] = data[pos];
    int32_t v;
    std::memcpy(&v, b, kFieldBytes);
    return v;
}

}  // namespace

const VRLRelayArchive::Kind& VRLRelayArchive::sessionKind() {
    static const Kind k{kSessionFileName, "[achiveSessionRelays]", "[unArchiveSessionRelays]", "session", 2};
    return k;
}

const VRLRelayArchive::Kind& VRLRelayArchive::udpKind() {
    static const Kind k{kUdpFileName, "[archiveUdpRelays]", "[unArchiveUdpRelays]", "udp", 4};
    return k;
}

vrl::RecursiveMutex& VRLRelayArchive::archiveLock() {
    // Never destroyed: it is first made after the exit hooks of the HTTP
    // pools were installed, so it would be destroyed at exit before those
    // hooks stop a request completion that is still writing a list.
    static vrl::RecursiveMutex& m = *new vrl::RecursiveMutex();
    return m;
}

void VRLRelayArchive::setAppDataPathPre(const std::string& prefix) {
    NLock lk(mutex_);
    appDataPathPre_ = prefix;
    VRLUtils::create_dir(prefix);
}

std::string VRLRelayArchive::appDataPathPre() const {
    NLock lk(mutex_);
    return appDataPathPre_;
}

void VRLRelayArchive::archiveSessionRelays(const VRLRelayList& relays) {
    archive(sessionKind(), relays);
}

void VRLRelayArchive::archiveUdpRelays(const VRLRelayList& relays) {
    archive(udpKind(), relays);
}

void VRLRelayArchive::unArchiveSessionRelays(VRLRelayList& relays) {
    unArchive(sessionKind(), relays);
}

void VRLRelayArchive::unArchiveUdpRelays(VRLRelayList& relays) {
    unArchive(udpKind(), relays);
}

void VRLRelayArchive::archive(const Kind& kind, const VRLRelayList& relays) {
    if (relays.empty()) return;
    const std::string file = appDataPathPre() + kind.fileName;
    NLock lk(archiveLock());

    std::string all;
    for (const auto& r : relays) all += r.first + "," + r.second + ";";
    VRL_LOGI("%s origin data:%s", kind.writeTag, VRLLogText::escape(all).c_str());

    // The count is that of the records written, so that a reader never
    // expects a record that is not there.
    std::string records;
    int32_t written = 0;
    for (const auto& r : relays) {
        const size_t length = r.first.size() + r.second.size() + 1;
        if (length <= 1) {
            VRL_LOGI("%s length error:%d, %s:%s", kind.writeTag, static_cast<int>(length), kind.itemName,
                     VRLLogText::escape(r.first).c_str());
            continue;
        }
        appendInt32(records, static_cast<int32_t>(length));
        records += r.first;
        records += ',';
        records += r.second;
        ++written;
    }
    std::string payload;
    appendInt32(payload, written);
    payload += records;
    const shared_buffer scrambled = VRLObfuscate::ObfuscateData(shared_const_buffer(payload));

    // Processes sharing the data directory write these files too.
    VRLFileLock lock(file + kLockSuffix, kCrossProcessLockMs);
    if (!lock.locked()) {
        VRL_LOGW("%s relays not stored: %s", kind.writeTag, lock.why().c_str());
        return;
    }
    VRLSafeFile::removeStaleTemporaries(file);
    std::string why;
    if (!VRLSafeFile::replaceAtomically(
            file, std::string(reinterpret_cast<const char*>(scrambled.data()), scrambled.size()), kArchiveMode,
            &why)) {
        VRL_LOGW("%s relays not stored: %s", kind.writeTag, why.c_str());
    }
}

void VRLRelayArchive::unArchive(const Kind& kind, VRLRelayList& relays) {
    const std::string file = appDataPathPre() + kind.fileName;
    NLock lk(archiveLock());

    VRLSafeFile in;
    std::string why;
    if (!in.openRegularForReading(file, &why)) {
        if (errno != ENOENT) VRL_LOGW("%s cannot open %s: %s", kind.readTag, file.c_str(), why.c_str());
        return;
    }
    const long long fileLen = static_cast<long long>(in.size());
    if (fileLen == 0) {
        VRL_LOGE("%s file len is zero!", kind.readTag);
        return;
    }
    if (fileLen > kMaxFileBytes) {
        VRL_LOGE("%s file too large:%lld", kind.readTag, fileLen);
        return;
    }
    std::vector<uint8_t> raw(static_cast<size_t>(fileLen), 0);
    size_t got = 0;
    while (got < raw.size()) {
        const long n = in.read(reinterpret_cast<char*>(raw.data()) + got, raw.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    in.close();
    // A file that shrank while read: the bytes read are the file.
    raw.resize(got);
    VRL_LOGI("%s file len:%lld,read len:%lld\n", kind.readTag, fileLen, static_cast<long long>(got));
    VRL_LOGD("%s obfuscated data len:%d", kind.readTag, static_cast<int>(fileLen));
    if (raw.size() < VRLObfuscate::kHeaderSize) {
        VRL_LOGE("%s file shorter than its scrambler header", kind.readTag);
        return;
    }
    const shared_buffer payload = VRLObfuscate::DataFromObfuscated(shared_const_buffer(raw.data(), raw.size()));
    VRL_LOGI("%s origin data len:%d", kind.readTag, static_cast<int>(payload.size()));
    VRL_LOGI("%s pbufn data len:%d", kind.readTag, static_cast<int>(payload.size()));

    const uint8_t* data = payload.data();
    const size_t size = payload.size();
    size_t pos = 0;
    const int32_t count = readInt32(data, size, pos);
    if (count >= fileLen) {
        VRL_LOGE("%s impossible key len in account unarchive:%ld, file len:%ld", kind.readTag, static_cast<long>(count),
                 static_cast<long>(fileLen));
        return;
    }
    if (count < 0) {
        VRL_LOGE("%s wrong key len:%ld", kind.readTag, static_cast<long>(count));
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        // Files of older writers may announce more records than they hold:
        // the list ends with the payload instead of growing empty pairs.
        if (pos >= size) break;
        const int32_t length = readInt32(data, size, pos);
        if (length >= fileLen) {
            VRL_LOGE("%s impossible key len in account unarchive:%ld, file len:%ld", kind.readTag,
                     static_cast<long>(length), static_cast<long>(fileLen));
            return;
        }
        if (length < 0) {
            VRL_LOGE("%s wrong key len:%ld", kind.readTag, static_cast<long>(length));
            return;
        }
        const size_t take = std::min(static_cast<size_t>(length), size - pos);
        std::string text(reinterpret_cast<const char*>(data + pos), take);
        pos += take;
        text = text.substr(0, text.find('\0'));
        bool wide = false;
        for (unsigned char c : text) wide = wide || c >= 0x80;
        if (wide) {
            VRL_LOGE("Load %s %s relay %d is wrong: %s.", file.c_str(), kind.itemName, static_cast<int>(i),
                     VRLLogText::escape(text).c_str());
            if (i <= kind.emptyListUpToIndex) relays.clear();
            return;
        }
        if (text.empty()) continue;
        const size_t comma = text.find(',');
        if (comma == std::string::npos) {
            relays.emplace_back(text, std::string());
        } else {
            relays.emplace_back(text.substr(0, comma), text.substr(comma + 1));
        }
    }
}
