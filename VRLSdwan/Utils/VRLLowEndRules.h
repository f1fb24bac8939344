#pragma once
// The rules that judge whether a machine is too weak for the full media
// settings, as a pure function of its processor and graphics facts.

#include <string>

namespace vrl {

struct LowEndInputs {
    int cores = 0;
    std::string brand;
    bool avx2 = false;
    bool avx = false;
    bool ssse3 = false;
    bool gpuListEmpty = true;
};

enum LowEndDecision : int {
    kLowEndUndecided = -1,
    kNotLowEnd = 0,
    kLowEndByFeatures = 1,  // no graphics adapter, or missing instruction sets
    kLowEndByBrand = 2,     // the Intel model rules
    kLowEndByCores = 3,     // four cores or fewer
};

// The decision code (0 to 3) for `in`; logs the reason as the rules reach it.
int decideLowEnd(const LowEndInputs& in);

// True for an Intel model whose suffix is "U" (a low-voltage part).
bool isLowVoltageBrand(const std::string& brand);

}  // namespace vrl
