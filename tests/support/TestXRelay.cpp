/*
 * Listens on an X display socket of its own and passes bytes between its clients and a target
 * display, cutting the client's stream into whole X requests so that a rule can choose where a
 * connection goes silent. The constructor binds the socket and starts one thread in run(), which
 * owns the connections and does their reading and writing. Test threads reach it through the rule
 * and the stalled answer, both under mutex_, the atomic stall counter and an eventfd that ends the
 * loop. With a pace set, bytes for the client pass through a queue with delivery times, which
 * run() empties as they come due.
 */
#include "tests/support/TestXRelay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace vrltest {

namespace {

// Display ":N" is the socket at this prefix followed by N; it serves both for the relay's own path
// and for finding the target.
constexpr char kSocketPrefix[] = "/tmp/.X11-unix/X";
// Display numbers far above the ones Xvfb picks for itself and the own
// range of TestXServer.
constexpr int kNumberBase = 30000;
constexpr int kNumberSpan = 20000;
constexpr int kNumberTries = 64;
constexpr size_t kReadBytes = 65536;
// The fixed part of the X connection setup: byte order mark, protocol version and the lengths of
// the authorization name and data.
constexpr size_t kOpeningBytes = 12;
constexpr size_t kRequestHeaderBytes = 4;
constexpr size_t kBigRequestHeaderBytes = 8;
constexpr uint8_t kQueryExtension = 98;
constexpr size_t kQueryExtensionNameAt = 8;

// X pads variable fields to four bytes: 5 becomes 8, while 4 and 0 stay as they are.
size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

// The caller makes sure that `at` + 1 lies inside `b`. The cast to uint8_t keeps bytes from 0x80
// up from turning negative. Bytes 01 02 give 258 in big order and 513 in little.
uint32_t read16(const std::string& b, size_t at, bool big) {
    const auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])); };
    return big ? (u(0) << 8) | u(1) : (u(1) << 8) | u(0);
}

uint32_t read32(const std::string& b, size_t at, bool big) {
    return big ? (read16(b, at, true) << 16) | read16(b, at + 2, true)
               : (read16(b, at + 2, false) << 16) | read16(b, at, false);
}

// Blocks until the kernel has taken all the bytes. False means that the peer is gone, which
// callers answer by ending the connection.
bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int connectTo(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct is zeroed and the copy stops one byte short of the array, so the path stays
    // terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A paced link carries this many pieces a second, or one byte at a time
// where it is slower.
constexpr size_t kPiecesPerSecond = 10;

}  // namespace

// Used by the relay's thread alone, hence no lock. Erasing one closes both its sockets, and that
// is how the client and the server learn of the end.
struct TestXRelay::Connection {
    int index = 0;
    int client = -1;
    int server = -1;
    // Once set it stays set: a stalled connection does not come back, even after setRule().
    bool stalled = false;
    bool opened = false;
    bool big = false;
    // Bytes from the client that do not yet make up a whole opening or request.
    std::string pending;
    // What the server (or the relay) sent, each with the time it reaches
    // the client.
    struct Delayed {
        std::chrono::steady_clock::time_point at;
        std::string bytes;
        // The relay's own answer, sent though the connection is stalled.
        bool own = false;
    };
    std::deque<Delayed> delayed;
    // When the paced link has carried everything given to it so far.
    std::chrono::steady_clock::time_point linkFree{};
    ~Connection() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
};

TestXRelay::TestXRelay(const std::string& target, Rule rule) : TestXRelay(target, std::move(rule), Pace{}) {}

TestXRelay::TestXRelay(const std::string& target, Rule rule, Pace pace)
    : target_(target), pace_(pace), rule_(std::move(rule)) {
    // Starting from the pid keeps test processes that run side by side apart: pid 61234 tries
    // 31234 to 31297.
    const int first = kNumberBase + static_cast<int>(getpid() % kNumberSpan);
    for (int n = first; n < first + kNumberTries && listener_ < 0; ++n) {
        const std::string path = kSocketPrefix + std::to_string(n);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        // bind() fails when the socket file already exists, so a number in use is skipped and the
        // next one is tried.
        if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0 && listen(fd, pace_.queue) == 0) {
            listener_ = fd;
            path_ = path;
            display_ = ":" + std::to_string(n);
        } else {
            close(fd);
        }
    }
    wake_ = eventfd(0, EFD_CLOEXEC);
    // Without a listener no thread starts, and display() and path() stay empty.
    if (listener_ >= 0) thread_ = std::thread([this] { run(); });
}

TestXRelay::~TestXRelay() {
    // The thread polls wake_ and listener_, so it has to be joined before they are closed.
    if (thread_.joinable()) {
        const uint64_t one = 1;
        if (write(wake_, &one, sizeof(one)) < 0) std::perror("TestXRelay wake");
        thread_.join();
    }
    if (listener_ >= 0) close(listener_);
    if (wake_ >= 0) close(wake_);
    // Closing a bound socket leaves its file behind. path_ is set after a successful bind, so this
    // cannot remove the socket of another server.
    if (!path_.empty()) unlink(path_.c_str());
}

void TestXRelay::setRule(Rule rule) {
    vrl::LockGuard lock(mutex_);
    rule_ = std::move(rule);
}

void TestXRelay::setStalledAnswer(std::string bytes) {
    vrl::LockGuard lock(mutex_);
    stalledAnswer_ = std::move(bytes);
}

// Called by the relay's thread. The rule runs with mutex_ held, so once setRule() returns the old
// rule is no longer running. An empty rule stops nothing.
bool TestXRelay::stopsAt(const Request& request) {
    vrl::LockGuard lock(mutex_);
    return rule_ && rule_(request);
}

bool TestXRelay::paced() const { return pace_.answersAfter.count() > 0 || pace_.bytesPerSecond > 0; }

void TestXRelay::deliverLater(Connection& c, const char* data, size_t size, bool own) {
    const auto now = std::chrono::steady_clock::now();
    // No rate: the bytes stay in one piece and are just shifted by the delay.
    if (pace_.bytesPerSecond == 0) {
        c.delayed.push_back({now + pace_.answersAfter, std::string(data, size), own});
        return;
    }
    // At 1000 bytes a second a piece is 100 bytes and takes 100 ms, so 250 bytes arrive after 100,
    // 200 and 250 ms. At 5 a second the division gives 0, and the minimum of 1 sends a byte every
    // 200 ms.
    const size_t piece = std::max<size_t>(1, pace_.bytesPerSecond / kPiecesPerSecond);
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        const std::chrono::nanoseconds carried(n * std::nano::den / pace_.bytesPerSecond);
        // A busy link makes new bytes wait behind the earlier ones, while an idle one starts from
        // now and saves up no credit. Delivery times therefore do not go backwards, and run() need
        // look no further than the front of the queue.
        c.linkFree = std::max(c.linkFree, now) + carried;
        c.delayed.push_back({c.linkFree + pace_.answersAfter, std::string(data + at, n), own});
    }
}

void TestXRelay::run() {
    using Clock = std::chrono::steady_clock;
    std::vector<std::unique_ptr<Connection>> connections;
    int made = 0;
    char buffer[kReadBytes];
    // When the next connection may be taken. The pace is kept from one
    // connection to the next while the queue stays busy, so a late round
    // does not push every later one back.
    Clock::time_point nextTake = Clock::now();
    for (;;) {
        const Clock::time_point now = Clock::now();
        const bool taking = pace_.takes && now >= nextTake;
        // -1 lets poll() wait without limit. The times below are rounded up to whole milliseconds:
        // 0.4 ms cut to 0 would make the loop spin until the moment comes.
        int timeout = -1;
        if (pace_.takes && !taking)
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextTake - now).count());
        // What has reached its time goes to its client; the poll wakes for
        // the next.
        std::vector<Connection*> ended;
        for (const auto& c : connections) {
            while (!c->delayed.empty() && c->delayed.front().at <= now) {
                const Connection::Delayed& next = c->delayed.front();
                // On a stalled connection the server's bytes are taken off the queue unsent,
                // including those queued before the stall. Failed connections are just noted here
                // and erased at the end of the round, because the poll entries are matched to
                // connections by index.
                if ((!c->stalled || next.own) && !sendAll(c->client, next.bytes.data(), next.bytes.size())) {
                    ended.push_back(c.get());
                    break;
                }
                c->delayed.pop_front();
            }
            if (c->delayed.empty()) continue;
            const int due = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(c->delayed.front().at - now).count());
            timeout = timeout < 0 ? due : std::min(timeout, due);
        }
        // A listener not taking connections is left out of the poll (its
        // slot reads nothing).
        std::vector<pollfd> fds{{wake_, POLLIN, 0}, {taking ? listener_ : -1, POLLIN, 0}};
        // Connection i has its client at entry 2 + 2i and its server at 3 + 2i, so the second one
        // uses 4 and 5. poll() ignores a server of -1.
        for (const auto& c : connections) {
            fds.push_back({c->client, POLLIN, 0});
            fds.push_back({c->server, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Woken by the destructor. Returning destroys `connections`, which closes their sockets.
        if (fds[0].revents != 0) return;
        // Only the connections polled above have entries in fds; one
        // accepted below waits for the next round.
        const size_t polled = connections.size();
        if (fds[1].revents & POLLIN) {
            const Clock::time_point taken = Clock::now();
            // With 100 ms between takes and one due at 1000, taking it at 1030 makes the next due
            // at 1100, so the rhythm holds. Taking it at 1250 is more than one interval late, so
            // counting starts afresh and the next is due at 1350.
            nextTake = taken - nextTake > pace_.takeEvery ? taken + pace_.takeEvery : nextTake + pace_.takeEvery;
            auto c = std::make_unique<Connection>();
            c->client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            c->index = ++made;
            if (c->client >= 0) {
                if (target_.empty()) {
                    c->stalled = true;
                    ++stalls_;
                    // Copied under the lock and sent after it, so that a slow client does not
                    // block setStalledAnswer().
                    std::string answer;
                    {
                        vrl::LockGuard lock(mutex_);
                        answer = stalledAnswer_;
                    }
                    if (!answer.empty() && paced()) {
                        // Marked as the relay's own, since the connection is already stalled and
                        // the delivery above would drop it otherwise.
                        deliverLater(*c, answer.data(), answer.size(), true);
                    } else if (!answer.empty()) {
                        sendAll(c->client, answer.data(), answer.size());
                    }
                } else {
                    // Drops the colon of the target: ":5" leads to the socket ending in X5. If
                    // this fails the server stays -1, and the connection ends when the client's
                    // opening cannot be forwarded.
                    c->server = connectTo(kSocketPrefix + target_.substr(1));
                }
                connections.push_back(std::move(c));
            }
        }
        for (size_t i = 0; i < polled; ++i) {
            Connection& c = *connections[i];
            const pollfd& fromClient = fds[2 + 2 * i];
            const pollfd& fromServer = fds[3 + 2 * i];
            // Not just POLLIN: a hang-up or an error also sets revents, and the read() below then
            // reports it as 0 or -1.
            if (fromServer.revents != 0) {
                const ssize_t n = read(c.server, buffer, sizeof(buffer));
                if (n <= 0) {
                    ended.push_back(&c);
                    continue;
                }
                if (paced()) {
                    // Also queued while stalled; whether the bytes may go out is decided when they
                    // come due.
                    deliverLater(c, buffer, static_cast<size_t>(n), false);
                } else if (!c.stalled && !sendAll(c.client, buffer, static_cast<size_t>(n))) {
                    ended.push_back(&c);
                    continue;
                }
            }
            if (fromClient.revents == 0) continue;
            const ssize_t n = read(c.client, buffer, sizeof(buffer));
            if (n <= 0) {
                ended.push_back(&c);
                continue;
            }
            // The bytes have been read and are dropped here, so the client's writes go on
            // succeeding as the rule of a silent server demands.
            if (c.stalled) continue;
            c.pending.append(buffer, static_cast<size_t>(n));
            std::string forward;
            // One read may hold several requests or a part of one. Complete ones gather in
            // `forward` and go out in a single send; the rest waits in `pending`.
            for (;;) {
                if (!c.opened) {
                    if (c.pending.size() < kOpeningBytes) break;
                    c.big = c.pending[0] == 'B';
                    // With the name MIT-MAGIC-COOKIE-1 (18 bytes, padded to 20) and a cookie of 16
                    // bytes the opening is 12 + 20 + 16 = 48 bytes.
                    const size_t need = kOpeningBytes + padded(read16(c.pending, 6, c.big)) +
                                        padded(read16(c.pending, 8, c.big));
                    if (c.pending.size() < need) break;
                    forward += c.pending.substr(0, need);
                    c.pending.erase(0, need);
                    c.opened = true;
                    continue;
                }
                if (c.pending.size() < kRequestHeaderBytes) break;
                // The length counts units of four bytes and includes the header. Zero marks the
                // BIG-REQUESTS form, where a 32-bit length follows in the next four bytes.
                size_t length = size_t{read16(c.pending, 2, c.big)} * 4;
                if (length == 0) {
                    if (c.pending.size() < kBigRequestHeaderBytes) break;
                    length = size_t{read32(c.pending, 4, c.big)} * 4;
                }
                if (length < kRequestHeaderBytes || c.pending.size() < length) break;
                Request request;
                request.connection = c.index;
                request.opcode = static_cast<uint8_t>(c.pending[0]);
                // The name's length is at byte 4 and the name at byte 8. A name that would run
                // past the request is not read, and `extension` stays empty.
                if (request.opcode == kQueryExtension && length >= kQueryExtensionNameAt) {
                    const size_t nameBytes = read16(c.pending, 4, c.big);
                    if (kQueryExtensionNameAt + nameBytes <= length)
                        request.extension = c.pending.substr(kQueryExtensionNameAt, nameBytes);
                }
                // The chosen request is not forwarded, but those before it in this read still are,
                // after the loop. Their replies are dropped, as the connection is stalled by then.
                if (stopsAt(request)) {
                    c.stalled = true;
                    ++stalls_;
                    c.pending.clear();
                    break;
                }
                forward += c.pending.substr(0, length);
                c.pending.erase(0, length);
            }
            if (!forward.empty() && !sendAll(c.server, forward.data(), forward.size())) ended.push_back(&c);
        }
        // A connection can be listed twice in one round. The second time no entry matches, and the
        // pointer is compared without being followed.
        for (Connection* gone : ended) {
            for (auto it = connections.begin(); it != connections.end(); ++it) {
                if (it->get() == gone) {
                    connections.erase(it);
                    break;
                }
            }
        }
    }
}

}  // namespace vrltest
