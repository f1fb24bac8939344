// Random-loss decode trials: for each K, 10^4 trials (default) that hand the
// decoder exactly K, then K+1, symbols drawn at random from the block's
// first 2K+20 encoding symbols. Prints the failure rate of this codec with
// its own HDPC matrix and with the RFC 6330 one, beside liblcrq measured
// the same way, and counts decodes that returned wrong data (must be 0).
//
//   build/default/bench/fec/fec_decode_trials [trials] [K ...]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

extern "C" {
#include <lcrq.h>
}

#include "VRLExternal/Raptor/RaptorTestSwitch.h"
#include "VRLExternal/Raptor/nanorq.h"

namespace {

constexpr uint32_t kT = 16;  // a multiple of 4, as liblcrq needs

struct LcrqDeleter {
    void operator()(rq_t* rq) const { rq_free(rq); }
};
using LcrqPtr = std::unique_ptr<rq_t, LcrqDeleter>;

// One trial adds to at most one of the two counts: a decode that reports failure is not also
// checked for wrong data.
struct Tally {
    int failed = 0;
    int wrong = 0;
};

struct Block {
    uint32_t K;
    std::vector<uint8_t> data;
    // Symbol e sits at index e, so an id handed to a decoder must stay below the pool size these
    // were filled with.
    std::vector<std::vector<uint8_t>> kit, rfc, ref;  // by esi
};

// Encodes one random block three ways, giving the trials a fixed pool of symbols to draw from. The
// generator is taken by reference, so the caller's shuffles carry on from where the data bytes
// left off.
Block makeBlock(uint32_t K, uint32_t pool, std::mt19937& rng) {
    Block b{K, std::vector<uint8_t>(static_cast<size_t>(K) * kT), {}, {}, {}};
    for (auto& x : b.data) x = static_cast<uint8_t>(rng());
    for (HdpcMode mode : {HdpcMode::Kit, HdpcMode::Rfc}) {
        auto& dst = mode == HdpcMode::Kit ? b.kit : b.rfc;
        nanorq_ptr rq(nanorq_encoder_new_ex(b.data.size(), kT, K, 0, 1));
        // The HDPC rows are part of the equations that define the repair symbols, so ours() must
        // set the same mode on its decoder as was used here.
        nanorq_set_hdpc_mode_for_tests(rq.get(), mode);
        ioctx_ptr io = ioctx_from_mem(b.data.data(), b.data.size());
        for (uint32_t e = 0; e < pool; ++e) {
            // Adds a buffer of kT zero bytes, which the encoder then fills in place.
            dst.emplace_back(kT);
            nanorq_encode(rq.get(), dst.back().data(), e, 0, io.get());
        }
    }
    LcrqPtr rq(rq_init(b.data.size(), kT));
    rq_encode(rq.get(), b.data.data(), b.data.size());
    for (uint32_t e = 0; e < pool; ++e) {
        b.ref.emplace_back(kT);
        rq_pid_t pid = 0;
        pid = rq_pidsetesi(pid, e);
        rq_symbol(rq.get(), &pid, b.ref.back().data(), 0);
    }
    return b;
}

void ours(const Block& b, HdpcMode mode, const std::vector<uint32_t>& esis, Tally& t) {
    const auto& syms = mode == HdpcMode::Kit ? b.kit : b.rfc;
    // Packs the data length above the low 24 bits and the symbol size less one below: for K = 10
    // that is 160 << 24 | 15.
    nanorq_ptr dec(nanorq_decoder_new((static_cast<uint64_t>(b.data.size()) << 24) | (kT - 1), 1));
    nanorq_set_hdpc_mode_for_tests(dec.get(), mode);
    // Starts zeroed and apart from the source, so a repair that reports success without restoring
    // the random data shows up as wrong.
    std::vector<uint8_t> out(b.data.size(), 0);
    ioctx_ptr io = ioctx_from_mem(out.data(), out.size());
    for (uint32_t e : esis) nanorq_decoder_add_symbol(dec.get(), syms[e].data(), e, io.get());
    if (!nanorq_repair_block(dec.get(), io.get(), 0))
        ++t.failed;
    else if (out != b.data)
        ++t.wrong;
}

// Takes the ids by value because rq_decode wants a mutable array, while the caller's list is
// const.
void lcrq(const Block& b, std::vector<uint32_t> esis, Tally& t) {
    std::vector<uint8_t> enc;
    // The symbols are laid end to end in id order: bytes n * kT onward belong to esis[n].
    for (uint32_t e : esis) enc.insert(enc.end(), b.ref[e].begin(), b.ref[e].end());
    LcrqPtr rq(rq_init(b.data.size(), kT));
    std::vector<uint8_t> out(b.data.size(), 0);
    if (rq_decode(rq.get(), out.data(), enc.data(), esis.data(), static_cast<uint32_t>(esis.size())) != 0)
        ++t.failed;
    else if (out != b.data)
        ++t.wrong;
}

}  // namespace

int main(int argc, char** argv) {
    const int trials = argc > 1 ? std::atoi(argv[1]) : 10000;
    std::vector<uint32_t> Ks;
    for (int i = 2; i < argc; ++i) Ks.push_back(static_cast<uint32_t>(std::atoi(argv[i])));
    if (Ks.empty()) Ks = {4, 10, 16, 20, 26, 32, 100};
    std::printf("%d trials per K and overhead; failure rate in %% (wrong results)\n", trials);
    std::printf("%5s %9s | %15s %15s %15s\n", "K", "symbols", "kit matrix", "RFC matrix", "liblcrq");
    for (uint32_t K : Ks) {
        // Seeding with K alone makes a K's draws independent of which other values are on the
        // command line.
        std::mt19937 rng(K);
        // For K = 10 the pool is 40 symbols: ids 0 to 9 are source, 10 to 39 repair.
        const uint32_t pool = 2 * K + 20;
        const Block b = makeBlock(K, pool, rng);
        std::vector<uint32_t> ids(pool);
        for (uint32_t i = 0; i < pool; ++i) ids[i] = i;
        for (uint32_t overhead : {0u, 1u}) {
            Tally kit, rfc, ref;
            for (int t = 0; t < trials; ++t) {
                std::shuffle(ids.begin(), ids.end(), rng);
                // The front of a shuffled permutation is a random draw without repeats, so ids
                // need no reset between trials.
                const std::vector<uint32_t> esis(ids.begin(), ids.begin() + K + overhead);
                // All three decoders get the same ids, so their rates differ by codec and not by
                // luck of the draw.
                ours(b, HdpcMode::Kit, esis, kit);
                ours(b, HdpcMode::Rfc, esis, rfc);
                lcrq(b, esis, ref);
            }
            // The 100.0 keeps the division in floating point: 3 failures in 10000 trials give
            // 0.03.
            auto pct = [trials](const Tally& t) { return 100.0 * t.failed / trials; };
            std::printf("%5u %9s | %8.3f (%4d) %8.3f (%4d) %8.3f (%4d)\n", K, overhead ? "K+1" : "K", pct(kit),
                        kit.wrong, pct(rfc), rfc.wrong, pct(ref), ref.wrong);
            std::fflush(stdout);
        }
    }
    return 0;
}
