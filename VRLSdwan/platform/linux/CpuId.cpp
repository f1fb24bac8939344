/*
 * Runs the CPUID instruction to answer two questions: whether the processor has a given feature,
 * and what its brand text is. The x86 versions first ask for the highest leaf on offer and give up
 * when the one they need lies above it. The AVX answers also depend on the operating system,
 * checked through XCR0. Nothing is cached, and builds for other processors get the two stubs at
 * the end.
 */
#include "VRLSdwan/platform/linux/CpuId.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define VRL_HAVE_CPUID 1
#endif

namespace vrl {
namespace platform {

#ifdef VRL_HAVE_CPUID
namespace {

constexpr unsigned kLeafFeatures = 1;
constexpr unsigned kLeafExtendedFeatures = 7;
constexpr unsigned kLeafBrandFirst = 0x80000002u;
constexpr unsigned kLeafBrandLast = 0x80000004u;
// Three leaves of four 4-byte registers: 3 * 4 * 4 = 48 bytes of text.
constexpr size_t kBrandBytes = 3 * 4 * sizeof(unsigned);

constexpr unsigned kEdxSse2 = 1u << 26;
constexpr unsigned kEcxSse3 = 1u << 0;
constexpr unsigned kEcxSsse3 = 1u << 9;
constexpr unsigned kEcxPopcnt = 1u << 23;
constexpr unsigned kEcxXsave = 1u << 26;
constexpr unsigned kEcxOsxsave = 1u << 27;
constexpr unsigned kEcxAvx = 1u << 28;
constexpr unsigned kEbxAvx2 = 1u << 5;
// XCR0 bits 1 and 2: the OS saves SSE and AVX state on context switches.
constexpr unsigned long long kXcr0SseAvx = 0x6;

// xgetbv raises an illegal-instruction fault unless the system has enabled XSAVE, so call this
// only after the OSXSAVE bit was seen set.
unsigned long long readXcr0() {
    unsigned eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<unsigned long long>(edx) << 32) | eax;
}

bool avxUsable(unsigned maxLeaf, unsigned ecx) {
    const unsigned need = kEcxXsave | kEcxOsxsave | kEcxAvx;
    if (maxLeaf < kLeafExtendedFeatures || (ecx & need) != need) return false;
    // Both bits must be set: 0x7 passes, while 0x3 (x87 and SSE only) leaves 0x2 and fails.
    return (readXcr0() & kXcr0SseAvx) == kXcr0SseAvx;
}

}  // namespace

bool cpuHasFeature(int feature) {
    unsigned maxLeaf = __get_cpuid_max(0, nullptr);
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (maxLeaf < kLeafFeatures || !__get_cpuid(kLeafFeatures, &eax, &ebx, &ecx, &edx)) return false;
    switch (feature) {
        case kCpuSse2: return (edx & kEdxSse2) != 0;
        case kCpuSse3: return (ecx & kEcxSse3) != 0;
        case kCpuSsse3: return (ecx & kEcxSsse3) != 0;
        case kCpuPopcnt: return (ecx & kEcxPopcnt) != 0;
        case kCpuAvx: return avxUsable(maxLeaf, ecx);
        case kCpuAvx2: {
            if (!avxUsable(maxLeaf, ecx)) return false;
            unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
            // Leaf 7 has subleaves, so the count variant is needed to pass subleaf 0 in ECX.
            if (!__get_cpuid_count(kLeafExtendedFeatures, 0, &a7, &b7, &c7, &d7)) return false;
            return (b7 & kEbxAvx2) != 0;
        }
        default: return false;
    }
}

std::string cpuBrandString() {
    if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) < kLeafBrandLast) return std::string();
    // The extra byte stays zero and ends the text even when all 48 bytes are used.
    char text[kBrandBytes + 1] = {};
    for (unsigned leaf = kLeafBrandFirst; leaf <= kLeafBrandLast; ++leaf) {
        unsigned regs[4] = {};
        __get_cpuid(leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
        // Register order is text order: leaf 0x80000003 lands at offset 16, 0x80000004 at 32.
        std::memcpy(text + (leaf - kLeafBrandFirst) * sizeof(regs), regs, sizeof(regs));
    }
    std::string s(text);  // stops at the first NUL
    const char* space = " \t";
    size_t b = s.find_first_not_of(space);
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(space);
    return s.substr(b, e - b + 1);
}

#else

bool cpuHasFeature(int) { return false; }
std::string cpuBrandString() { return std::string(); }

#endif

}  // namespace platform
}  // namespace vrl
