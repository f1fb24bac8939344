// One run prints, side by side:
//  - RaptorQ encode throughput (source bytes over the time to create the
//    encoder, compute the intermediate symbols and emit K/5+1 repair
//    symbols) and decode throughput (K/5 source symbols lost, repaired from
//    the K/5+1 repair symbols), Mbit/s on one core, for this codec and for
//    liblcrq;
//  - GF(256) multiply-add throughput (GB/s) of each kernel set and ISA-L.
// Each figure is the median of several timed batches, timed on the thread's
// CPU clock so that other work on a shared machine does not count.
//
//   build/default/bench/fec/bench_fec [--quick]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <lcrq.h>
}
#include <isa-l/erasure_code.h>

#include "VRLExternal/Raptor/nanorq.h"
#include "VRLExternal/Raptor/oblas.h"
#include "VRLExternal/Raptor/precode.h"

namespace {

constexpr int kBatches = 7;

double nowSec() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Median seconds per call of fn, timed in batches of `reps` calls.
double medianSeconds(int reps, const std::function<void()>& fn) {
    for (int w = 0; w < std::max(reps, 20); ++w) fn();  // warm caches and one-time work out of the figure
    std::vector<double> per;
    for (int b = 0; b < kBatches; ++b) {
        const double t0 = nowSec();
        for (int r = 0; r < reps; ++r) fn();
        per.push_back((nowSec() - t0) / reps);
    }
    std::sort(per.begin(), per.end());
    return per[per.size() / 2];
}

struct LcrqDeleter {
    void operator()(rq_t* rq) const { rq_free(rq); }
};
using LcrqPtr = std::unique_ptr<rq_t, LcrqDeleter>;

struct Row {
    uint32_t K, T;
    double encOurs, encCold, encRef, decOurs, decRef;  // Mbit/s
};

Row measureCodec(uint32_t K, uint32_t T, bool quick) {
    std::mt19937 rng(K * 131 + T);
    std::vector<uint8_t> data(static_cast<size_t>(K) * T);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const uint32_t R = K / 5 + 1;
    const uint32_t lost = K / 5;
    const double bits = 8.0 * static_cast<double>(data.size());
    const int reps = quick ? 2 : std::max(3, static_cast<int>(200000 / K / 10));

    // Symbols both decoders get: all source symbols but the first `lost`
    // (spread out), and the R repair symbols.
    std::vector<uint32_t> esis;
    for (uint32_t e = 0; e < K; ++e)
        if (!(lost && e % (K / lost) == 0 && e / (K / lost) < lost)) esis.push_back(e);
    for (uint32_t r = 0; r < R; ++r) esis.push_back(K + r);

    Row row{K, T, 0, 0, 0, 0, 0};
    std::vector<uint8_t> sym(T);
    row.encOurs = bits / medianSeconds(reps, [&] {
        nanorq_ptr rq(nanorq_encoder_new_ex(data.size(), T, K, 0, 1));
        ioctx_ptr io = ioctx_from_mem(data.data(), data.size());
        nanorq_generate_symbols(rq.get(), 0, io.get());
        for (uint32_t r = 0; r < R; ++r) nanorq_encode(rq.get(), sym.data(), K + r, 0, io.get());
    }) / 1e6;
    // The same with the schedule of K' solved afresh each time, as the
    // first block of a new size is.
    row.encCold = bits / medianSeconds(reps, [&] {
        precode_clear_schedule_cache();
        nanorq_ptr rq(nanorq_encoder_new_ex(data.size(), T, K, 0, 1));
        ioctx_ptr io = ioctx_from_mem(data.data(), data.size());
        nanorq_generate_symbols(rq.get(), 0, io.get());
        for (uint32_t r = 0; r < R; ++r) nanorq_encode(rq.get(), sym.data(), K + r, 0, io.get());
    }) / 1e6;
    row.encRef = bits / medianSeconds(reps, [&] {
        LcrqPtr rq(rq_init(data.size(), static_cast<uint16_t>(T)));
        rq_encode(rq.get(), data.data(), data.size());
        for (uint32_t r = 0; r < R; ++r) {
            rq_pid_t pid = 0;
            pid = rq_pidsetesi(pid, K + r);
            rq_symbol(rq.get(), &pid, sym.data(), 0);
        }
    }) / 1e6;

    // Encoded symbols, once, for the decoders.
    std::vector<std::vector<uint8_t>> ours(K + R, std::vector<uint8_t>(T));
    {
        nanorq_ptr rq(nanorq_encoder_new_ex(data.size(), T, K, 0, 1));
        ioctx_ptr io = ioctx_from_mem(data.data(), data.size());
        for (uint32_t e = 0; e < K + R; ++e) nanorq_encode(rq.get(), ours[e].data(), e, 0, io.get());
    }
    std::vector<uint8_t> refEnc;
    {
        LcrqPtr rq(rq_init(data.size(), static_cast<uint16_t>(T)));
        rq_encode(rq.get(), data.data(), data.size());
        for (uint32_t e : esis) {
            rq_pid_t pid = 0;
            pid = rq_pidsetesi(pid, e);
            rq_symbol(rq.get(), &pid, sym.data(), 0);
            refEnc.insert(refEnc.end(), sym.begin(), sym.end());
        }
    }
    std::vector<uint8_t> out(data.size());
    bool oursOk = true, refOk = true;
    row.decOurs = bits / medianSeconds(reps, [&] {
        nanorq_ptr dec(nanorq_decoder_new((static_cast<uint64_t>(data.size()) << 24) | (T - 1), 1));
        ioctx_ptr io = ioctx_from_mem(out.data(), out.size());
        for (uint32_t e : esis) nanorq_decoder_add_symbol(dec.get(), ours[e].data(), e, io.get());
        oursOk &= nanorq_repair_block(dec.get(), io.get(), 0);
    }) / 1e6;
    oursOk &= out == data;
    std::vector<uint32_t> esiCopy;
    row.decRef = bits / medianSeconds(reps, [&] {
        LcrqPtr rq(rq_init(data.size(), static_cast<uint16_t>(T)));
        esiCopy = esis;
        refOk &= rq_decode(rq.get(), out.data(), refEnc.data(), esiCopy.data(), static_cast<uint32_t>(esiCopy.size())) == 0;
    }) / 1e6;
    refOk &= out == data;
    if (!oursOk || !refOk) std::printf("  (K=%u T=%u: decode check ours %s, liblcrq %s)\n", K, T, oursOk ? "ok" : "FAILED", refOk ? "ok" : "FAILED");
    return row;
}

void codecTable(bool quick) {
    std::printf("RaptorQ, one block, one core (Mbit/s of source data; ratio = ours / liblcrq;\n"
                "uncached: the encoder's schedule for K' solved again on every run)\n");
    std::printf("%6s %6s | %10s %10s %10s %7s | %10s %10s %7s\n", "K", "T", "enc ours", "(uncached)", "enc lcrq",
                "ratio", "dec ours", "dec lcrq", "ratio");
    for (uint32_t T : {1024u, 1280u})
        for (uint32_t K : {10u, 32u, 100u, 1000u}) {
            const Row r = measureCodec(K, T, quick);
            std::printf("%6u %6u | %10.0f %10.0f %10.0f %6.1fx | %10.0f %10.0f %6.1fx\n", r.K, r.T, r.encOurs,
                        r.encCold, r.encRef, r.encOurs / r.encRef, r.decOurs, r.decRef, r.decOurs / r.decRef);
            std::fflush(stdout);
        }
}

void kernelTable(bool quick) {
    using raptor_oblas::KernelSet;
    std::printf("\nGF(256) multiply-add dst ^= c * src (GB/s of src), one core\n");
    std::printf("%-22s %12s %12s\n", "kernel", "4 KiB rows", "1 MiB rows");
    struct Entry {
        std::string name;
        std::function<void(uint8_t*, const uint8_t*, size_t)> fn;
    };
    std::vector<Entry> entries;
    for (KernelSet s : {KernelSet::Plain, KernelSet::Ssse3, KernelSet::Avx2})
        if (const raptor_oblas::Kernels* k = raptor_oblas::kernels_for(s))
            entries.push_back({std::string("ours ") + k->name,
                               [k](uint8_t* d, const uint8_t* src, size_t n) { k->axpy(d, src, n, 0x57); }});
    static unsigned char tbl[32];
    gf_vect_mul_init(0x57, tbl);
    entries.push_back({"ISA-L gf_vect_mad", [](uint8_t* d, const uint8_t* src, size_t n) {
                           gf_vect_mad(static_cast<int>(n), 1, 0, tbl, const_cast<uint8_t*>(src), d);
                       }});
    entries.push_back({"ISA-L gf_vect_mad_avx2", [](uint8_t* d, const uint8_t* src, size_t n) {
                           gf_vect_mad_avx2(static_cast<int>(n), 1, 0, tbl, const_cast<uint8_t*>(src), d);
                       }});
    entries.push_back({"ISA-L gf_vect_mad_sse", [](uint8_t* d, const uint8_t* src, size_t n) {
                           gf_vect_mad_sse(static_cast<int>(n), 1, 0, tbl, const_cast<uint8_t*>(src), d);
                       }});
    for (const Entry& e : entries) {
        double gbs[2];
        int idx = 0;
        for (size_t len : {size_t(4096), size_t(1) << 20}) {
            std::vector<uint8_t> src(len, 0x33), dst(len, 0x11);
            const int reps = static_cast<int>((quick ? (64u << 20) : (512u << 20)) / len);
            const double s = medianSeconds(reps, [&] { e.fn(dst.data(), src.data(), len); });
            gbs[idx++] = static_cast<double>(len) / s / 1e9;
        }
        std::printf("%-22s %12.2f %12.2f\n", e.name.c_str(), gbs[0], gbs[1]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    std::printf("active kernel set: %s\n\n", raptor_oblas::active_kernels().name);
    codecTable(quick);
    kernelTable(quick);
    return 0;
}
