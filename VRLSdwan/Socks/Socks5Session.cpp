/*
 * Carries one SOCKS5 client connection from its greeting to the end of its relay. The steps form a
 * chain of asynchronous handlers: greeting, method answer, request, lookup or direct connect,
 * reply, then two loops that copy bytes, one for each direction. Pending socket operations hold
 * the session by shared pointer, so it lives while one is outstanding, and closing the sockets is
 * what lets it go. One timer covers all phases, steered by lastActivityMs_ and the flags relaying_
 * and resolving_. Only the blocking name lookup runs on another thread, and its answer is posted
 * back to the proxy's thread before it touches session state.
 */
#include "VRLSdwan/Socks/Socks5Session.h"

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "VRLSdwan/Socks/Socks5DestinationRule.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

namespace Corbalith {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0x00;
// Sent to the client when its list lacks kNoAuth; the session closes once this answer is written.
constexpr uint8_t kNoAcceptableMethod = 0xFF;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
// Used in the reply only. A request with this address type is refused, but a name may still
// resolve to an IPv6 address, or itself be the text of one.
constexpr uint8_t kAtypIPv6 = 4;
// Version, method count and one method.
constexpr size_t kMinHandshake = 3;
// Enough to read b[4], the name's length in a domain request, before the exact size is known.
constexpr size_t kMinRequest = 5;
// Four header bytes, four of address, two of port.
constexpr size_t kIPv4RequestSize = 10;
// What surrounds the name: four header bytes, one length byte, two of port. An 11-byte name makes
// a request of 18 bytes.
constexpr size_t kDomainRequestOverhead = 7;
constexpr size_t kIPv4ReplySize = 10;
// Four header bytes, sixteen of address, two of port.
constexpr size_t kIPv6ReplySize = 22;

}  // namespace

// remoteSocket_ and idleTimer_ take their executor from clientSocket_, not from the moved-from
// parameter. Members are initialised in the order of their declaration, so clientSocket_ must stay
// declared before both.
Session::Session(tcp::socket client, size_t bufferSize, uint32_t sessionId, int16_t verboseLevel, DnsResolver* resolver,
                 boost::asio::any_io_executor resolveExecutor, Limits limits,
                 std::shared_ptr<std::atomic<size_t>> liveCount, std::shared_ptr<Socks5LookupGate> lookupGate)
    : clientSocket_(std::move(client)),
      remoteSocket_(clientSocket_.get_executor()),
      clientBuffer_(bufferSize, 0),
      remoteBuffer_(bufferSize, 0),
      sessionId_(sessionId),
      verboseLevel_(verboseLevel),
      dnsResolver_(resolver),
      resolveExecutor_(std::move(resolveExecutor)),
      idleTimer_(clientSocket_.get_executor()),
      limits_(limits),
      liveCount_(std::move(liveCount)),
      lookupGate_(std::move(lookupGate)) {
    // Paired with the destructor, not with closeAll(): a closed session still counts against the
    // proxy's maximum until its last handler has let go of it, because its buffers exist until
    // then.
    ++*liveCount_;
}

Session::~Session() {
    --*liveCount_;
    write_log(1, VRL_LOG_INFO, "session closed");
}

void Session::write_log(int threshold, int priority, const std::string& message,
                        const boost::system::error_code* ec) const {
    // A message appears when the session's level is at least its threshold: level 0 shows failures
    // logged with 0 but not "connected to", which asks for 1. A negative level silences
    // everything.
    if (verboseLevel_ < 0 || verboseLevel_ < threshold) return;
    // The server packs its port into the upper 16 bits and its session counter into the lower:
    // 0x04380007 is logged as 1080:7.
    const int high = static_cast<int>(sessionId_ >> 16);
    const int low = static_cast<int>(sessionId_ & 0xFFFF);
    if (ec != nullptr) {
        VRL_LOG(priority, "session %d:%d : %s . %d %s", high, low, message.c_str(), ec->value(),
                ec->message().c_str());
    } else {
        VRL_LOG(priority, "session %d:%d : %s .", high, low, message.c_str());
    }
}

// Must be called on a session already owned by a shared_ptr, as the timer and the first read both
// use shared_from_this(). The constructor could not do this work, since no owner exists yet at
// that point.
void Session::start() {
    boost::system::error_code ec;
    const tcp::endpoint peer = clientSocket_.remote_endpoint(ec);
    // The client may have gone between the accept and this call. Without its address neither the
    // lookup gate nor the destination rule could judge the session.
    if (ec) return closeAll();
    clientAddress_ = peer.address();
    touch();
    // Fixed from here on, unlike lastActivityMs_: the handshake deadline is measured from it and
    // does not move when the client sends something.
    startedMs_ = lastActivityMs_;
    armIdleTimer();
    read_socks5_handshake();
}

// Closing only aborts the pending operations; the session is destroyed, and the live count
// lowered, when their handlers have run. The server may therefore stand above its maximum for a
// moment after it has made room.
void Session::evict() {
    write_log(1, VRL_LOG_INFO, "closing session. The proxy is full and its client holds the most sessions");
    closeAll();
}

// Only records the time and leaves the timer alone, which keeps it cheap enough for each relayed
// block. The timer finds the later deadline when it fires and arms itself again.
void Session::touch() { lastActivityMs_ = vrl::KitClock::steadyMs(); }

// A client or destination that stops moving would hold two buffers and two
// sockets for ever: the session ends once no step completed for the idle
// time. Until the relay starts the handshake deadline counts too, so that
// clients trickling a byte now and then cannot hold every session slot.
// The timer holds the session weakly, so it never keeps it alive.
int64_t Session::deadlineMs() const {
    const int64_t idle = lastActivityMs_ + limits_.idleTimeoutMs;
    if (relaying_) return idle;
    const int64_t handshake = std::min(idle, startedMs_ + limits_.handshakeTimeoutMs);
    // The earliest limit wins. With a start at 1000, last activity at 1900, a lookup asked at 2000
    // and limits of 60000 idle, 10000 handshake and 5000 lookup, the candidates are 61900, 11000
    // and 7000, so the session ends at 7000.
    return resolving_ ? std::min(handshake, lookupAskedMs_ + limits_.lookupTimeoutMs) : handshake;
}

void Session::armIdleTimer() {
    const int64_t due = deadlineMs() - vrl::KitClock::steadyMs();
    // Setting a new expiry cancels the wait already pending, whose handler then gets an error and
    // returns. Calling this again thus replaces the wait instead of adding a second one.
    idleTimer_.expires_after(std::chrono::milliseconds(due > 0 ? due : 0));
    std::weak_ptr<Session> weak = shared_from_this();
    idleTimer_.async_wait([weak](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self) return;
        // The deadline is computed afresh, since it may have moved while the timer slept: through
        // touch(), or because the relay began and the handshake limit no longer applies.
        if (vrl::KitClock::steadyMs() >= self->deadlineMs()) {
            if (self->resolving_) {
                const auto timedOut = make_error_code(boost::asio::error::timed_out);
                self->write_log(0, VRL_LOG_ERROR,
                                "failed to resolve " + VRLLogText::escape(self->remoteHost_) + ":" + self->remotePort_,
                                &timedOut);
            } else {
                self->write_log(1, VRL_LOG_INFO,
                                self->relaying_ ? "closing session. Idle time-out" : "closing session. Handshake time-out");
            }
            self->closeAll();
        } else {
            self->armIdleTimer();
        }
    });
}

// May run several times for one session: closing the sockets makes pending reads and writes fail,
// and their handlers call it again. Repeats do no harm, as closing a closed socket changes nothing
// and the gate hands out a queued entry just once.
void Session::closeAll() {
    // Also read on the lookup thread, which skips a name, or the system resolver after the kit's,
    // once this is set.
    closed_ = true;
    boost::system::error_code ignored;
    clientSocket_.close(ignored);
    remoteSocket_.close(ignored);
    idleTimer_.cancel();
    // Stays true until onLookup(), so the gate is told only while it may still know this session.
    if (resolving_) {
        // A name in line leaves it, so that the line stays short; its entry
        // holds this session: it goes on the proxy's loop, never inside this
        // call. A running lookup leaves its place to sessions that wait.
        auto held = lookupGate_->giveUp(this);
        if (held) boost::asio::post(clientSocket_.get_executor(), [held = std::move(held)] {});
    }
}

void Session::read_socks5_handshake() {
    auto self = shared_from_this();
    clientSocket_.async_read_some(
        boost::asio::buffer(clientBuffer_), [this, self](const boost::system::error_code& ec, size_t n) {
            if (ec) {
                write_log(0, VRL_LOG_ERROR, "SOCKS5 handshake request", &ec);
                return closeAll();
            }
            touch();
            // The size is tested first, so that the bytes read below were really received and are
            // not left over in the buffer.
            if (n < kMinHandshake || clientBuffer_[0] != kVersion) {
                write_log(0, VRL_LOG_INFO, "SOCKS5 handshake request is invalid. Closing session.");
                return closeAll();
            }
            // The client's count is not taken at its word: a count of 255 in a 3-byte greeting
            // gives min(255, 1), so one method is examined. A count of 0 examines none and ends in
            // kNoAcceptableMethod.
            const size_t methods = std::min<size_t>(clientBuffer_[1], n - 2);
            uint8_t method = kNoAcceptableMethod;
            for (size_t i = 0; i < methods; ++i) {
                if (clientBuffer_[2 + i] == kNoAuth) method = kNoAuth;
            }
            write_socks5_handshake(clientBuffer_[0], method);
        });
}

void Session::write_socks5_handshake(uint8_t version, uint8_t method) {
    auto self = shared_from_this();
    // The answer is built in a member because async_write does not copy the bytes; a local array
    // would be gone before they are sent.
    reply_[0] = version;
    reply_[1] = method;
    boost::asio::async_write(clientSocket_, boost::asio::buffer(reply_.data(), 2),
                             [this, self, method](const boost::system::error_code& ec, size_t) {
                                 if (ec) {
                                     write_log(0, VRL_LOG_ERROR, "SOCKS5 handshake response write", &ec);
                                     return closeAll();
                                 }
                                 touch();
                                 // Closed only now, after the write, so that the client gets to
                                 // learn why.
                                 if (method == kNoAcceptableMethod) return closeAll();
                                 read_socks5_request();
                             });
}

void Session::read_socks5_request() {
    auto self = shared_from_this();
    clientSocket_.async_read_some(
        boost::asio::buffer(clientBuffer_), [this, self](const boost::system::error_code& ec, size_t n) {
            if (ec) {
                write_log(0, VRL_LOG_ERROR, "SOCKS5 request read", &ec);
                return closeAll();
            }
            touch();
            const uint8_t* b = clientBuffer_.data();
            if (n < kMinRequest || b[0] != kVersion || b[1] != kCmdConnect) {
                write_log(0, VRL_LOG_INFO, "SOCKS5 request is invalid. Closing session.");
                return closeAll();
            }
            if (b[3] == kAtypDomain) {
                const size_t nameLen = b[4];
                // The exact size keeps b[6 + nameLen] the last byte received. It also rules out
                // payload sent along with the request, which the relay's first read into this same
                // buffer would overwrite.
                if (n != kDomainRequestOverhead + nameLen) {
                    write_log(0, VRL_LOG_INFO, "SOCKS5 request length is invalid. Closing session.");
                    return closeAll();
                }
                remoteHost_.assign(reinterpret_cast<const char*>(b + 5), nameLen);
                // The port arrives with its high byte first: 0x01 and 0xBB give 256 + 187 = 443.
                remotePort_ = std::to_string((b[5 + nameLen] << 8) | b[6 + nameLen]);
            } else if (b[3] == kAtypIPv4) {
                if (n != kIPv4RequestSize) {
                    write_log(0, VRL_LOG_INFO, "SOCKS5 request length is invalid. Closing session.");
                    return closeAll();
                }
                remoteHost_ = std::to_string(b[4]) + "." + std::to_string(b[5]) + "." + std::to_string(b[6]) + "." +
                              std::to_string(b[7]);
                remotePort_ = std::to_string((b[8] << 8) | b[9]);
            } else {
                write_log(0, VRL_LOG_INFO, "unsupport_ed address type in SOCKS5 request. Closing session.");
                return closeAll();
            }
            do_resolve();
        });
}

void Session::do_resolve() {
    // A numeric address needs no resolver: asking one would only wait.
    boost::system::error_code numeric;
    const auto literal = boost::asio::ip::make_address(remoteHost_, numeric);
    // Also taken by a domain request whose name is the text of an address, such as "::1".
    // do_connect() puts it through the same destination rule as a resolved one. The port was built
    // from two bytes, so it fits uint16_t.
    if (!numeric) return do_connect(tcp::endpoint(literal, static_cast<uint16_t>(std::stoi(remotePort_))));
    // This and lookupAskedMs_ must be set before the timer is armed and the gate asked:
    // deadlineMs() reads both, and the gate may call startLookup() before ask() returns.
    resolving_ = true;
    lookupAskedMs_ = vrl::KitClock::steadyMs();
    // The pending wait may be set for the later handshake or idle deadline; armed again, the timer
    // wakes in time for the lookup's.
    armIdleTimer();
    auto self = shared_from_this();
    // The time spent in the gate's line counts against the lookup limit: asked at 2000 with a
    // limit of 5000, a lookup started at 6000 has 1000 ms left. The queued function owns the
    // session, which keeps it alive while it waits.
    lookupGate_->ask(clientAddress_, this, [self] { self->startLookup(); });
}

void Session::startLookup() {
    // Either resolver may wait for its network time-outs: the name is looked
    // up on a resolver thread, while the proxy's thread goes on serving the
    // other sessions, and the resolver is told the session's deadline
    // (lookup and handshake together; nothing is read from the client
    // meanwhile, so it stays where it is until the answer). The work guard keeps the proxy's loop running until
    // the answer is back; the answer, and the session with it, always go
    // back to the proxy's thread, so the session ends there, and the gate
    // learns there that this client's lookup returned.
    auto self = shared_from_this();
    auto work = boost::asio::make_work_guard(clientSocket_.get_executor());
    // Host, port, resolver and deadline are copied here, on the proxy's thread, so that the lookup
    // thread shares no session field with it but the atomic closed_.
    boost::asio::post(resolveExecutor_, [self, work, resolver = dnsResolver_, executor = resolveExecutor_,
                                         host = remoteHost_, port = remotePort_,
                                         deadline = deadlineMs()]() mutable {
        Lookup found = lookUp(resolver, executor, host, port, deadline, self->closed_);
        auto proxyThread = work.get_executor();
        // The session's reference is moved along, not copied, so the lookup thread keeps none and
        // cannot be the one to destroy the session.
        boost::asio::post(proxyThread, [self = std::move(self), found = std::move(found)] {
            // Told even when the session has closed, or the client's place would stay taken. It
            // comes before onLookup(), so the gate no longer lists this lookup when the session
            // goes on.
            self->lookupGate_->done(self.get());
            self->onLookup(found);
        });
        work.reset();
    });
}

// Runs on a lookup thread and may block. It works from its arguments alone and returns what it
// found; logging and closing are left to onLookup().
Session::Lookup Session::lookUp(DnsResolver* resolver, const boost::asio::any_io_executor& executor,
                                const std::string& host, const std::string& port, int64_t deadlineMs,
                                const std::atomic<bool>& closed) {
    Lookup found;
    // A session that ended (its deadline, or its client left) waits for no
    // answer: its name is not looked up, so that its thread is free at once.
    const auto givenUp = [&] { return closed.load() || vrl::KitClock::steadyMs() >= deadlineMs; };
    if (givenUp()) {
        found.error = make_error_code(boost::asio::error::timed_out);
        return found;
    }
    const auto portNumber = static_cast<uint16_t>(std::stoi(port));
    if (resolver != nullptr) {
        // Time may pass between the check above and this line, so the remainder is kept at 1 or
        // more. With a deadline of 7000 at time 6400 the resolver is given 600 ms.
        const int64_t leftMs = std::max<int64_t>(deadlineMs - vrl::KitClock::steadyMs(), 1);
        const std::string answer = resolver->resolve(host.c_str(), leftMs);
        if (!answer.empty()) {
            boost::system::error_code ec;
            const auto address = boost::asio::ip::make_address(answer, ec);
            // A usable answer ends the lookup here with a single endpoint; an empty or unreadable
            // one falls through to the system resolver.
            if (!ec) {
                found.endpoints.emplace_back(address, portNumber);
                return found;
            }
            // An answer that is no address must not become the unspecified
            // address, which reaches this machine's own services: the system
            // resolver decides instead.
            found.badAnswer = answer;
        }
        // Checked again because the kit's resolver may have used up the time, and the system
        // resolver accepts no time limit.
        if (givenUp()) {
            found.error = make_error_code(boost::asio::error::timed_out);
            return found;
        }
    }
    tcp::resolver system(executor);
    const auto results = system.resolve(host, port, found.error);
    if (!found.error)
        for (const auto& entry : results) found.endpoints.push_back(entry.endpoint());
    return found;
}

void Session::onLookup(const Lookup& found) {
    // Cleared before any closeAll() below, so that it does not give up a lookup the gate has
    // already removed.
    resolving_ = false;
    // The deadline or an eviction closed the session while the lookup ran. Going on would open a
    // connection nobody waits for; returning drops the reference that came with the answer.
    if (closed_) return;
    // Restarts the idle time for the connect that follows. The handshake deadline still runs on,
    // as the relay has not begun.
    touch();
    if (!found.badAnswer.empty())
        write_log(0, VRL_LOG_WARN,
                  "Cannot cast to ip address: " + VRLLogText::escape(remoteHost_) + " resolved to " +
                      VRLLogText::escape(found.badAnswer));
    if (found.error || found.endpoints.empty()) {
        write_log(0, VRL_LOG_ERROR, "failed to resolve " + VRLLogText::escape(remoteHost_) + ":" + remotePort_,
                  &found.error);
        return closeAll();
    }
    // Every answer is tried in turn: "localhost" may list ::1 first for a
    // destination that listens on IPv4 only.
    std::vector<tcp::endpoint> endpoints;
    // Filtered address by address: a name that resolves to one permitted and one refused address
    // is tried on the permitted one alone.
    for (const auto& endpoint : found.endpoints) {
        if (allowed(endpoint.address())) endpoints.push_back(endpoint);
    }
    // Each refusal was already logged by allowed().
    if (endpoints.empty()) return closeAll();
    auto self = shared_from_this();
    boost::asio::async_connect(remoteSocket_, endpoints,
                               [this, self](const boost::system::error_code& cec, const tcp::endpoint& endpoint) {
                                   onRemoteConnect(cec, endpoint);
                               });
}

bool Session::allowed(const boost::asio::ip::address& destination) const {
    // This machine's own addresses matter only for clients on other machines;
    // they are read when such a client asks, as interfaces come and go.
    const bool local = socks5ClientIsLocal(clientAddress_);
    if (socks5DestinationAllowed(clientAddress_, destination, local ? OwnAddresses() : socks5OwnAddresses()))
        return true;
    write_log(0, VRL_LOG_WARN,
              "refused destination " + VRLLogText::escape(remoteHost_) + ":" + remotePort_ +
                  " (ip:" + destination.to_string() + ") for client " + clientAddress_.to_string());
    return false;
}

void Session::do_connect(const tcp::endpoint& endpoint) {
    if (!allowed(endpoint.address())) return closeAll();
    auto self = shared_from_this();
    boost::system::error_code ec;
    // Opened here, so that a failure such as an unsupported address family takes the same path as
    // a failed connect: logged with its target, then closed.
    if (!remoteSocket_.is_open()) remoteSocket_.open(endpoint.protocol(), ec);
    if (ec) return onRemoteConnect(ec, endpoint);
    remoteSocket_.async_connect(endpoint, [this, self, endpoint](const boost::system::error_code& cec) {
        onRemoteConnect(cec, endpoint);
    });
}

// Both connect paths, the single address and the list of resolved ones, meet here.
void Session::onRemoteConnect(const boost::system::error_code& ec, const tcp::endpoint& endpoint) {
    const std::string target = VRLLogText::escape(remoteHost_) + ":" + remotePort_ + " (ip:" +
                               endpoint.address().to_string() + ")";
    if (ec) {
        write_log(0, VRL_LOG_ERROR, "failed to connect " + target, &ec);
        return closeAll();
    }
    touch();
    write_log(1, VRL_LOG_INFO, "connected to " + target);
    write_socks5_response();
}

void Session::write_socks5_response() {
    auto self = shared_from_this();
    boost::system::error_code ec;
    const tcp::endpoint bound = remoteSocket_.remote_endpoint(ec);
    // A destination that dropped the connection right after accepting it has no endpoint left to
    // report.
    if (ec) {
        write_log(0, VRL_LOG_ERROR, "SOCKS5 response write", &ec);
        return closeAll();
    }
    // reply_ still holds the method answer. The zeros also serve as content: byte 1 as the success
    // code and byte 2 as the reserved one.
    reply_.fill(0);
    reply_[0] = kVersion;
    size_t size;
    size_t portAt;
    if (bound.address().is_v4()) {
        reply_[3] = kAtypIPv4;
        const auto bytes = bound.address().to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), reply_.begin() + 4);
        size = kIPv4ReplySize;
        // The port follows the address: 4 + 4 = 8 here, 4 + 16 = 20 for IPv6.
        portAt = 8;
    } else {
        // The answer format allows an IPv6 bound address.
        reply_[3] = kAtypIPv6;
        const auto bytes = bound.address().to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), reply_.begin() + 4);
        size = kIPv6ReplySize;
        portAt = 20;
    }
    // High byte first, so 443 is written as 0x01, 0xBB.
    reply_[portAt] = static_cast<uint8_t>(bound.port() >> 8);
    reply_[portAt + 1] = static_cast<uint8_t>(bound.port() & 0xFF);
    boost::asio::async_write(clientSocket_, boost::asio::buffer(reply_.data(), size),
                             [this, self](const boost::system::error_code& wec, size_t) {
                                 if (wec) {
                                     write_log(0, VRL_LOG_ERROR, "SOCKS5 response write", &wec);
                                     return closeAll();
                                 }
                                 touch();
                                 // Set only once the whole reply is out. From here the idle time
                                 // alone limits the session, and since neither relay read starts
                                 // earlier, no byte from the destination can reach the client
                                 // ahead of the reply.
                                 relaying_ = true;
                                 do_read(kBoth);
                             });
}

// The direction is a set of flags: kBoth starts the two loops, and each loop later renews itself
// with its own flag. A loop has one operation pending at a time, a read or the write of what it
// read, so its buffer is not overwritten before it is sent, and a slow receiver holds back its
// sender.
void Session::do_read(int direction) {
    auto self = shared_from_this();
    if (direction & kClientToRemote) {
        clientSocket_.async_read_some(boost::asio::buffer(clientBuffer_),
                                      [this, self](const boost::system::error_code& ec, size_t n) {
                                          if (ec) {
                                              // A client that simply finishes is the ordinary end
                                              // of a session, so it is logged at a higher level
                                              // than a real error.
                                              if (ec == boost::asio::error::eof) {
                                                  write_log(2, VRL_LOG_INFO, "closing session. Client socket read end",
                                                            &ec);
                                              } else {
                                                  write_log(1, VRL_LOG_WARN,
                                                            "closing session. Client socket read error", &ec);
                                              }
                                              return closeAll();
                                          }
                                          touch();
                                          write_log(2, VRL_LOG_DEBUG, "--> " + std::to_string(n) + " bytes");
                                          do_write(kClientToRemote, n);
                                      });
    }
    if (direction & kRemoteToClient) {
        remoteSocket_.async_read_some(boost::asio::buffer(remoteBuffer_),
                                      [this, self](const boost::system::error_code& ec, size_t n) {
                                          if (ec) {
                                              // The socket was closed on this side, by the other
                                              // direction, the timer or an eviction, so the
                                              // destination is not at fault.
                                              if (ec == boost::asio::error::operation_aborted) {
                                                  write_log(2, VRL_LOG_INFO,
                                                            "closing session. Remote socket read canceled", &ec);
                                              } else {
                                                  write_log(1, VRL_LOG_WARN,
                                                            "closing session. Remote socket read error", &ec);
                                              }
                                              return closeAll();
                                          }
                                          touch();
                                          write_log(2, VRL_LOG_DEBUG, "<-- " + std::to_string(n) + " bytes");
                                          do_write(kRemoteToClient, n);
                                      });
    }
}

void Session::do_write(int direction, size_t length) {
    auto self = shared_from_this();
    // Compared, not masked as in do_read(): a write serves exactly one direction, the one whose
    // buffer holds the data.
    if (direction == kClientToRemote) {
        // async_write completes only when the full length is sent or an error occurs, so a partial
        // send needs no handling here.
        boost::asio::async_write(remoteSocket_, boost::asio::buffer(clientBuffer_.data(), length),
                                 [this, self](const boost::system::error_code& ec, size_t) {
                                     if (ec) {
                                         write_log(1, VRL_LOG_WARN, "closing session. Client socket write error", &ec);
                                         return closeAll();
                                     }
                                     touch();
                                     // Reading resumes only now that the buffer is free again; the
                                     // other direction's loop is left untouched.
                                     do_read(kClientToRemote);
                                 });
    } else {
        boost::asio::async_write(clientSocket_, boost::asio::buffer(remoteBuffer_.data(), length),
                                 [this, self](const boost::system::error_code& ec, size_t) {
                                     if (ec) {
                                         write_log(1, VRL_LOG_WARN, "closing session. Remote socket write error", &ec);
                                         return closeAll();
                                     }
                                     touch();
                                     do_read(kRemoteToClient);
                                 });
    }
}

}  // namespace Corbalith
