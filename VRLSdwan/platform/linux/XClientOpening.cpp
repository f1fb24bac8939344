#include "VRLSdwan/platform/linux/XClientOpening.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// X.h names the address families, Xauth.h the local and wildcard ones.
#include <X11/X.h>
#include <X11/Xauth.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

namespace vrl {
namespace platform {

namespace {

// The kinds of authority entry Xlib's connection sends, best first: of the
// entries for the server and display, it takes the first of the best kind
// there is and passes over any other kind. The check can send only the
// cookie, which goes as it is; the other kind is enciphered with the
// connection's own time and address.
constexpr const char* kEntryKindsBestFirst[] = {"XDM-AUTHORIZATION-1", "MIT-MAGIC-COOKIE-1"};
constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";
// Byte order of the numbers that follow: least significant byte first.
constexpr char kLeastSignificantFirst = 'l';
constexpr uint16_t kProtocolMajor = 11;
constexpr uint16_t kProtocolMinor = 0;
constexpr size_t kHostNameBytes = 256;
constexpr size_t kIpv4Bytes = 4;
constexpr size_t kIpv6Bytes = 16;
// Where an IPv4 address sits in an IPv4-mapped IPv6 one.
constexpr size_t kMappedIpv4At = 12;
// The core request that asks whether the server has an extension, and the
// extension Xlib's connect asks for first.
constexpr uint8_t kQueryExtension = 98;
constexpr char kFirstExtension[] = "BIG-REQUESTS";
// A request's length counts 4-byte words: the query's own header is two.
constexpr size_t kWordBytes = 4;
constexpr uint16_t kQueryHeaderWords = 2;
// The user's authority file when XAUTHORITY names none, under $HOME.
constexpr char kHomeAuthorityFile[] = ".Xauthority";

// How an authority entry names the server: the family and address of the
// socket's peer, as Xlib looks them up. Local sockets and the loopback
// addresses are named by this machine's host name.
struct ServerName {
    unsigned short family = FamilyLocal;
    std::string address;
};

bool serverNameOf(int socket, ServerName& name) {
    sockaddr_storage peer{};
    socklen_t size = sizeof(peer);
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        size = sizeof(peer);
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.ss_family != AF_UNIX)
            return false;
    }
    name.family = FamilyLocal;
    if (peer.ss_family == AF_INET6) {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        const char* const bytes = reinterpret_cast<const char*>(address.s6_addr);
        if (IN6_IS_ADDR_V4MAPPED(&address)) {
            in_addr_t v4 = 0;
            std::memcpy(&v4, bytes + kMappedIpv4At, kIpv4Bytes);
            if (v4 != htonl(INADDR_LOOPBACK)) {
                name.family = FamilyInternet;
                name.address.assign(bytes + kMappedIpv4At, kIpv4Bytes);
            }
        } else if (!IN6_IS_ADDR_LOOPBACK(&address)) {
            name.family = FamilyInternet6;
            name.address.assign(bytes, kIpv6Bytes);
        }
    } else if (peer.ss_family == AF_INET) {
        const in_addr& address = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
        if (address.s_addr != htonl(INADDR_LOOPBACK)) {
            name.family = FamilyInternet;
            name.address.assign(reinterpret_cast<const char*>(&address.s_addr), kIpv4Bytes);
        }
    } else if (peer.ss_family != AF_UNIX) {
        return false;
    }
    if (name.family == FamilyLocal) {
        char host[kHostNameBytes] = {0};
        if (gethostname(host, sizeof(host) - 1) != 0) return false;
        name.address = host;
    }
    return true;
}

// libXau's own lookup takes the file's name from a buffer it shares between
// threads unguarded (and Xlib calls it under its own lock, which the check
// may not take): the name is worked out here, by libXau's rule.
std::string authorityFile() {
    if (const char* named = std::getenv("XAUTHORITY")) return named;
    const char* home = std::getenv("HOME");
    if (home == nullptr) return "";
    const std::string folder = home;
    return folder + (folder == "/" ? "" : "/") + kHomeAuthorityFile;
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
struct EntryDisposer {
    void operator()(Xauth* entry) const { XauDisposeAuth(entry); }
};
using Entry = std::unique_ptr<Xauth, EntryDisposer>;

bool same(const char* bytes, unsigned short length, const std::string& text) {
    return length == text.size() && (length == 0 || std::memcmp(bytes, text.data(), length) == 0);
}

// The entry Xlib's connection sends for the server and display: libXau's
// best match, which takes an entry for any address (FamilyWild) or any
// display (no number) too. Null when there is none, or when it is of a kind
// the check cannot send: the server then refuses the check where it refuses
// Xlib's connection for that entry, rather than taking a cookie Xlib never
// sends.
Entry cookieFor(const ServerName& server, int display) {
    const std::string path = authorityFile();
    if (path.empty()) return nullptr;
    const std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) return nullptr;
    const std::string number = std::to_string(display);
    Entry best;
    size_t bestKind = std::size(kEntryKindsBestFirst);
    while (bestKind > 0) {
        Entry entry(XauReadAuth(file.get()));
        if (!entry) break;
        const bool address =
            entry->family == FamilyWild ||
            (entry->family == server.family && same(entry->address, entry->address_length, server.address));
        const bool displayMatches = entry->number_length == 0 || same(entry->number, entry->number_length, number);
        if (!address || !displayMatches) continue;
        for (size_t kind = 0; kind < bestKind; ++kind) {
            if (same(entry->name, entry->name_length, kEntryKindsBestFirst[kind])) {
                best = std::move(entry);
                bestKind = kind;
                break;
            }
        }
    }
    if (!best || !same(best->name, best->name_length, kCookieName)) return nullptr;
    return best;
}

void put16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
}

void putPadded(std::string& out, const char* bytes, size_t length) {
    out.append(bytes, length);
    out.append((kWordBytes - length % kWordBytes) % kWordBytes, '\0');
}

}  // namespace

std::string XClientOpening::forSocket(int connectedSocket, int display) {
    ServerName server;
    Entry cookie;
    if (serverNameOf(connectedSocket, server)) cookie = cookieFor(server, display);
    const uint16_t nameLength = cookie ? cookie->name_length : 0;
    const uint16_t dataLength = cookie ? cookie->data_length : 0;
    std::string opening;
    opening.push_back(kLeastSignificantFirst);
    opening.push_back('\0');
    put16(opening, kProtocolMajor);
    put16(opening, kProtocolMinor);
    put16(opening, nameLength);
    put16(opening, dataLength);
    put16(opening, 0);
    if (cookie) {
        putPadded(opening, cookie->name, nameLength);
        putPadded(opening, cookie->data, dataLength);
    }
    return opening;
}

std::string XClientOpening::firstQuery() {
    const size_t nameLength = sizeof(kFirstExtension) - 1;
    const size_t paddedWords = (nameLength + kWordBytes - 1) / kWordBytes;
    std::string query;
    query.push_back(static_cast<char>(kQueryExtension));
    query.push_back('\0');
    put16(query, static_cast<uint16_t>(kQueryHeaderWords + paddedWords));
    put16(query, static_cast<uint16_t>(nameLength));
    put16(query, 0);
    putPadded(query, kFirstExtension, nameLength);
    return query;
}

}  // namespace platform
}  // namespace vrl
