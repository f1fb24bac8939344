// The process-wide choice of kernel set.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "VRLExternal/Raptor/oblas.h"

namespace raptor_oblas {
namespace {

// Null until a set is detected or forced. Nothing sets it back to null, and it points only at the
// static tables, so a loaded pointer stays valid.
std::atomic<const Kernels*> gActive{nullptr};
std::once_flag gDetectOnce;

// Tries the widest set first and falls back to plain, which needs no processor check.
void detect() {
    const Kernels* best = &plain_kernels();
    if (cpu_supports(KernelSet::Avx2))
        best = &avx2_kernels();
    else if (cpu_supports(KernelSet::Ssse3))
        best = &ssse3_kernels();
    const Kernels* expected = nullptr;
    // A forced set that got there first stays.
    gActive.compare_exchange_strong(expected, best, std::memory_order_acq_rel);
}

}  // namespace

bool cpu_supports(KernelSet set) {
    switch (set) {
        case KernelSet::Plain:
            return true;
        case KernelSet::Ssse3:
            return __builtin_cpu_supports("ssse3");
        case KernelSet::Avx2:
            // libgcc's check includes the operating system's saving of the
            // wide registers (XCR0).
            return __builtin_cpu_supports("avx2");
    }
    // Reached only for a value outside the enumerators, such as a cast integer; it counts as not
    // supported.
    return false;
}

const Kernels* kernels_for(KernelSet set) {
    // The check comes before any table is handed out, so force_kernels inherits the refusal
    // through the null.
    if (!cpu_supports(set)) return nullptr;
    switch (set) {
        case KernelSet::Plain:
            return &plain_kernels();
        case KernelSet::Ssse3:
            return &ssse3_kernels();
        case KernelSet::Avx2:
            return &avx2_kernels();
    }
    return nullptr;
}

// After the first choice a call costs one atomic load. Threads arriving during detection wait in
// call_once, so the second load finds a table.
const Kernels& active_kernels() {
    const Kernels* k = gActive.load(std::memory_order_acquire);
    if (k) return *k;
    std::call_once(gDetectOnce, detect);
    // Loads again because a concurrent force_kernels may have won over the detected set.
    return *gActive.load(std::memory_order_acquire);
}

bool force_kernels(KernelSet set) {
    const Kernels* k = kernels_for(set);
    if (!k) return false;
    // Replaces an earlier choice, detected or forced. Code that already holds a table reference,
    // like ogemm during a product, finishes with the old set.
    gActive.store(k, std::memory_order_release);
    return true;
}

}  // namespace raptor_oblas

bool oblas_init(int mode) {
    using raptor_oblas::KernelSet;
    // The text is printed before the attempt, so it also appears when the call then returns false.
    switch (mode) {
        case -1:
            std::printf("SELECT OBLAS SSE2 ONLY\n");
            return raptor_oblas::force_kernels(KernelSet::Plain);
        case 0:
            std::printf("SELECT OBLAS SSE3\n");
            return raptor_oblas::force_kernels(KernelSet::Ssse3);
        case 1:
            std::printf("SELECT OBLAS AVX\n");
            return raptor_oblas::force_kernels(KernelSet::Avx2);
        default:
            std::printf("SHOULD NOT HAPPEN. We need a x86 CPU support SSE.\n");
            return false;
    }
}
