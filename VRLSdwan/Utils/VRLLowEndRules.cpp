// GCC 12 reports a false "may be used uninitialized" inside <regex> when it
// inlines at -O1 with the sanitizers; this file has no other use for it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "VRLSdwan/Utils/VRLLowEndRules.h"

#include <optional>
#include <regex>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace vrl {
namespace {

// A brand shorter than the word "Intel" cannot contain it.
constexpr size_t kMinBrandLength = 5;
// Model numbers such as "i7-8750H" or "E5-2697": letter, series digit, "-",
// generation (one or two digits, three more must follow), suffix letters.
const char* const kModelPattern = "(\\w)(\\d)-(\\d{1,2})(\\d{3})([a-zA-Z]*)";

// kLow and kNotLow settle the matter; kOpen makes decideLowEnd() fall back to the core count.
enum class Verdict { kLow, kNotLow, kOpen };

// The parts of a model number the rules use. Group 4, the last three digits, is matched but not
// kept: "i7-8750H" gives i, 7, 8 and H, and "i7-10510U" gives i, 7, 10 and U.
struct IntelModel {
    std::string letter;  // group 1
    int series = 0;      // group 2
    int generation = 0;  // group 3
    std::string suffix;  // group 5
};

// Gives nothing for a brand without "Intel" or without a model number of the expected shape; the
// caller then judges by cores alone. The first match in the text is used.
std::optional<IntelModel> parseIntelModel(const std::string& brand) {
    if (brand.size() < kMinBrandLength || brand.find("Intel") == std::string::npos) return std::nullopt;
    static const std::regex pattern(kModelPattern, std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_search(brand, match, pattern)) return std::nullopt;
    IntelModel m;
    m.letter = match[1].str();
    // The pattern leaves only one or two digits in these groups, so stoi can neither throw nor
    // overflow.
    m.series = std::stoi(match[2].str());
    m.generation = std::stoi(match[3].str());
    m.suffix = match[5].str();
    return m;
}

// Mobile parts ("M" before the series digit) of series 3 and 5 with "Core".
Verdict coreMobileRule(int cores, int gen) {
    // The core count is tested before the age: at generation 5, six cores are not low but four
    // are. Four cores of generation 7 stay open.
    if (cores > 4) return Verdict::kNotLow;
    if (gen < 7) return Verdict::kLow;
    return Verdict::kOpen;
}

// Chooses by series first, then by the family word in the brand, each with its own generation
// limit. "Core" is tested before "Xeon", so a brand with both words follows the Core rule.
Verdict brandVerdict(const IntelModel& m, int cores, bool hasCore, bool hasXeon) {
    const int g = m.generation;
    const bool isM = m.letter == "M";
    switch (m.series) {
        case 3:
            if (hasCore) {
                if (g < 5) return Verdict::kLow;
                return isM ? coreMobileRule(cores, g) : Verdict::kNotLow;
            }
            // The core count matters only for "M" parts here. With four cores they are open from
            // generation 7 to 9 and not low from 10, while other letters are not low from 7 on.
            if (cores >= 4 && g > 9) return Verdict::kNotLow;
            if (g < 7) return Verdict::kOpen;
            if (cores > 4) return Verdict::kNotLow;
            return isM ? Verdict::kOpen : Verdict::kNotLow;
        case 5:
            if (hasCore) {
                if (g < 4) return Verdict::kLow;
                return isM ? coreMobileRule(cores, g) : Verdict::kNotLow;
            }
            // "E5-2697" parses as generation 2 and is low here, but a machine with AVX and six or
            // more cores never gets this far, as decideLowEnd() has already returned.
            if (hasXeon) return g < 6 ? Verdict::kLow : Verdict::kNotLow;
            return g > 6 ? Verdict::kNotLow : Verdict::kOpen;
        case 7:
            if (hasCore) return g < 3 ? Verdict::kLow : Verdict::kNotLow;
            if (hasXeon) return g < 5 ? Verdict::kLow : Verdict::kNotLow;
            if (isM) {
                if (cores > 4) return Verdict::kNotLow;
                return g < 6 ? Verdict::kLow : Verdict::kOpen;
            }
            return g > 6 ? Verdict::kNotLow : Verdict::kOpen;
        case 9:
            return Verdict::kNotLow;
        default:
            if (hasCore && g > 6) return Verdict::kNotLow;
            return Verdict::kOpen;
    }
}

// The last resort when the brand settles nothing. A count of 0, the default in LowEndInputs, also
// ends as low-end.
int byCoreCount(int cores) {
    const bool low = cores <= 4;
    VRL_LOGI("%s device: cpu core number:%d", low ? "Low-end" : "Not low-end", cores);
    return low ? kLowEndByCores : kNotLowEnd;
}

}  // namespace

// The first rule that fits decides, so the order matters: an empty adapter list outranks any
// processor, then come instruction sets with cores, then the Intel model, then cores alone. An
// "Intel Core i7-8750H" with four cores, AVX2 and an adapter passes all the feature rules and is
// found not low-end by its generation 8.
int decideLowEnd(const LowEndInputs& in) {
    const int c = in.cores;
    if (in.gpuListEmpty) {
        VRL_LOGW("Force low-end because Gpulist is empty. CPU:%s, hasAvx2:%d, hasAvx:%d", in.brand.c_str(),
                 in.avx2 ? 1 : 0, in.avx ? 1 : 0);
        return kLowEndByFeatures;
    }
    if (c >= 5 && in.avx2) {
        VRL_LOGI("Not low-end device: has AVX2 and core number: %d", c);
        return kNotLowEnd;
    }
    if (c >= 6 && in.avx) {
        VRL_LOGI("Not low-end device: has AVX and core number: %d", c);
        return kNotLowEnd;
    }
    // Both instruction sets must be missing and the cores few; a four-core machine with AVX goes
    // on to the model rules.
    if (!in.ssse3 && c <= 4 && !in.avx) {
        VRL_LOGI("Low-end device: NO AVX , NO kSSSE3 and core number: %d", c);
        return kLowEndByFeatures;
    }
    const auto model = parseIntelModel(in.brand);
    if (!model) return byCoreCount(c);
    const IntelModel& m = *model;
    const bool hasCore = in.brand.find("Core") != std::string::npos;
    const bool hasXeon = in.brand.find("Xeon") != std::string::npos;
    const Verdict v = brandVerdict(m, c, hasCore, hasXeon);
    if (v == Verdict::kOpen) {
        VRL_LOGI("CPU: %s,Serial:%s%d gen:%d, suffix:%s. Cannot decide it's a low-end device. AVX2:%d,AVX:%d,SSSE3:%d",
                 in.brand.c_str(), m.letter.c_str(), m.series, m.generation, m.suffix.c_str(), in.avx2 ? 1 : 0,
                 in.avx ? 1 : 0, in.ssse3 ? 1 : 0);
        return byCoreCount(c);
    }
    const bool low = v == Verdict::kLow;
    VRL_LOGI("%s device: Intel CPU Serial:%s%d gen:%d, suffix:%s", low ? "Low-end" : "Not low-end", m.letter.c_str(),
             m.series, m.generation, m.suffix.c_str());
    return low ? kLowEndByBrand : kNotLowEnd;
}

// The suffix must be exactly one letter: "i7-10510U" is true and "i7-8750H" false. Other makers'
// brands give no model and so false.
bool isLowVoltageBrand(const std::string& brand) {
    const auto m = parseIntelModel(brand);
    return m && (m->suffix == "U" || m->suffix == "u");
}

}  // namespace vrl
