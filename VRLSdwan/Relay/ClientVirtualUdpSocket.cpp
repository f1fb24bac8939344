/*
 * Moves UDP datagrams between one IPv4 socket and its delegate, on an io_context with its own run
 * threads. start() binds, queues the first receive and spawns the threads; a completed receive is
 * delivered, more queued datagrams are drained up to a limit, and then the next receive is
 * started. Tables that tie endpoints and relay addresses to channels change under `mutex` and are
 * copied into snapshots, which the receive path reads without it. Pending operations hold the
 * socket weakly, so it can be freed while they wait. close() shuts the descriptor, then ends the
 * threads, then empties the tables.
 */
#include "VRLSdwan/Relay/ClientVirtualUdpSocket.h"

#include <chrono>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

#include "VRLSdwan/Relay/AsyncUdpSocketDelegate.h"
#include "VRLSdwan/Relay/ClientVirtualChannel.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VirtualUdpSocketRegistry.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Read and write errors of every socket, for the thinned error logs.
std::atomic<unsigned long> gSocketErrorCount{0};
// How long close() waits for its task on the socket's io_context.
constexpr std::chrono::milliseconds kCloseTaskWait{2000};
// While close() waits for a run thread to leave its handler, one error line
// per this long.
constexpr std::chrono::milliseconds kThreadEndLogEvery{5000};
// Short-datagram log lines show at most this many bytes.
constexpr size_t kLogHexLimit = VRLUdpMessage::kMinDatagramWithDest;
// Session and user ids in thread names.
constexpr long long kMediaNameModulo = 1000;
// Example: id 123456 shows as 456 in a media thread's name and as 56 in a signal thread's.
constexpr long long kSignalNameModulo = 100;

bool errorIsLogged(unsigned long n, unsigned long& ratio) {
    // ratio is set even when the answer is no. The first error is logged and errors 2 to 9 are
    // not; from 10 on, 11 passes (ratio 5, 11 % 5 = 1), 12 to 15 do not, 16 does, and 101 passes
    // with ratio 10.
    ratio = ClientVirtualUdpSocket::errorLogRatio(n);
    return n == 1 || (n >= 10 && n % ratio == 1);
}

const char* roleText(bool media, bool signal, unsigned long threads) {
    if (media) return threads == 1 ? "realtime-report" : "udp";
    return signal ? "signal" : "test";
}

}  // namespace

size_t ClientVirtualUdpSocket::EndpointHash::operator()(const Endpoint& ep) const noexcept {
    // An IPv4 address is hashed as its number, which avoids building a string for each lookup.
    // Adding the port tells apart several endpoints behind one address; overflow of the unsigned
    // arithmetic only wraps.
    const auto a = ep.address();
    size_t h = a.is_v4() ? a.to_v4().to_uint() : std::hash<std::string>()(a.to_string());
    return h * 65599u + ep.port();
}

unsigned long ClientVirtualUdpSocket::udpThreadCount(unsigned cores) {
    // Examples: 2 cores give 1 thread, 4 give 2, 8 give 3 and 24 give 6. A count of 0 gives 1, so
    // there is always a run thread.
    if (cores < 3) return 1;
    if (cores < 6) return 2;
    if (cores < 16) return 3;
    return cores / 4;
}

unsigned long ClientVirtualUdpSocket::errorLogRatio(unsigned long n) {
    if (n < 10) return 1;
    if (n < 100) return 5;
    if (n <= 200) return 10;
    if (n <= 1000) return n / 10;
    if (n <= 5000) return 100;
    if (n <= 100000) return 500;
    if (n <= 1000000) return 2000;
    return 10000;
}

std::string getAddressAndPortHelper(const udp::endpoint& ep) {
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

namespace {

std::shared_ptr<ClientVirtualUdpSocket> makeSocket(unsigned long threads) {
    // The thread count is also the context's concurrency hint; start() spawns this many run
    // threads.
    auto io = std::make_shared<asio::io_context>(static_cast<int>(threads));
    return std::make_shared<ClientVirtualUdpSocket>(io, threads);
}

}  // namespace

std::shared_ptr<ClientVirtualUdpSocket> createForUdp() {
    // The cores this process may run on, not the machine's: run threads
    // beyond them only hand each datagram from one thread to another.
    int cores = VRLDeviceInfo::sharedInst().cpu_core_number();
    // hardware_concurrency() may return 0 when it cannot tell; udpThreadCount() turns that into
    // one thread.
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    return makeSocket(ClientVirtualUdpSocket::udpThreadCount(static_cast<unsigned>(cores)));
}
std::shared_ptr<ClientVirtualUdpSocket> createForSignal() { return makeSocket(1); }
std::shared_ptr<ClientVirtualUdpSocket> createForTest() { return makeSocket(1); }

ClientVirtualUdpSocket::ClientVirtualUdpSocket(std::shared_ptr<asio::io_context> io, unsigned long threadCount)
    : io_cont(std::move(io)),
      socket_(*io_cont),
      recvState(std::make_shared<RecvState>()),
      threadCount_(threadCount),
      resolver(std::make_shared<udp::resolver>(*io_cont)),
      localEndpoint(udp::v4(), 0) {
    socket_.open(udp::v4());
    // drainQueued() reads the native descriptor directly, and a run thread must not block there
    // when nothing is queued.
    socket_.non_blocking(true);
    asio::socket_base::send_buffer_size sendSize;
    socket_.get_option(sendSize);
    VRL_LOGI("default udp send buffer size:%d, need:8k", sendSize.value());
    asio::socket_base::receive_buffer_size recvSize;
    socket_.get_option(recvSize);
    VRL_LOGI("default udp read buffer size:%d, need:128k", recvSize.value());
    if (sendSize.value() < kMinSendBuffer) socket_.set_option(asio::socket_base::send_buffer_size(kMinSendBuffer));
    if (recvSize.value() < kMinRecvBuffer) socket_.set_option(asio::socket_base::receive_buffer_size(kMinRecvBuffer));
    // The comparison uses the size read before any change. This larger buffer is optional: its
    // error goes to `capped` and is ignored, while a failure of the settings above throws out of
    // the constructor.
    if (recvSize.value() < kBurstRecvBuffer) {
        boost::system::error_code capped;
        socket_.set_option(asio::socket_base::receive_buffer_size(kBurstRecvBuffer), capped);
    }
    VRL_LOGI("ClientVirtualUdpSocket %p ctor. io_cont:%p", static_cast<void*>(this), static_cast<void*>(io_cont.get()));
    VirtualUdpSocketRegistry::enter(this, "unknown");
}

ClientVirtualUdpSocket::~ClientVirtualUdpSocket() {
    // close() needs shared_from_this(), which no longer works in a destructor, so an unclosed
    // socket is shut down here by hand: the context is stopped, the threads are joined, and only
    // then is the descriptor closed.
    if (!closed.load()) {
        VRL_LOGE("ClientVirtualUdpSocket should be closed (Call ClientVirtualUdpSocket::close() method) before dtor. "
                 "this: %p. io_cont:%p",
                 static_cast<void*>(this), static_cast<void*>(io_cont.get()));
        closed = true;
        io_cont->stop();
        joinThreads();
        boost::system::error_code ec;
        socket_.close(ec);
    } else {
        joinThreads();
    }
    VRL_LOGI("ClientVirtualUdpSocket %p dtor. io_cont:%p. closed:%d", static_cast<void*>(this),
             static_cast<void*>(io_cont.get()), io_cont->stopped() ? 1 : 0);
    VirtualUdpSocketRegistry::remove(this);
}

std::weak_ptr<ClientVirtualUdpSocket> ClientVirtualUdpSocket::weakSelf() {
    // Throws std::bad_weak_ptr when no shared_ptr owns the socket, so the start methods,
    // addRelays() and sends by host name need a shared owner. Sends to an endpoint do without one.
    return std::static_pointer_cast<ClientVirtualUdpSocket>(shared_from_this());
}

bool ClientVirtualUdpSocket::isOpen() const { return open_.load() && !io_cont->stopped(); }

std::shared_ptr<AsyncUdpSocketDelegate> ClientVirtualUdpSocket::delegate() const {
    // The delegate is held weakly behind an atomically swapped pointer, so receiving does not take
    // `mutex` for it. The result is null before start(), after close() and once the delegate
    // itself is gone; the returned pointer keeps the delegate alive while the caller uses it.
    const auto holder = std::atomic_load(&delegate_);
    return holder ? holder->lock() : nullptr;
}

void ClientVirtualUdpSocket::startForUdp(long long sessionId, std::shared_ptr<AsyncUdpSocketDelegate> d) {
    VRL_LOGI("start socket receive for udp session %lld at max size:%lu. %p,%p\n", sessionId,
             static_cast<unsigned long>(kRecvBufferSize), static_cast<void*>(this), static_cast<void*>(io_cont.get()));
    start(Role::Media, sessionId, std::move(d));
}

void ClientVirtualUdpSocket::startForSignal(long long uid, std::shared_ptr<AsyncUdpSocketDelegate> d) {
    VRL_LOGI("start socket receive for uid %lld signal at max size:%lu. %p\n", uid,
             static_cast<unsigned long>(kRecvBufferSize), static_cast<void*>(this));
    start(Role::Signal, uid, std::move(d));
}

void ClientVirtualUdpSocket::startForTest(short testId, std::shared_ptr<AsyncUdpSocketDelegate> d) {
    VRL_LOGI("start socket receive for udp test %d at max size:%lu. %p\n", testId,
             static_cast<unsigned long>(kRecvBufferSize), static_cast<void*>(this));
    start(Role::Test, testId, std::move(d));
}

void ClientVirtualUdpSocket::start(Role role, long long id, std::shared_ptr<AsyncUdpSocketDelegate> d) {
    // The exchange lets one caller through, even when two start at once.
    if (started_.exchange(true)) {
        VRL_LOGE("ClientVirtualUdpSocket %p started twice; ignored", static_cast<void*>(this));
        return;
    }
    VirtualUdpSocketRegistry::enter(this, roleText(role == Role::Media, role == Role::Signal, threadCount_));
    std::atomic_store(&delegate_, std::make_shared<const std::weak_ptr<AsyncUdpSocketDelegate>>(d));
    boost::system::error_code ec;
    {
        vrl::LockGuard lk(localMutex_);
        // Port 0 lets the system choose. A failed bind does not end the start: the first send then
        // makes the system assign a port, which handleSend() picks up.
        socket_.bind(udp::endpoint(udp::v4(), 0), ec);
    }
    if (ec && role != Role::Test) {
        VRL_LOGE(role == Role::Media ? "udp socket bind failed: %s, %d" : "signal socket bind failed: %s, %d",
                 ec.message().c_str(), ec.value());
    }
    learnLocalEndpoint(role == Role::Media);
    {
        NLock lk(mutex);
        // Without the guard, run() would return as soon as no work was pending, and the threads
        // would end. It is in place before the first thread starts, and close() takes it away.
        workGuard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
            io_cont->get_executor());
    }
    startReceive();
    // Held until the last thread is in the list, so joinThreads() cannot take a partial one.
    vrl::LockGuard lk(threadsMutex_);
    for (unsigned long i = 0; i < threadCount_; ++i) {
        std::string name;
        if (role == Role::Media)
            name = "CorbixUdp_s" + std::to_string(id % kMediaNameModulo) + "_" + std::to_string(i);
        else if (role == Role::Signal)
            name = "CorbixSignal_" + std::to_string(id % kSignalNameModulo) + "_" + std::to_string(i);
        else
            name = "CorbixUdpTest_" + std::to_string(i);
        auto io = io_cont;
        // Used for log lines only: the thread shares ownership of the io_context but not of the
        // socket, so it must not follow this pointer.
        const void* self = this;
        try {
            threads_.emplace_back(std::move(name), [io, role, id, i, self] { runThread(io, role, id, i, self); });
        } catch (const std::system_error&) {
            // Whatever the cause, the caller sees one fixed error. Threads already started stay in
            // threads_ and are joined by close() or the destructor.
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread constructor failed");
        }
    }
}

void ClientVirtualUdpSocket::runThread(const std::shared_ptr<asio::io_context>& io, Role role, long long id,
                                       unsigned long index, const void* socket) {
    if (role == Role::Media)
        VRL_LOGI("thread for udp socket ,io_cont %p started. %p", static_cast<void*>(io.get()), socket);
    for (;;) {
        try {
            // An exception from a handler leaves run() but does not stop the context, so calling
            // run() again carries on with the remaining handlers. A normal return means the
            // context was stopped or ran out of work, and ends the thread.
            io->run();
            break;
        } catch (const std::exception& e) {
            if (role == Role::Media)
                VRL_LOGW("io_context for udp sockets throws exception. %s", e.what());
            else if (role == Role::Signal)
                VRL_LOGW("io_context for signal sockets throws exception. %s", e.what());
            else
                VRL_LOGW("io_context for udp test sockets throws exception. %s", e.what());
        }
    }
    if (role == Role::Media)
        VRL_LOGI("Thread %lu for session %lld finished. %p\n", index, id, socket);
    else if (role == Role::Signal)
        VRL_LOGI("Thread %lu for signal user %lld finished. %p \n", index, id, socket);
    else
        VRL_LOGI("Thread %lu for udp test %lld finished.\n", index, id);
}

void ClientVirtualUdpSocket::learnLocalEndpoint(bool logFailure) {
    // localMutex_ also covers the bind in start() and the close in closeOnContext(), so the
    // descriptor is not queried while either is under way. On failure the previous endpoint stays.
    vrl::LockGuard lk(localMutex_);
    boost::system::error_code ec;
    const auto ep = socket_.local_endpoint(ec);
    if (ec) {
        if (logFailure) VRL_LOGE("udp local port get failed: %s, %d", ec.message().c_str(), ec.value());
        return;
    }
    localEndpoint = ep;
}

ClientVirtualUdpSocket::Endpoint ClientVirtualUdpSocket::localEndPoint() const {
    vrl::LockGuard lk(localMutex_);
    return localEndpoint;
}

std::string ClientVirtualUdpSocket::getLocalAddress() const { return localEndPoint().address().to_string(); }

void ClientVirtualUdpSocket::startReceive() {
    std::weak_ptr<ClientVirtualUdpSocket> w = weakSelf();
    whileOpen([&] {
        // The handler shares ownership of the buffer and the sender address through `state`, so
        // they outlive a socket freed while the receive is pending.
        auto state = recvState;
        socket_.async_receive_from(asio::buffer(state->buffer), state->sender,
                                   [w, state](const boost::system::error_code& ec, size_t n) {
                                       if (auto s = w.lock()) s->handleReceive(ec, n);
                                   });
    });
}

void ClientVirtualUdpSocket::handleReceive(const boost::system::error_code& ec, size_t size) {
    if (ec) {
        // Closing cancels the pending receive; that abort is expected and is not counted as an
        // error.
        if (closed.load() && ec == asio::error::operation_aborted) return;
        const unsigned long n = ++gSocketErrorCount;
        unsigned long ratio = 1;
        if (isOpen() && errorIsLogged(n, ratio))
            VRL_LOGW("(1/%lu) udp socket read error:%d %s\n", ratio, ec.value(), ec.message().c_str());
    } else {
        deliverDatagram(recvState->buffer.data(), size, recvState->sender);
        drainQueued();
    }
    // Restarted after errors too, or one failed read would end reception for good. As it comes
    // after delivery, at most one receive is pending, so recvState is used by one handler at a
    // time and datagrams reach the delegate in order even with several run threads.
    if (isOpen() && !closed.load()) startReceive();
}

void ClientVirtualUdpSocket::deliverDatagram(const uint8_t* bytes, size_t size, const Endpoint& sender) {
    if (size > kShortDatagram) {
        // A null result or a missing delegate drops the datagram without a log line here.
        auto msg = VRLUdpMessage::umsgWithObfuscatedBytes(bytes, size);
        auto d = msg ? delegate() : nullptr;
        if (d) {
            // A delegate that throws loses its datagram, not the socket's receive loop.
            try {
                d->receivedUmsg(findChannel(sender), std::move(msg));
            } catch (const std::exception& e) {
                VRL_LOGW("udp socket delegate threw for a datagram from %s: %s",
                         getAddressAndPortHelper(sender).c_str(), e.what());
            }
        }
    } else if (isOpen()) {
        VRL_LOG_SAMPLED(VRL_LOGW, "received umsg data len < 26: %d. raw hex:%s from: %s. Skip this msg",
                        static_cast<int>(size),
                        VRLCommonUtil::bin_to_hex_shared(bytes, static_cast<int>(std::min(size, kLogHexLimit)))
                            .c_str(),
                        getAddressAndPortHelper(sender).c_str());
    }
}

void ClientVirtualUdpSocket::drainQueued() {
    // Still the one outstanding receive: the next is started only after this.
    DatagramBatch& batch = recvState->queued;
    for (size_t taken = 0; taken < kMaxDrainPerReceive;) {
        size_t n = 0;
        // Only the read is inside whileOpen(). Delivery stays outside because a delegate may call
        // close(), which spins until busyCount is zero and would otherwise wait for its own
        // thread.
        if (!whileOpen([&] { n = batch.read(socket_.native_handle()); })) return;
        for (size_t i = 0; i < n; ++i) deliverDatagram(batch.bytes(i), batch.size(i), batch.sender(i));
        // A batch that is not full means nothing more was queued. The limit is checked between
        // batches, so under a steady flood the thread still returns to the io_context and other
        // completions get their turn.
        if (n < DatagramBatch::kCapacity) return;
        taken += n;
    }
}

std::shared_ptr<VirtualChannel> ClientVirtualUdpSocket::findChannel(const Endpoint& ep) {
    // No lock is needed, as a snapshot is not modified after it is published. An unknown sender
    // gets a new channel that enters no table, so two datagrams from one stranger carry different
    // channel objects: compare them with reachesSameEndpoint(), not by pointer.
    if (const auto snapshot = std::atomic_load(&r_reverseMap)) {
        const auto it = snapshot->find(ep);
        if (it != snapshot->end()) return it->second;
    }
    return std::make_shared<ClientVirtualChannel>(std::make_shared<const std::string>(getAddressAndPortHelper(ep)),
                                                  ep, weakSelf());
}

void ClientVirtualUdpSocket::publishChannels() {
    // The whole map is copied and the copy swapped in, so readers still holding the old snapshot
    // keep a valid one. Callers hold `mutex`, which keeps the map from changing during the copy;
    // the same goes for publishReverse().
    std::atomic_store(&r_channelMap, std::shared_ptr<const ChannelMap>(std::make_shared<ChannelMap>(channelMap)));
}

void ClientVirtualUdpSocket::publishReverse() {
    std::atomic_store(&r_reverseMap, std::shared_ptr<const ReverseMap>(std::make_shared<ReverseMap>(reverseMap)));
}

void ClientVirtualUdpSocket::addRelays(const std::vector<std::shared_ptr<VRLRelayDetail>>& relays) {
    VRL_LOGI("add relays called with size:%lu\n", static_cast<unsigned long>(relays.size()));
    const auto self = weakSelf();
    // Held over the whole loop. addReverseMap() locks it again on this thread, so `mutex` has to
    // stay recursive.
    NLock lk(mutex);
    for (const auto& relay : relays) {
        if (!relay) continue;
        // Such a relay brings its own channel, whose endpoint is used as it is: no lookup and no
        // entry in channelMap.
        if (relay->isP2pRelay) {
            if (auto ch = std::dynamic_pointer_cast<ClientVirtualChannel>(relay->channel))
                addReverseMap(ch->endpoint(), ch);
            continue;
        }
        // The channel starts with port 0, meaning unresolved. getRelayChannel() can hand it out
        // once the map is published; its reverse entry and endpoint follow when the lookup
        // completes on a run thread.
        auto ch = std::make_shared<ClientVirtualChannel>(relay->address, Endpoint(), self);
        relay->channel = ch;
        channelMap[relay->address] = ch;
        if (!resolver) continue;
        std::weak_ptr<VRLRelayDetail> record = relay;
        const auto address = relay->address;
        // The socket is IPv4: ask for IPv4 results only, or a name with IPv6
        // records could be given an endpoint no send can reach.
        resolver->async_resolve(
            udp::v4(), relay->host, std::to_string(relay->port),
            [self, ch, record, address](const boost::system::error_code& ec, udp::resolver::results_type results) {
                const auto s = self.lock();
                if (!s) return;
                if (ec || results.empty()) {
                    if (ec != asio::error::operation_aborted)
                        VRL_LOGW("failed to resolve %s. err:%d, msg:%s\n", address->c_str(), ec.value(),
                                 ec ? ec.message().c_str() : "no result");
                    return;
                }
                VRL_LOGI("resolve %s success. %lu", address->c_str(), static_cast<unsigned long>(results.size()));
                auto it = results.begin();
                // With 3 results, a draw of 7 takes index 7 % 3 = 1, the second one. The empty
                // case has returned above, so the divisor is not zero.
                std::advance(it, vrl::Random::u32() % results.size());
                const Endpoint ep = it->endpoint();
                s->addReverseMap(ep, ch);
                if (const auto r = record.lock()) r->setResolvedIp(ep.address().to_string());
            });
    }
    // Published once after the loop rather than per relay, so the map is copied a single time.
    publishChannels();
}

void ClientVirtualUdpSocket::addReverseMap(const Endpoint& ep, std::shared_ptr<VirtualChannel> channel) {
    const auto ch = std::dynamic_pointer_cast<ClientVirtualChannel>(channel);
    {
        NLock lk(mutex);
        // Checked under `mutex`, which close() also holds when it clears the tables after setting
        // `closed`: an entry is either cleared there or refused here, and cannot be left behind.
        if (closed.load()) return;
        reverseMap[ep] = std::move(channel);
        publishReverse();
    }
    // Only now may the channel send: an answer to its first datagram must
    // find the channel it was sent on, not a stranger's.
    if (ch) ch->setEndpoint(ep);
}

void ClientVirtualUdpSocket::addP2pRelay(std::shared_ptr<VirtualChannel> channel) {
    if (auto ch = std::dynamic_pointer_cast<ClientVirtualChannel>(channel)) addReverseMap(ch->endpoint(), ch);
}

void ClientVirtualUdpSocket::removeP2pRelay(std::shared_ptr<VirtualChannel> channel) {
    auto ch = std::dynamic_pointer_cast<ClientVirtualChannel>(channel);
    if (!ch) return;
    NLock lk(mutex);
    const auto it = reverseMap.find(ch->endpoint());
    // Another channel may have taken over the endpoint since; its entry must survive the removal
    // of the older one.
    if (it == reverseMap.end() || it->second != channel) return;
    reverseMap.erase(it);
    publishReverse();
}

std::shared_ptr<VirtualChannel> ClientVirtualUdpSocket::getRelayChannel(
    std::shared_ptr<const std::string> address) const {
    if (const auto snapshot = std::atomic_load(&r_channelMap)) {
        const auto it = snapshot->find(address);
        if (it != snapshot->end()) return it->second;
        // Asked with the source of any datagram that arrives (the signal path
        // checks whether it is a relay's): one line per interval.
        VRL_LOG_SAMPLED(VRL_LOGW, "cannot find channel for relay %s", address ? address->c_str() : "");
        return nullptr;
    }
    // No snapshot exists before the first addRelays() or after close(). That is normal while
    // channelMap is empty, and the lock is taken to check just that.
    NLock lk(mutex);
    if (!channelMap.empty() && address)
        VRL_LOGE("r_channelMap of ClientVirtualUdpSocket %p is null. Cannot get channel of relay %s",
                 static_cast<const void*>(this), address->c_str());
    return nullptr;
}

std::shared_ptr<const std::string> ClientVirtualUdpSocket::getOriginAddr(
    const std::shared_ptr<VirtualChannel>& channel) const {
    const auto ch = std::dynamic_pointer_cast<ClientVirtualChannel>(channel);
    return ch ? ch->address() : nullptr;
}

std::shared_ptr<vrl::SteadyTimer> ClientVirtualUdpSocket::getTimer() {
    // The timer's handlers run on this socket's run threads, and no longer run once close() has
    // stopped the context.
    return std::make_shared<vrl::SteadyTimer>(*io_cont);
}

shared_const_buffer ClientVirtualUdpSocket::wireBytes(const VRLUdpMessage& msg) {
    shared_const_buffer bytes = msg.toObfucatedData();
    if (bytes.size() > VRLUdpMessage::kMaxScrambledDatagram) {
        // A receiver takes at most 4096 bytes: a longer datagram would arrive cut.
        VRL_LOGE("udp datagram too long to send: %zu bytes scrambled (at most %zu). type:%d, to:%lld", bytes.size(),
                 VRLUdpMessage::kMaxScrambledDatagram, static_cast<int>(msg.type), static_cast<long long>(msg.to));
        // An empty buffer tells the callers to send nothing.
        return shared_const_buffer();
    }
    return bytes;
}

void ClientVirtualUdpSocket::writeAndFlush(const VRLUdpMessage& msg, const Endpoint& ep) {
    if (!isOpen()) return;
    const shared_const_buffer bytes = wireBytes(msg);
    if (bytes.empty()) return;
    // No owner (a socket on the stack): the completion has nobody to report to.
    std::weak_ptr<ClientVirtualUdpSocket> w =
        std::static_pointer_cast<ClientVirtualUdpSocket>(weak_from_this().lock());
    whileOpen([&] {
        // The completion owns the bytes and holds the socket only weakly.
        socket_.async_send_to(bytes, ep, [w, bytes](const boost::system::error_code& ec, size_t n) {
            if (auto s = w.lock()) s->handleSend(ec, n);
        });
    });
}

void ClientVirtualUdpSocket::writeAndFlush(const VRLUdpMessage& msg, const std::string& host, int port) {
    NLock lk(mutex);
    if (!resolver) return;
    // The lookup completes after this call has returned, so the handler needs its own copy of the
    // message. `mutex` guards resolver against the reset in closeOnContext().
    auto copy = msg.clone();
    std::weak_ptr<ClientVirtualUdpSocket> w = weakSelf();
    // Hosts here come from other members: numeric IPv4 only, so an outside
    // text cannot make this member look names up.
    resolver->async_resolve(
        udp::v4(), host, std::to_string(port), udp::resolver::numeric_host | udp::resolver::numeric_service,
        [w, copy, host, port](const boost::system::error_code& ec, udp::resolver::results_type results) {
            if (ec || results.empty()) {
                if (ec != asio::error::operation_aborted)
                    VRL_LOGW("failed to resolve %s:%d. err:%d, msg:%s\n", host.c_str(), port, ec.value(),
                             ec ? ec.message().c_str() : "no result");
                return;
            }
            const auto s = w.lock();
            if (!s) return;
            VRL_LOGD("resolve %s:%d success. %lu", host.c_str(), port, static_cast<unsigned long>(results.size()));
            auto it = results.begin();
            std::advance(it, vrl::Random::u32() % results.size());
            s->writeAndFlush(*copy, it->endpoint());
        });
}

void ClientVirtualUdpSocket::createTempSockAndWrite(const VRLUdpMessage& msg, const Endpoint& ep) {
    if (!isOpen()) return;
    const shared_const_buffer bytes = wireBytes(msg);
    if (bytes.empty()) return;
    // One socket for one datagram: it is not bound, so the system gives it a local port of its
    // own, different from that of socket_. The handler keeps it alive until the send completes and
    // then closes it.
    auto temp = std::make_shared<udp::socket>(*io_cont);
    temp->open(udp::v4());
    temp->non_blocking(true);
    whileOpen([&] {
        temp->async_send_to(bytes, ep, [temp, bytes](const boost::system::error_code& ec, size_t) {
            if (ec) VRL_LOGW("temp socket send fail:%d. %s", ec.value(), ec.message().c_str());
            boost::system::error_code ignored;
            temp->close(ignored);
        });
    });
}

void ClientVirtualUdpSocket::handleSend(const boost::system::error_code& ec, size_t size) {
    if (ec) {
        if (closed.load() && ec == asio::error::operation_aborted) return;
        const unsigned long n = ++gSocketErrorCount;
        unsigned long ratio = 1;
        if (errorIsLogged(n, ratio))
            VRL_LOGI("(1/%lu) write socket errcode: %d (cat:%s), %s for write size:%d", ratio, ec.value(),
                     ec.category().name(), ec.message().c_str(), static_cast<int>(size));
        return;
    }
    // Port 0 means none was assigned or readable at start. A completed send has made the system
    // assign one, so it is asked for again.
    if (localEndPoint().port() != 0) {
        if (size == 0) VRL_LOGW("send udp success: %d but send size is 0.", 0);
    } else {
        learnLocalEndpoint(true);
    }
}

void ClientVirtualUdpSocket::closeOnContext() {
    VRL_LOGI("closing io context %p, stopped:%d, ClientVirtualUdpSocket:%p\n", static_cast<void*>(io_cont.get()),
             io_cont->stopped() ? 1 : 0, static_cast<void*>(this));
    {
        vrl::LockGuard lk(localMutex_);
        // Cleared before the descriptor closes, so isOpen() already says no while the close is
        // under way.
        open_ = false;
        boost::system::error_code ec;
        socket_.close(ec);
        if (ec) VRL_LOGW("socket_ close exception %s", ec.message().c_str());
    }
    NLock lk(mutex);
    if (resolver) {
        // Lookups still waiting complete with operation_aborted, which their handlers do not log.
        // With resolver null, addRelays() and sends by host name start no new ones.
        resolver->cancel();
        resolver.reset();
    }
}

void ClientVirtualUdpSocket::joinThreads() {
    std::vector<VRLThread> threads;
    {
        vrl::LockGuard lk(threadsMutex_);
        // The swap takes the list out under the lock so that the waiting happens without it. A
        // later call, such as the destructor's after close(), finds nothing left to join.
        threads.swap(threads_);
    }
    // The context is stopped: a run thread leaves run() as soon as the
    // handler it is in returns, so it is waited for however long that takes.
    // Giving up after a while would report the socket closed while its thread
    // still runs, and a process exiting then ends under it. Called on a run
    // thread (the delegate closing its own socket), join() hands that thread
    // to the reaper: it leaves run() as soon as the delegate returns and
    // holds only the io_context.
    for (auto& t : threads) {
        if (!t.isCurrent()) {
            while (!t.waitFinished(kThreadEndLogEvery)) {
                VRL_LOGE("socket %p: thread %s still in a handler after close; still waiting",
                         static_cast<void*>(this), t.name().c_str());
            }
        }
        t.join();
    }
}

void ClientVirtualUdpSocket::close() {
    VRL_LOGI("Starting to close. io context %p, ClientVirtualUdpSocket:%p\n", static_cast<void*>(io_cont.get()),
             static_cast<void*>(this));
    // Keeps the socket alive to the end of this method, even if the last outside reference is
    // dropped meanwhile.
    const auto self = shared_from_this();
    // A second caller returns at once, perhaps before the first has finished closing.
    if (closed.exchange(true)) return;
    {
        NLock lk(mutex);
        workGuard.reset();
    }
    // Every send or receive initiation that began before `closed` was set ends
    // before the descriptor is touched; they only queue an operation.
    while (busyCount.load() > 0) std::this_thread::yield();
    // A run thread must not wait for a task that may need that same thread: with a single thread
    // it would sleep for the full 2 seconds. Before start() no thread would run the task, and a
    // stopped context runs none, so in these cases the descriptor is closed directly.
    const bool onOwnThread = io_cont->get_executor().running_in_this_thread();
    if (!started_.load() || onOwnThread || io_cont->stopped()) {
        if (io_cont->stopped()) VRL_LOGI("socket %p io_context already stopped\n", static_cast<void*>(this));
        closeOnContext();
    } else {
        // The descriptor is closed on the socket's own context, never beside
        // one of its completions on another thread.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        const std::weak_ptr<ClientVirtualUdpSocket> w = weakSelf();
        asio::post(*io_cont, [w, done] {
            if (const auto s = w.lock()) s->closeOnContext();
            done->set_value();
        });
        if (future.wait_for(kCloseTaskWait) != std::future_status::ready) {
            VRL_LOGW("io_context for socket %p stopped after we post a task.", static_cast<void*>(this));
        }
        io_cont->stop();
        joinThreads();
        // With the run threads gone nothing else touches the descriptor.
        if (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) closeOnContext();
    }
    // Needed after the direct branch above; after the posted one, both calls find nothing left to
    // do.
    io_cont->stop();
    joinThreads();
    // The closed socket's tables let go of their channels, so the socket and
    // its channels are freed once the owner lets go.
    NLock lk(mutex);
    std::atomic_store(&delegate_, std::shared_ptr<const std::weak_ptr<AsyncUdpSocketDelegate>>());
    channelMap.clear();
    reverseMap.clear();
    std::atomic_store(&r_channelMap, std::shared_ptr<const ChannelMap>());
    std::atomic_store(&r_reverseMap, std::shared_ptr<const ReverseMap>());
    VRL_LOGI("ClientVirtualUdpSocket %p use_cont:%ld", static_cast<void*>(this), self.use_count());
}
