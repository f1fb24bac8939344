// The device information's own logic over scripted facts and counters: the
// low-end rules, forcing, caching and the load arithmetic.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/FakeSystemLoad.h"
#include "tests/support/LogCapture.h"

namespace {

using vrltest::FakeDeviceFacts;
using vrltest::FakeSystemLoad;

// Expected outcome of one machine description. A decision of 0 means not low-end and anything
// above 0 means low-end. In the table 1 comes from the missing GPU or the missing CPU features, 2
// from the Intel model rules, and 3 from the core count once nothing earlier has settled it.
struct LowEndCase {
    const char* name;
    int cores;
    const char* brand;
    // A false gpu makes the test empty the fake's GPU list, while true leaves the fake's default
    // list in place.
    bool avx2, avx, ssse3, gpu;
    int decision;
    const char* logNeedle;  // a line the decision must log
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LowEndCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const LowEndCase& c, std::ostream* os) { *os << c.name; }

// Parsed as serial i7, generation 8, suffix H: the generation is the leading digit of 8750.
// Five-digit numbers give two digits, as 10500 gives 10 in the table.
const char* kI7 = "Intel(R) Core(TM) i7-8750H CPU @ 2.20GHz";
const char* kI3U = "Intel(R) Core(TM) i3-4005U CPU @ 1.70GHz";
// The trailing "v2" is not taken as a suffix: the row using this brand expects an empty suffix in
// the log.
const char* kXeon = "Intel(R) Xeon(R) CPU E5-2697 v2 @ 2.70GHz";

// Rows reach the brand rules with AVX off (or AVX without AVX2 on 5 cores)
// so that the feature shortcuts do not decide first.
const LowEndCase kLowEndCases[] = {
    {"NoGpuIsLowEndWhateverTheCpu", 16, kI7, true, true, true, false, 1, "Force low-end because Gpulist is empty"},
    {"FiveCoresWithAvx2", 5, "AMD EPYC", true, true, true, true, 0, "has AVX2 and core number: 5"},
    {"SixCoresWithAvx", 6, "AMD EPYC", false, true, true, true, 0, "has AVX and core number: 6"},
    {"FourCoresNoSsse3NoAvx", 4, kI7, false, false, false, true, 1, "NO AVX , NO kSSSE3 and core number: 4"},
    {"FiveCoresAvxOnlyGoesToCoreRule", 5, "AMD EPYC", false, true, true, true, 0, "Not low-end device: cpu core number:5"},
    {"I7Gen8", 4, kI7, false, false, true, true, 0, "Not low-end device: Intel CPU Serial:i7 gen:8, suffix:H"},
    {"I3Gen4U", 4, kI3U, false, true, true, true, 2, "Low-end device: Intel CPU Serial:i3 gen:4, suffix:U"},
    {"XeonE5Gen2", 12, kXeon, false, false, true, true, 2, "Low-end device: Intel CPU Serial:E5 gen:2, suffix:"},
    {"NotIntelFourCores", 4, "AMD Ryzen 3 3200G", false, false, true, true, 3, "Low-end device: cpu core number:4"},
    {"IntelWithoutModelFiveCores", 5, "Intel(R) Pentium(R) CPU", false, false, true, true, 0, "cpu core number:5"},
    {"IntelWithoutModelFourCores", 4, "Intel(R) Pentium(R) CPU", false, false, true, true, 3, "cpu core number:4"},
    // series 3 with "Core"
    {"S3CoreMobileOld", 4, "Intel(R) Core(TM) M3-6100Y", false, false, true, true, 2, "Serial:M3 gen:6"},
    {"S3CoreMobileNewIsOpen", 4, "Intel(R) Core(TM) M3-8100Y", false, false, true, true, 3, "Cannot decide"},
    {"S3CoreMobileManyCores", 5, "Intel(R) Core(TM) M3-8100Y", false, false, true, true, 0, "Serial:M3 gen:8"},
    {"S3CoreDesktopNew", 4, "Intel(R) Core(TM) i3-8100", false, false, true, true, 0, "Serial:i3 gen:8"},
    // series 3 without "Core"
    {"S3PlainGen10", 4, "Intel(R) Celeron(R) N3-10500", false, false, true, true, 0, "Serial:N3 gen:10"},
    {"S3PlainOldIsOpen", 4, "Intel(R) Celeron(R) N3-6500", false, false, true, true, 3, "Cannot decide"},
    {"S3PlainManyCores", 5, "Intel(R) Celeron(R) N3-8500", false, false, true, true, 0, "Serial:N3 gen:8"},
    {"S3PlainMobileIsOpen", 4, "Intel(R) Celeron(R) M3-8500", false, false, true, true, 3, "Cannot decide"},
    // series 5
    {"S5CoreOld", 4, "Intel(R) Core(TM) i5-3210M", false, false, true, true, 2, "Serial:i5 gen:3, suffix:M"},
    {"S5CoreMobileNewIsOpen", 4, "Intel(R) Core(TM) M5-8100Y", false, false, true, true, 3, "Cannot decide"},
    {"S5XeonNew", 4, "Intel(R) Xeon(R) E5-6500", false, false, true, true, 0, "Serial:E5 gen:6"},
    {"S5PlainNew", 4, "Intel(R) Pentium(R) N5-7500", false, false, true, true, 0, "Serial:N5 gen:7"},
    {"S5PlainOldIsOpen", 4, "Intel(R) Pentium(R) N5-5500", false, false, true, true, 3, "Cannot decide"},
    // series 7
    {"S7CoreGen2", 4, "Intel(R) Core(TM) i7-2600", false, false, true, true, 2, "Serial:i7 gen:2"},
    {"S7XeonGen4", 4, "Intel(R) Xeon(R) E7-4850", false, false, true, true, 2, "Serial:E7 gen:4"},
    {"S7XeonGen8", 4, "Intel(R) Xeon(R) E7-8890", false, false, true, true, 0, "Serial:E7 gen:8"},
    {"S7PlainMobileOld", 4, "Intel(R) Atom(TM) M7-5500", false, false, true, true, 2, "Serial:M7 gen:5"},
    {"S7PlainMobileNewIsOpen", 4, "Intel(R) Atom(TM) M7-7500", false, false, true, true, 3, "Cannot decide"},
    {"S7PlainMobileManyCores", 5, "Intel(R) Atom(TM) M7-5500", false, false, true, true, 0, "Serial:M7 gen:5"},
    {"S7PlainNew", 4, "Intel(R) Atom(TM) x7-7500", false, false, true, true, 0, "Serial:x7 gen:7"},
    // series 9 and the other digits
    {"S9AlwaysNotLowEnd", 4, "Intel(R) Core(TM) i9-9900K", false, false, true, true, 0, "Serial:i9 gen:9, suffix:K"},
    {"OtherDigitCoreNew", 4, "Intel(R) Core(TM) x1-10100", false, false, true, true, 0, "Serial:x1 gen:10"},
    {"OtherDigitCoreOldIsOpen", 4, "Intel(R) Core(TM) x1-5100", false, false, true, true, 3, "Cannot decide"},
    {"OtherDigitPlainIsOpen", 5, "Intel(R) Atom(TM) x1-9100", false, false, true, true, 0, "Cannot decide"},
};

class LowEndRules : public ::testing::TestWithParam<LowEndCase> {};

// The number and the log line are checked besides the yes or no answer, because several rules lead
// to the same answer and a row could otherwise pass through the wrong one.
TEST_P(LowEndRules, DecidesAndLogsTheReason) {
    const LowEndCase& c = GetParam();
    auto facts = std::make_shared<FakeDeviceFacts>();
    facts->cores = c.cores;
    facts->brand = c.brand;
    facts->avx2 = c.avx2;
    facts->avx = c.avx;
    facts->ssse3 = c.ssse3;
    if (!c.gpu) facts->gpus.clear();
    VRLDeviceInfo info(facts, std::make_shared<FakeSystemLoad>());
    // The capture has to exist before the first question. The decision is worked out and logged
    // then, and later calls answer from the cache.
    vrltest::LogCapture logs;

    EXPECT_EQ(info.isLowEndDevice(), c.decision > 0);
    EXPECT_EQ(info.lowEndDecisionForTesting(), c.decision);
    EXPECT_TRUE(logs.contains(c.logNeedle)) << "missing log: " << c.logNeedle;
}

// The row name becomes the last part of the test name, as in
// Table/LowEndRules.DecidesAndLogsTheReason/I7Gen8. GoogleTest accepts only letters, digits and
// underscores there, and each name must be unique within the table.
INSTANTIATE_TEST_SUITE_P(Table, LowEndRules, ::testing::ValuesIn(kLowEndCases),
                         [](const ::testing::TestParamInfo<LowEndCase>& p) { return std::string(p.param.name); });

TEST(VRLDeviceInfo, LowEndDecisionIsCachedAndForcingWinsWhileSet) {
    auto facts = FakeDeviceFacts::notLowEnd();
    VRLDeviceInfo info(facts, std::make_shared<FakeSystemLoad>());
    EXPECT_FALSE(info.isLowEndDevice());
    // The count is compared with this snapshot rather than a fixed number, so the test does not
    // depend on how often the first decision reads the GPU list.
    const int gpuReads = facts->gpuReads;
    facts->gpus.clear();  // a later change of the machine is not seen again
    EXPECT_FALSE(info.isLowEndDevice());
    EXPECT_EQ(facts->gpuReads, gpuReads);

    vrltest::LogCapture logs;
    info.setForceLowEnd(true);
    EXPECT_TRUE(logs.contains("set force low-end device to 1"));
    EXPECT_TRUE(info.isLowEndDevice());
    // Forcing sits beside the cached decision and does not overwrite it. The stored 0 survives,
    // which is why switching the force off below brings back the old answer without a new
    // evaluation.
    EXPECT_EQ(info.lowEndDecisionForTesting(), 0);
    info.setForceLowEnd(false);
    EXPECT_FALSE(info.isLowEndDevice());
}

// The questions before the swap matter: they fill the caches for the core count and the decision,
// so stale values would show up afterwards.
TEST(VRLDeviceInfo, NewFactsSourceForgetsWhatWasDerived) {
    VRLDeviceInfo info(FakeDeviceFacts::notLowEnd(), std::make_shared<FakeSystemLoad>());
    EXPECT_FALSE(info.isLowEndDevice());
    EXPECT_EQ(info.cpu_core_number(), 8);
    auto weak = std::make_shared<FakeDeviceFacts>();
    weak->cores = 2;
    weak->brand = kI3U;
    // With both AVX flags off the feature shortcuts do not settle the matter, so the expected 2
    // must come from the brand rule for a fourth generation i3.
    weak->avx2 = weak->avx = false;
    info.setFactsSourceForTesting(weak);
    EXPECT_EQ(info.cpu_core_number(), 2);
    EXPECT_EQ(info.get_cpu_info(), kI3U);
    EXPECT_TRUE(info.isLowEndDevice());
    EXPECT_EQ(info.lowEndDecisionForTesting(), 2);
    EXPECT_TRUE(info.isLowVoltageDevice());
}

// Each block ends the life of its scoped facts before the next one installs its own, so the two
// machines never overlap on the shared instance.
TEST(VRLDeviceInfo, SharedInstanceTakesScopedFacts) {
    {
        vrltest::ScopedDeviceFacts machine(FakeDeviceFacts::notLowEnd());
        EXPECT_FALSE(VRLDeviceInfo::sharedInst().isLowEndDevice());
        VRLDeviceInfo::sharedInst().setForceLowEnd(true);
        EXPECT_TRUE(VRLDeviceInfo::sharedInst().isLowEndDevice());
    }
    {
        vrltest::ScopedDeviceFacts machine(FakeDeviceFacts::lowEnd());
        EXPECT_TRUE(VRLDeviceInfo::sharedInst().isLowEndDevice());
        // The number is checked as well because a force also makes isLowEndDevice() true. Forcing
        // does not change the number, so 1 has to come from the facts of this block.
        EXPECT_EQ(VRLDeviceInfo::sharedInst().lowEndDecisionForTesting(), 1);
    }
}

TEST(VRLDeviceInfo, LowVoltageOnlyForIntelUSuffix) {
    // Three things are needed together: an Intel brand, a model number that can be parsed, and a U
    // suffix in either case. Each false row lacks at least one of them, and the empty brand must
    // simply give false.
    const std::pair<const char*, bool> cases[] = {
        {kI3U, true},
        {"Intel(R) Core(TM) i5-8250u", true},
        {kI7, false},
        {"AMD Ryzen 5 5500U", false},  // not Intel
        {"Intel(R) Core(TM) i5 U", false},  // no model number
        {"", false},
    };
    for (const auto& c : cases) {
        auto facts = std::make_shared<FakeDeviceFacts>();
        facts->brand = c.first;
        VRLDeviceInfo info(facts, std::make_shared<FakeSystemLoad>());
        EXPECT_EQ(info.isLowVoltageDevice(), c.second) << c.first;
        // Every row now gets a brand that would answer true. The false rows prove the caching,
        // since a second evaluation would flip them.
        facts->brand = kI3U;  // decided on the first call only
        EXPECT_EQ(info.isLowVoltageDevice(), c.second) << c.first;
    }
}

// Counts the samplers the cached readers call through the vtable.
class CountingDeviceInfo : public VRLDeviceInfo {
public:
    CountingDeviceInfo() : VRLDeviceInfo(FakeDeviceFacts::notLowEnd(), std::make_shared<FakeSystemLoad>()) {}
    // The returned value is the running number of the sample, so a cached reader that gives 2.0 is
    // showing the second sample. The fake load behind the base class plays no part in these two
    // overrides.
    float cpu_usage() override { return static_cast<float>(++processSamples); }
    float total_cpu_usage() override { return static_cast<float>(++machineSamples); }
    int processSamples = 0;
    int machineSamples = 0;
};

TEST(VRLDeviceInfo, CachedLoadsSampleAtMostEveryPeriod) {
    // Time moves only through the explicit advances below, which lets the test hit the limit to
    // the millisecond.
    vrl::ScopedManualClock manual;
    CountingDeviceInfo info;

    EXPECT_EQ(info.cached_cpu_usage(), 1.0f);
    vrl::KitClock::advanceMsForTesting(300);
    EXPECT_EQ(info.cached_cpu_usage(), 1.0f);
    vrl::KitClock::advanceMsForTesting(200);  // 500 ms: still the same sample
    EXPECT_EQ(info.cached_cpu_usage(), 1.0f);
    // 300 + 200 + 1 = 501 ms since the first sample. The limit is exclusive: 500 ms still reuses
    // the sample and 501 ms takes a new one.
    vrl::KitClock::advanceMsForTesting(1);
    EXPECT_EQ(info.cached_cpu_usage(), 2.0f);
    vrl::KitClock::advanceMsForTesting(600);
    EXPECT_EQ(info.cached_cpu_usage(), 3.0f);
    EXPECT_EQ(info.processSamples, 3);

    // The machine load has its own cache and time stamp, so this first read samples at once
    // although the process load was read before. Its period is longer: 600 ms keeps the sample and
    // 600 + 401 = 1001 ms renews it.
    EXPECT_EQ(info.cached_total_cpu_usage(), 1.0f);
    vrl::KitClock::advanceMsForTesting(600);
    EXPECT_EQ(info.cached_total_cpu_usage(), 1.0f);
    vrl::KitClock::advanceMsForTesting(401);
    EXPECT_EQ(info.cached_total_cpu_usage(), 2.0f);
    EXPECT_EQ(info.machineSamples, 2);
}

TEST(VRLDeviceInfo, ImposedMachineLoadIsReadFirstAndOnlyAboveZero) {
    vrl::ScopedManualClock manual;
    CountingDeviceInfo info;
    EXPECT_EQ(info.machine_cpu_usage_override(), -1.0f);  // none at start
    // The clock stands still, so the first row takes the only sample and the others reuse it,
    // leaving the count at 1. An imposed 0 falls through to the sampled 1.0, 35.5 is returned as
    // it is, and -1 goes back to the cached sample.
    const struct {
        float imposed;
        float expected;
        int samplesAfter;
    } cases[] = {{-1, 1.0f, 1}, {0, 1.0f, 1}, {35.5f, 35.5f, 1}, {-1, 1.0f, 1}};
    for (const auto& c : cases) {
        info.setMachineCpuUsageOverride(c.imposed);
        // The getter returns the stored value unchanged, even a 0 that has no effect on the load.
        EXPECT_EQ(info.machine_cpu_usage_override(), c.imposed);
        EXPECT_EQ(info.machine_cpu_usage(), c.expected) << c.imposed;
        EXPECT_EQ(info.machineSamples, c.samplesAfter) << c.imposed;
    }
}

TEST(VRLDeviceInfo, MachineLoadFromTicksKeepsThePreviousFigureWithoutTicks) {
    auto load = std::make_shared<FakeSystemLoad>();
    VRLDeviceInfo info(FakeDeviceFacts::notLowEnd(), load);
    // The arguments act as total and idle ticks: (1000 - 600) / 1000 gives 40 %.
    load->setMachineTicks(1000, 600);  // first call: since boot
    EXPECT_FLOAT_EQ(info.total_cpu_usage(), 40.0f);
    EXPECT_FLOAT_EQ(info.total_cpu_usage(), 40.0f);  // no tick elapsed: not 100
    // Later calls use the difference from the previous reading: 100 ticks passed and 50 of them
    // were idle, so 50 %. The next step adds 100 ticks, all idle, giving 0 %.
    load->setMachineTicks(1100, 650);
    EXPECT_FLOAT_EQ(info.total_cpu_usage(), 50.0f);
    load->setMachineTicks(1200, 750);
    EXPECT_FLOAT_EQ(info.total_cpu_usage(), 0.0f);
    // A failed reading gives -1, which cannot be mistaken for an idle machine at 0.
    load->setFail(true);
    EXPECT_EQ(info.total_cpu_usage(), -1.0f);
}

TEST(VRLDeviceInfo, ProcessLoadIsShareOfAllCores) {
    auto facts = std::make_shared<FakeDeviceFacts>();
    facts->cores = 4;
    auto load = std::make_shared<FakeSystemLoad>();
    VRLDeviceInfo info(facts, load);
    // CPU seconds are divided by elapsed seconds and by cores: 2 / 10 / 4 = 5 %. The next reading
    // uses differences: 2 CPU seconds in 1 second on 4 cores is 50 %.
    load->setProcessCpu(2.0, 0.0, 10.0);  // first call: the life of the process
    EXPECT_FLOAT_EQ(info.cpu_usage(), 5.0f);
    load->setProcessCpu(4.0, 0.0, 11.0);  // two cores busy for a second
    EXPECT_FLOAT_EQ(info.cpu_usage(), 50.0f);
    // With no elapsed time there is nothing to divide by, so the previous figure is returned.
    EXPECT_FLOAT_EQ(info.cpu_usage(), 50.0f);  // no time elapsed
    vrltest::LogCapture logs;
    load->setFail(true);
    EXPECT_EQ(info.cpu_usage(), -1.0f);
    EXPECT_TRUE(logs.contains("Cannot get task info, return:"));
}

TEST(VRLDeviceInfo, ProcessLoadWithUnknownCoreCountCountsOneCore) {
    auto facts = std::make_shared<FakeDeviceFacts>();
    // A core count of 0 is treated as 1 in the division: 0.5 / 1.0 / 1 = 50 %.
    facts->cores = 0;
    auto load = std::make_shared<FakeSystemLoad>();
    VRLDeviceInfo info(facts, load);
    load->setProcessCpu(0.5, 0.0, 1.0);
    EXPECT_FLOAT_EQ(info.cpu_usage(), 50.0f);
}

TEST(VRLDeviceInfo, MemoryFiguresAndPeak) {
    auto load = std::make_shared<FakeSystemLoad>();
    VRLDeviceInfo info(FakeDeviceFacts::notLowEnd(), load);
    load->setProcessMemory(1000, 5000);
    EXPECT_EQ(info.mem_usage(), 1000.0f);
    load->setProcessMemory(500, 5000);
    EXPECT_EQ(info.mem_usage(), 500.0f);
    // The peak is the highest usage seen so far, so the earlier 1000 survives the drop to 500.
    EXPECT_EQ(info.mem_peak_usage(), 1000u);

    load->setMachineMemory(300, 900);
    // The start values differ from the scripted ones, so a call that wrote nothing would be
    // noticed.
    uint64_t freeBytes = 1, total = 2;
    info.get_memory_info(freeBytes, total);
    EXPECT_EQ(freeBytes, 300u);
    EXPECT_EQ(total, 900u);

    vrltest::LogCapture logs;
    load->setFail(true);
    // A failed memory reading gives 0, unlike the CPU loads, which give -1.
    EXPECT_EQ(info.mem_usage(), 0.0f);
    EXPECT_TRUE(logs.contains("Error with task_info():"));
    info.get_memory_info(freeBytes, total);  // failure leaves the outputs alone
    EXPECT_EQ(freeBytes, 300u);
    EXPECT_EQ(total, 900u);
}

TEST(VRLDeviceInfo, GpuListIsCachedOnceFound) {
    auto facts = std::make_shared<FakeDeviceFacts>();
    facts->gpus.clear();
    VRLDeviceInfo info(facts, std::make_shared<FakeSystemLoad>());
    std::vector<std::string> list;
    info.get_gpu_info(list);
    EXPECT_TRUE(list.empty());
    // An empty result is not cached, so GPUs that turn up later are still found. Once the list has
    // entries it is kept, and the change to "GPU C" below goes unseen.
    facts->gpus = {"GPU A", "GPU B"};
    info.get_gpu_info(list);
    EXPECT_EQ(list, (std::vector<std::string>{"GPU A", "GPU B"}));
    facts->gpus = {"GPU C"};
    list.clear();
    info.get_gpu_info(list);
    EXPECT_EQ(list, (std::vector<std::string>{"GPU A", "GPU B"}));
}

TEST(VRLDeviceInfo, PublicIpQueryIsOffByDefault) {
    VRLDeviceInfo info(FakeDeviceFacts::notLowEnd(), std::make_shared<FakeSystemLoad>());
    EXPECT_EQ(info.get_ip_info(), "");

    int calls = 0;
    std::string answer;
    // The lambda captures by reference, so each row can change the answer without installing the
    // query again.
    info.setPublicIpQuery("", [&](const std::string&) {
        ++calls;
        return answer;
    });
    EXPECT_EQ(info.get_ip_info(), "");  // no address configured: nothing asked
    EXPECT_EQ(calls, 0);

    std::string askedUrl;
    info.setPublicIpQuery("http://127.0.0.1:1/ip", [&](const std::string& url) {
        ++calls;
        askedUrl = url;
        return answer;
    });
    const std::pair<std::string, std::string> cases[] = {
        {"198.51.100.7\n", "198.51.100.7"},
        {"198.51.100.7", "198.51.100.7"},
        {"a\nb\nc", "a\nb"},  // text before the last line break
        {std::string(2000, '1'), std::string(1023, '1')},
    };
    // Each call asks again and nothing is cached, otherwise the second row would already get the
    // first answer. An answer without a line break is kept whole, up to 1023 characters.
    for (const auto& c : cases) {
        answer = c.first;
        EXPECT_EQ(info.get_ip_info(), c.second);
    }
    EXPECT_EQ(askedUrl, "http://127.0.0.1:1/ip");
    // An exception from the query does not reach the caller and becomes an empty string.
    info.setPublicIpQuery("http://127.0.0.1:1/ip", [](const std::string&) -> std::string {
        throw std::runtime_error("refused");
    });
    EXPECT_EQ(info.get_ip_info(), "");
}

TEST(VRLDeviceInfo, SettingsAndFixedAnswers) {
    VRLDeviceInfo info(FakeDeviceFacts::notLowEnd(), std::make_shared<FakeSystemLoad>());
    EXPECT_EQ(info.platform(), "Linux");
    EXPECT_EQ(info.get_app_version(), "");
    // The version is compared literally, so this line has to change together with the reported SDK
    // version.
    EXPECT_EQ(info.get_sdk_version(), "1.16.744");
    info.setPlatformName("Linux-embedded");
    info.setAppVersion("3.2.1");
    EXPECT_EQ(info.platform(), "Linux-embedded");
    EXPECT_EQ(info.get_app_version(), "3.2.1");
    EXPECT_EQ(info.get_os_bit(), 64);
    EXPECT_EQ(info.get_screen_scale_rate(), 1.0f);
    EXPECT_EQ(info.virtual_mem_info(true), "");
    EXPECT_EQ(info.cached_gpu_usage(), 0.0f);
    EXPECT_EQ(info.cached_total_gpu_usage(), 0.0f);
    EXPECT_TRUE(info.is_gpu("anything"));

    // -1 means that no camera format is forced.
    EXPECT_EQ(static_cast<int>(info.forceCameraPixFormat()), -1);
    vrltest::LogCapture logs;
    info.setForceCameraPixFormat(OX_PIX_FMT_NV12);
    EXPECT_EQ(static_cast<int>(info.forceCameraPixFormat()), 23);
    EXPECT_TRUE(logs.contains("fmt 23"));
}

}  // namespace
