// Relay datagram path on one core: build + encode + scramble + encipher and
// back (parse + decipher), at 200 and 1200-byte payloads, beside a plain UDP
// echo over loopback in the same run. A counter reports the heap allocations
// of one parse of a received datagram.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include "VRLSdwan/Utils/VRLMutex.h"

#include "VRLSdwan/Crypto/RelayAuthHandler.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"

namespace {

// Process-wide count that the allocation benchmarks read before and after a call, keeping the
// difference. Relaxed order is enough because no other data is published through it. It is
// initialised at compile time, so allocations made during static initialisation are counted
// correctly too.
std::atomic<uint64_t> gAllocations{0};

class BenchLogin : public Corbalith::RelayAuthLoginPort {
public:
    // A fixed account and an empty refresh let the handler authenticate without any login service.
    Corbalith::RelayAuthAccount activeAccount() const override { return {1, "token"}; }
    void refreshToken() override {}
};

// A member and one relay record after a full authentication.
struct Fixture {
    // Plays both ends of the authentication in memory: our key first, then a record holding the
    // relay's public key, then the request fields, then the result code. The request body is
    // discarded, since nothing is sent.
    Fixture() : login(std::make_shared<BenchLogin>()), handler(Corbalith::RelayAuthTypeUdp, login) {
        handler.generateMyNewEccKey();
        const auto relayKey = Corbalith::ECC::generateEccKeyPair();
        record = std::make_shared<VRLRelayDetail>(std::make_shared<const std::string>("127.0.0.1:9"), 0,
                                                  Corbalith::ECC::pubToHex(relayKey->pub, true), false);
        nlohmann::json body;
        handler.addRelayAuthFields(body, record);
        // handleResultCode wants a mutex from its caller; this one is local and nothing contends
        // for it.
        vrl::RecursiveMutex m;
        handler.handleResultCode(2, record, 1, m);
    }
    // Declared before the handler because members are initialised in this order and the handler's
    // initialiser reads it.
    std::shared_ptr<BenchLogin> login;
    Corbalith::RelayAuthHandler handler;
    std::shared_ptr<VRLRelayDetail> record;
};

// The same handler and record encipher and decipher, so one authentication serves both directions.
// The fixture and the media buffer are made outside the loop and stay out of the timing.
void BM_RelayDatagramRoundTrip(benchmark::State& state) {
    Fixture f;
    const shared_const_buffer media(std::string(static_cast<size_t>(state.range(0)), 'm'));
    for (auto _ : state) {
        VRLUdpMessage msg(VRLUdpMessageTypeAudio, 1, 5150, 0, media, shared_const_buffer());
        msg.tseq = 7;
        const auto enc = f.handler.encryptMsg(f.record, msg);
        const shared_const_buffer wire = enc->toObfucatedData();
        auto back = VRLUdpMessage::umsgWithObfuscatedData(wire);
        // A failed decipher marks the run as an error, so its time is not taken for a valid
        // result.
        if (!f.handler.tryDecryptIfNeed(f.record, back)) state.SkipWithError("decipher failed");
        benchmark::DoNotOptimize(back->payload.data());
    }
    state.SetItemsProcessed(state.iterations());
    // Counts the payload once per iteration, 1200 bytes for the larger case, without the headers.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RelayDatagramRoundTrip)->Arg(200)->Arg(1200);

// The same message without the handler, so the gap to the round trip above is roughly the cost of
// the cipher step.
void BM_RelayDatagramCodecOnly(benchmark::State& state) {
    const shared_const_buffer media(std::string(static_cast<size_t>(state.range(0)), 'm'));
    for (auto _ : state) {
        VRLUdpMessage msg(VRLUdpMessageTypeAudio, 1, 5150, 0, media, shared_const_buffer());
        auto back = VRLUdpMessage::umsgWithObfuscatedData(msg.toObfucatedData());
        benchmark::DoNotOptimize(back->payload.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayDatagramCodecOnly)->Arg(200)->Arg(1200);

// The datagram is encoded once before the loop, so just the parse lies between the two reads of
// the counter. 3000 allocations over 1000 iterations would report 3.
void BM_ParseAllocations(benchmark::State& state) {
    VRLUdpMessage msg(VRLUdpMessageTypeAudio, 1, 5150, 9, shared_const_buffer(std::string(1200, 'm')),
                      shared_const_buffer(std::string(20, 'x')));
    const shared_const_buffer wire = msg.toObfucatedData();
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t before = gAllocations.load(std::memory_order_relaxed);
        auto back = VRLUdpMessage::umsgWithObfuscatedBytes(wire.bytes(), wire.size());
        allocations += gAllocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(back.get());
    }
    state.counters["allocs_per_parse"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ParseAllocations);

// The counterpart for the sending side: the message is built once, and each iteration counts what
// encoding it allocates.
void BM_EncodeAllocations(benchmark::State& state) {
    VRLUdpMessage msg(VRLUdpMessageTypeAudio, 1, 5150, 9, shared_const_buffer(std::string(1200, 'm')),
                      shared_const_buffer(std::string(20, 'x')));
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t before = gAllocations.load(std::memory_order_relaxed);
        const shared_const_buffer wire = msg.toObfucatedData();
        allocations += gAllocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(wire.data());
    }
    state.counters["allocs_per_encode"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_EncodeAllocations);

// The outside reference: the same payload sent and echoed back between two
// plain UDP sockets on loopback, without any of the kit's code.
void BM_PlainUdpEchoLoopback(benchmark::State& state) {
    using udp = boost::asio::ip::udp;
    boost::asio::io_context io;
    // Port 0 lets the kernel pick a free port, which is why the endpoints are read back below.
    udp::socket a(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    udp::socket b(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const auto aEp = a.local_endpoint();
    const auto bEp = b.local_endpoint();
    // The argument grows by kMinDatagram + 2 bytes to allow for framing. The sum must fit the 4096
    // bytes of buf, or the echo would be cut short.
    std::string payload(static_cast<size_t>(state.range(0)) + VRLUdpMessage::kMinDatagram + 2, 'u');
    char buf[4096];
    udp::endpoint from;
    for (auto _ : state) {
        // One thread drives both sockets, so each blocking receive must follow the send that feeds
        // it. An item is a full round trip of four socket calls.
        a.send_to(boost::asio::buffer(payload), bEp);
        const size_t n = b.receive_from(boost::asio::buffer(buf), from);
        b.send_to(boost::asio::buffer(buf, n), aEp);
        a.receive_from(boost::asio::buffer(buf), from);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainUdpEchoLoopback)->Arg(200)->Arg(1200);

}  // namespace

// Counts every heap allocation of the process for BM_ParseAllocations. The
// replaced pair uses malloc and free on both sides, which GCC cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory, so a request for nothing
    // takes one byte. The default array form of new ends up here as well and is counted.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both forms must stay paired with the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

BENCHMARK_MAIN();
