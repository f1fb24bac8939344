// The three kernel sets give identical bytes, agree with ISA-L, and the
// process-wide choice is made once; matrix storage, kept per thread, is
// sound from an exit hook too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <isa-l/erasure_code.h>

#include "VRLExternal/Raptor/gf256.h"
#include "VRLExternal/Raptor/oblas.h"
#include "VRLExternal/Raptor/octmat.h"
#include "tests/support/TestProcess.h"

using raptor_oblas::KernelSet;
using raptor_oblas::Kernels;

namespace {

std::vector<const Kernels*> availableSets() {
    std::vector<const Kernels*> out;
    for (KernelSet s : {KernelSet::Plain, KernelSet::Ssse3, KernelSet::Avx2})
        if (const Kernels* k = raptor_oblas::kernels_for(s)) out.push_back(k);
    return out;
}

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Lengths around the vector widths and loop unrolls, plus odd tails.
const size_t kLengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1000, 1024, 1280, 4097};

}  // namespace

TEST(OblasKernels, EverySetMatchesThePlainSetOnRandomRows) {
    const Kernels& plain = raptor_oblas::plain_kernels();
    std::mt19937 rng(20261213);
    for (const Kernels* k : availableSets()) {
        SCOPED_TRACE(k->name);
        for (size_t len : kLengths) {
            for (unsigned beta = 0; beta < 256; ++beta) {
                const auto src = randomBytes(rng, len);
                const auto dst0 = randomBytes(rng, len);
                auto want = dst0, got = dst0;
                plain.axpy(want.data(), src.data(), len, static_cast<uint8_t>(beta));
                k->axpy(got.data(), src.data(), len, static_cast<uint8_t>(beta));
                ASSERT_EQ(want, got) << "axpy len " << len << " beta " << beta;
                want = dst0;
                got = dst0;
                plain.scal(want.data(), len, static_cast<uint8_t>(beta));
                k->scal(got.data(), len, static_cast<uint8_t>(beta));
                ASSERT_EQ(want, got) << "scal len " << len << " beta " << beta;
            }
            const auto src = randomBytes(rng, len);
            auto want = randomBytes(rng, len), got = want;
            plain.addrow(want.data(), src.data(), len);
            k->addrow(got.data(), src.data(), len);
            ASSERT_EQ(want, got) << "addrow len " << len;

            std::vector<uint32_t> bits((len + 31) / 32 + 1);
            for (auto& w : bits) w = static_cast<uint32_t>(rng());
            want = randomBytes(rng, len);
            got = want;
            const uint8_t beta = static_cast<uint8_t>(rng() | 1u);
            plain.axpy_b32(want.data(), bits.data(), len, beta);
            k->axpy_b32(got.data(), bits.data(), len, beta);
            ASSERT_EQ(want, got) << "axpy_b32 len " << len;
        }
    }
}

TEST(OblasKernels, MultiplyAddAgreesWithIsal) {
    std::mt19937 rng(7);
    for (const Kernels* k : availableSets()) {
        SCOPED_TRACE(k->name);
        for (unsigned beta : {2u, 3u, 29u, 142u, 255u}) {
            const size_t len = 1024;
            auto src = randomBytes(rng, len);
            auto want = randomBytes(rng, len);
            auto got = want;
            unsigned char tbl[32];
            gf_vect_mul_init(static_cast<unsigned char>(beta), tbl);
            gf_vect_mad(static_cast<int>(len), 1, 0, tbl, src.data(), want.data());
            k->axpy(got.data(), src.data(), len, static_cast<uint8_t>(beta));
            EXPECT_EQ(want, got) << beta;
        }
    }
}

TEST(OblasKernels, ScalAndAxpyEdgeBetas) {
    for (const Kernels* k : availableSets()) {
        std::vector<uint8_t> row = {1, 2, 3, 250}, src = {9, 8, 7, 6};
        const auto keep = row;
        k->scal(row.data(), row.size(), 0);
        EXPECT_EQ(row, keep) << "scal by 0 leaves the row";
        k->axpy(row.data(), src.data(), row.size(), 0);
        EXPECT_EQ(row, keep) << "axpy with 0 does nothing";
        auto viaAxpy = row, viaAdd = row;
        k->axpy(viaAxpy.data(), src.data(), row.size(), 1);
        k->addrow(viaAdd.data(), src.data(), row.size());
        EXPECT_EQ(viaAxpy, viaAdd);
    }
}

TEST(OblasKernels, StrideIsTheSameUnderEverySet) {
    // A matrix made under one set stays valid under another.
    EXPECT_EQ(raptor_oblas::oblas_stride(100), 128u);
    EXPECT_EQ(raptor_oblas::oblas_stride(32), 32u);
    octmat m;
    ASSERT_TRUE(om_resize(&m, 3, 100));
    EXPECT_EQ(m.stride, 128u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m.data) % raptor_oblas::kOctmatAlign, 0u);
}

namespace {

// Large enough to be kept as a spare when released, and for malloc to map
// it apart (so a block used after its release faults at once).
constexpr uint32_t kLargeRows = 256, kLargeCols = 1024;

bool zeroFilled(octmat& m) {
    return std::all_of(m.data, m.data + static_cast<size_t>(m.rows) * m.stride, [](uint8_t b) { return b == 0; });
}

}  // namespace

// Child scenario (run only through the test below): the main thread
// releases a large matrix, which its spares keep; an exit hook (run by
// glibc after the main thread's thread_local objects are gone) makes and
// releases large matrices again.
TEST(OctmatChild, DISABLED_AnExitHookMakesMatricesAfterTheMainThread) {
    {
        octmat m;
        ASSERT_TRUE(om_resize(&m, kLargeRows, kLargeCols));
        m.data[0] = 1;
    }
    std::atexit([] {
        bool sound = true;
        for (uint32_t rows : {kLargeRows, kLargeRows * 2, kLargeRows}) {
            octmat m;
            sound = sound && om_resize(&m, rows, kLargeCols) && zeroFilled(m);
        }
        std::printf("hook: %s\n", sound ? "zero-filled matrices" : "a matrix missing or dirty");
    });
}

TEST(OblasKernels, MatricesMadeFromAnExitHookAreSound) {
    std::string out;
    const int status = vrltest::runChildCase("OctmatChild.DISABLED_AnExitHookMakesMatricesAfterTheMainThread", &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("hook: zero-filled matrices"), std::string::npos) << out;
}

TEST(OblasKernels, ChoiceIsMadeOnceAcrossThreads) {
    std::vector<std::thread> threads;
    std::vector<const Kernels*> seen(16, nullptr);
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&seen, t] { seen[t] = &raptor_oblas::active_kernels(); });
    for (auto& th : threads) th.join();
    for (const Kernels* k : seen) EXPECT_EQ(k, seen[0]);
    // The detected set is the best this processor has.
    if (raptor_oblas::cpu_supports(KernelSet::Avx2)) {
        EXPECT_EQ(seen[0]->set, KernelSet::Avx2);
    }
}

TEST(OblasKernels, NumberedSelectionSwitchesAndRefusesUnknownNumbers) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(oblas_init(-1));
    EXPECT_EQ(raptor_oblas::active_kernels().set, KernelSet::Plain);
    EXPECT_FALSE(oblas_init(5));
    EXPECT_EQ(raptor_oblas::active_kernels().set, KernelSet::Plain) << "an unknown number changes nothing";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "SELECT OBLAS SSE2 ONLY\nSHOULD NOT HAPPEN. We need a x86 CPU support SSE.\n");
}
