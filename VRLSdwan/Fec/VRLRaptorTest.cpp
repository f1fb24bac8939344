/*
 * Exercises the nanorq codec with random loss and measures its speed. Both testnano forms run the
 * same round trip, which encodes, drops symbols, and decodes with a fresh decoder that knows only
 * the codec parameters and the kept symbols. The benchmarks and the self-test call these forms on
 * random data and compare the result with the input. They keep a failed decode apart from a wrong
 * one: the first can happen by chance under loss, the second means the codec returned bad bytes.
 * Small helpers print buffers and their differences.
 */
#include "VRLSdwan/Fec/VRLRaptorTest.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "VRLExternal/Raptor/nanorq.h"
#include "VRLSdwan/Fec/VRLRaptor.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

// Below this length the symbol size follows the frame's length; from here on it is fixed at
// kLargeSymbol.
constexpr unsigned long kSmallFrame = 4096;
constexpr uint32_t kLargeSymbol = 1024;
constexpr uint32_t kBlockSymbols = 32;
constexpr int kBenchRounds = 10000;
constexpr int kBenchMaxLen = 16382;
constexpr int kBench2Base = 32768;
constexpr int kBench2Spread = 16384;
// Counts extra attempts after the last round's first failure, so that round runs at most 4 times.
constexpr int kLastRoundRetries = 3;
constexpr int kDiffWindow = 10;
constexpr int kBytesPerLine = 64;

// One symbol that survived the simulated loss; the tag carries its block number and symbol id to
// the decoder.
struct KeptSymbol {
    uint32_t tag;
    std::vector<uint8_t> bytes;
};

// Encodes with random loss and decodes into out (len bytes). stopAtFirst:
// the pointer form stops at the first block that fails.
bool roundTrip(const unsigned char* data, unsigned long len, unsigned char* out, bool stopAtFirst) {
    VRLRaptor::init_oblas(0, 0);
    // An empty frame has no symbols to send, so it counts as a failure in both public forms.
    if (len == 0) {
        std::fprintf(stderr, "Could not initialize encoder.\n");
        return false;
    }
    // A small frame becomes at most 4 symbols: 1000 bytes give T = 251 and 4 symbols, 1 byte gives
    // T = 1 and a single one. The + 1 keeps T above zero for frames under 4 bytes.
    const uint32_t T = static_cast<uint32_t>(len) < kSmallFrame ? static_cast<uint32_t>(len) / 4 + 1 : kLargeSymbol;
    // Together with the kept symbols, these two values are all that passes from the encoder to the
    // decoder; the encoder is gone before the decoder is created.
    uint64_t common = 0;
    uint32_t scheme = 0;
    std::vector<KeptSymbol> kept;
    {
        nanorq_ptr enc(nanorq_encoder_new_ex(len, T, kBlockSymbols, 0, 1));
        if (!enc) {
            std::fprintf(stderr, "Could not initialize encoder.\n");
            return false;
        }
        ioctx_ptr io = ioctx_from_mem(const_cast<unsigned char*>(data), len);
        const uint32_t Z = nanorq_blocks(enc.get());
        for (uint32_t sbn = 0; sbn < Z; ++sbn) {
            nanorq_generate_symbols(enc.get(), sbn, io.get());
            // Starts at the block's source symbol count K and grows by one for each dropped
            // symbol, so the loop ends once K symbols have been taken. Ids that pass K are repair
            // symbols, and these can be dropped too.
            uint32_t limit = nanorq_block_symbols(enc.get(), sbn);
            for (uint32_t esi = 0; esi < limit; ++esi) {
                // The low bit of a random number decides, so each symbol is lost with a chance of
                // about one half.
                if ((vrl::Random::u32() & 1u) == 0) {
                    ++limit;
                    continue;
                }
                KeptSymbol s{nanorq_tag(sbn, esi), std::vector<uint8_t>(T)};
                // Unlike a simulated loss, a failed encode does not raise the limit, so the block
                // ends up with fewer than K symbols.
                if (nanorq_encode(enc.get(), s.bytes.data(), esi, sbn, io.get()) != T) {
                    std::fprintf(stderr, "failed to encode packet data for sbn %d esi %d.", static_cast<int>(sbn),
                                 static_cast<int>(esi));
                    continue;
                }
                kept.push_back(std::move(s));
            }
        }
        common = nanorq_oti_common(enc.get());
        scheme = nanorq_oti_scheme_specific(enc.get());
    }
    nanorq_ptr dec(nanorq_decoder_new(common, scheme));
    if (!dec) {
        std::fprintf(stderr, "Could not initialize decoder.\n");
        return false;
    }
    // Clears what an earlier round left in a reused buffer; otherwise old bytes could pass for
    // decoded ones.
    std::memset(out, 0, len);
    ioctx_ptr io = ioctx_from_mem(out, len);
    for (const KeptSymbol& s : kept)
        if (!nanorq_decoder_add_symbol(dec.get(), s.bytes.data(), s.tag, io.get()))
            std::fprintf(stderr, "adding symbol %d failed.\n", static_cast<int>(s.tag));
    bool ok = true;
    for (uint32_t sbn = 0; sbn < nanorq_blocks(dec.get()); ++sbn) {
        // With exactly K symbols and none to spare, a RaptorQ block can occasionally fail to
        // decode, so a failure here need not mean a defect.
        if (!nanorq_repair_block(dec.get(), io.get(), sbn)) {
            std::fprintf(stderr, "decode of sbn %d failed.\n", static_cast<int>(sbn));
            ok = false;
            if (stopAtFirst) break;
        }
    }
    return ok;
}

void fillRandom(std::vector<unsigned char>& buf) {
    for (auto& b : buf) b = static_cast<unsigned char>(vrl::Random::u32());
}

}  // namespace

// Tries every block even after one fails, so the error output names each bad block; the partly
// decoded bytes are then dropped.
shared_const_buffer VRLRaptorTest::testnano(const shared_const_buffer& data) {
    std::vector<char> out(data.size());
    if (!roundTrip(data.bytes(), data.size(), reinterpret_cast<unsigned char*>(out.data()), false))
        return shared_const_buffer();
    return shared_const_buffer(out);
}

// After a failure out may already hold some decoded blocks; only the return value tells whether it
// can be used.
unsigned long VRLRaptorTest::testnano(const unsigned char* data, unsigned long len, unsigned char* out) {
    if (!data || !out) return 0;
    return roundTrip(data, len, out, true) ? len : 0;
}

void VRLRaptorTest::benchmark() {
    VRLRaptor::init_oblas(0, 0);
    std::printf("bechmark1-old\n");
    std::vector<unsigned char> input(kBenchMaxLen);
    fillRandom(input);
    long total = 0;
    int64_t start = vrl::KitClock::steadyMs();
    for (int i = 0; i < kBenchRounds; ++i) {
        // The remainder is 0 to 16,381, so the length is 1 to 16,382: not zero, and not beyond
        // input.
        const int len = static_cast<int>(vrl::Random::u32() % kBenchMaxLen) + 1;
        const shared_const_buffer in(input.data(), static_cast<size_t>(len));
        const shared_const_buffer out = testnano(in);
        // A failed decode is no mismatch. It adds 0 bytes to the total, so failures show up as
        // missing volume.
        if (!out.empty() && out != in) {
            std::printf(" Raptor check fail: i=%d, \ndata:%d, \nedata:%ld\n", i, len, static_cast<long>(out.size()));
            printdiff(in.data(), out.data(), len);
        }
        total += static_cast<long>(out.size());
    }
    std::printf("Data:%ld  Time:%ld\n", total, static_cast<long>(vrl::KitClock::steadyMs() - start));

    // The same measurement for the pointer form, which reuses one output buffer instead of
    // creating one per round.
    std::vector<unsigned char> out(2 * kBenchMaxLen);
    fillRandom(input);
    total = 0;
    start = vrl::KitClock::steadyMs();
    for (int i = 0; i < kBenchRounds; ++i) {
        const unsigned long len = vrl::Random::u32() % kBenchMaxLen + 1;
        const unsigned long got = testnano(input.data(), len, out.data());
        if (got && std::memcmp(input.data(), out.data(), len) != 0)
            std::printf(" Raptor check fail: i=%d, \ndata:%d, \nedata:%ld\n", i, static_cast<int>(len),
                        static_cast<long>(got));
        total += static_cast<long>(got);
    }
    std::printf("Data:%ld  Time:%ld\n", total, static_cast<long>(vrl::KitClock::steadyMs() - start));

    // The next two loops build buffers without any coding, once in place and once through a
    // function's return value, to show how much of the times above is buffer handling.
    total = 0;
    start = vrl::KitClock::steadyMs();
    for (int i = 0; i < kBenchRounds; ++i) {
        const size_t n = vrl::Random::u32() % kBenchMaxLen + 1;
        std::vector<char> filled(n, 1);
        total += static_cast<long>(shared_const_buffer(filled).size());
    }
    std::printf("Only ctor , Data:%ld  Time:%ld\n", total, static_cast<long>(vrl::KitClock::steadyMs() - start));
    total = 0;
    start = vrl::KitClock::steadyMs();
    for (int i = 0; i < kBenchRounds; ++i) total += static_cast<long>(test_create_buffer(vrl::Random::u32() % kBenchMaxLen + 1).size());
    std::printf("ctor and return , Data:%ld  Time:%ld\n", total, static_cast<long>(vrl::KitClock::steadyMs() - start));

    // Prints the addresses of a fresh buffer, a returned one and its copy; equal values for b and
    // c show that copying shares the bytes.
    const shared_buffer a(30);
    const shared_const_buffer b = test_create_const_buffer(30);
    const shared_const_buffer c = b;
    std::printf("testa ptr:%p, testb ptr:%p, testc ptr:%p\n", static_cast<const void*>(a.data()),
                static_cast<const void*>(b.data()), static_cast<const void*>(c.data()));
}

void VRLRaptorTest::benchmark2(int size, int rounds) {
    VRLRaptor::init_oblas(0, 0);
    if (size < 0 || rounds < 0) {
        VRL_LOGE("nano raptor benchmark refused: size %d, rounds %d", size, rounds);
        return;
    }
    // 32,768 plus 0 to 16,383 gives a length from 32,768 to 49,151.
    if (size == 0) size = static_cast<int>(vrl::Random::u32() % kBench2Spread) + kBench2Base;
    std::vector<unsigned char> input(static_cast<size_t>(size));
    fillRandom(input);
    const shared_const_buffer in(input.data(), input.size());
    long total = 0;
    int failed = 0;
    int retries = 0;
    const int64_t start = vrl::KitClock::steadyMs();
    for (int r = 0; r < rounds; ++r) {
        const shared_const_buffer out = testnano(in);
        // Each attempt counts as failed, repeats included: with 5 rounds and a size that cannot
        // succeed, 4 + 4 = 8 failures are reported.
        if (out.empty()) {
            ++failed;
            // The last round is repeated, a bounded number of times, so a size
            // that can never succeed still ends.
            if (r == rounds - 1 && retries++ < kLastRoundRetries) --r;
            continue;
        }
        if (out != in) {
            VRL_LOGE("nano raptor compare failed at round %d\n", r);
            printdiff(in.data(), out.data(), size);
        }
        total += static_cast<long>(out.size());
    }
    const long elapsed = static_cast<long>(vrl::KitClock::steadyMs() - start);
    VRL_LOGI("nano raptor benchmark at len %d, round %d, failed: %d, total len: %ld, time : %ld\n", size, rounds,
             failed, total, elapsed);
    VRL_LOGI("sum: %ld, time:%d\n", total, static_cast<int>(elapsed));
}

VRLRaptorTest::Summary VRLRaptorTest::runSelfTests(int rounds) {
    Summary s;
    // 1 byte is a single one-byte symbol, 4095 is the last length with a derived symbol size, and
    // 100,000 bytes make 98 symbols, which need more than one block of 32.
    std::vector<unsigned long> sizes = {1, 1000, 4095, 100000};
    for (int i = 0; i < rounds; ++i) sizes.push_back(vrl::Random::u32() % kBenchMaxLen + 1);
    std::vector<unsigned char> out;
    for (unsigned long len : sizes) {
        std::vector<unsigned char> input(len);
        fillRandom(input);
        const shared_const_buffer in(input.data(), input.size());
        const shared_const_buffer got = testnano(in);
        // Each length counts twice, once per form: rounds = 10 gives 14 lengths and 28 round
        // trips. A round trip adds to failures or to mismatches, not to both.
        ++s.roundTrips;
        if (got.empty())
            ++s.failures;
        else if (got != in)
            ++s.mismatches;
        // Sizes out to this length and zeroes it, because the pointer form writes len bytes into
        // it and the comparison covers the whole vector.
        out.assign(len, 0);
        ++s.roundTrips;
        if (testnano(input.data(), len, out.data()) != len)
            ++s.failures;
        else if (out != input)
            ++s.mismatches;
    }
    return s;
}

void printdiff(const char* a, const char* b, int len) {
    bool found = false;
    for (int i = 0; i < len; ++i) {
        if (a[i] == b[i]) continue;
        found = true;
        // The cast to signed char prints the same number whether plain char is signed or not: byte
        // ff shows as -1.
        std::printf("index %d differ: %d vs %d.\n", i, static_cast<int>(static_cast<signed char>(a[i])),
                    static_cast<int>(static_cast<signed char>(b[i])));
        // The first difference with 10 bytes left is dumped from both buffers and ends the search.
        // Nearer the end no full window fits, so the loop goes on and lists the differing bytes
        // singly: with len 100, index 90 is dumped and index 95 only listed.
        if (i + kDiffWindow <= len) {
            for (int k = 0; k < kDiffWindow; ++k) std::printf("%02x", static_cast<unsigned char>(a[i + k]));
            std::printf("\n");
            for (int k = 0; k < kDiffWindow; ++k) std::printf("%02x", static_cast<unsigned char>(b[i + k]));
            std::printf("\n");
            return;
        }
    }
    if (!found) std::printf("2 buf is same.\n");
}

void printbytes(const char* buf, int len) {
    for (int i = 0; i < len; ++i) {
        std::printf("%02x", static_cast<unsigned char>(buf[i]));
        // Breaks after each 64 bytes, that is 128 hex digits; a shorter last line gets no line
        // break.
        if ((i + 1) % kBytesPerLine == 0) std::printf("\n");
    }
}

shared_buffer test_create_buffer(unsigned long n) { return shared_buffer(n); }

// Prints the address of the bytes before returning, so benchmark's output shows whether the return
// moved them.
shared_const_buffer test_create_const_buffer(unsigned long n) {
    std::vector<char> zeros(n, 0);
    shared_const_buffer b(zeros);
    std::printf("created shared_buffer size:%ld, at:%p. and const buffer:%p\n", static_cast<long>(n),
                static_cast<const void*>(b.data()), static_cast<const void*>(b.data()));
    return b;
}
