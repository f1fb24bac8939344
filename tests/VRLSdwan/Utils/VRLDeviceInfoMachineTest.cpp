// The device information of the running machine against outside tools and
// files: nproc, hostname, free, /proc/cpuinfo, /etc/machine-id, os-release
// read by Python, ip, top, and a virtual X server.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/CorbalithNetworkInfo.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace {

std::string trim(std::string s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The tool's standard output, trimmed; skips the test when it cannot run.
#define RUN_OR_SKIP(out, ...)                                                       \
    do {                                                                            \
        std::vector<std::string> argv_{__VA_ARGS__};                                \
        if (vrltest::runCommand(argv_, &out) != 0) GTEST_SKIP() << argv_[0] << " is not available"; \
        out = trim(out);                                                            \
    } while (0)

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string x;
    while (in >> x) w.push_back(x);
    return w;
}

TEST(DeviceFactsOfThisMachine, CoresHostAndMachineId) {
    VRLDeviceInfo info;
    std::string nproc, host;
    RUN_OR_SKIP(nproc, "nproc");
    RUN_OR_SKIP(host, "hostname");
    EXPECT_EQ(info.cpu_core_number(), std::stoi(nproc));
    EXPECT_EQ(info.deviceName(), host);

    std::string id = trim(vrltest::readFile("/etc/machine-id"));
    if (id.empty()) GTEST_SKIP() << "/etc/machine-id is empty or missing here";
    EXPECT_EQ(info.get_device_id(), id);
}

TEST(DeviceFactsOfThisMachine, MemoryAgreesWithFree) {
    // Free memory moves between the two readings, by hundreds of MiB on a
    // machine that is building; a reader that looks at the wrong figure or
    // unit never agrees, so a few samples are taken and one must agree.
    constexpr double kSlackBytes = 256.0 * 1024 * 1024;
    constexpr int kSamples = 5;
    std::vector<std::string> seen;
    for (int sample = 0; sample < kSamples; ++sample) {
        VRLDeviceInfo info;
        uint64_t freeBytes = 0, total = 0;
        info.get_memory_info(freeBytes, total);
        std::string out;
        RUN_OR_SKIP(out, "free", "-b");
        std::istringstream in(out);
        std::string line;
        bool found = false;
        while (std::getline(in, line)) {
            auto w = words(line);
            if (w.size() < 4 || w[0] != "Mem:") continue;
            found = true;
            EXPECT_EQ(total, std::stoull(w[1]));
            if (std::fabs(static_cast<double>(freeBytes) - std::stod(w[3])) <= kSlackBytes) return;
            seen.push_back(std::to_string(freeBytes) + " against " + w[3]);
        }
        ASSERT_TRUE(found) << "no Mem: line in\n" << out;
    }
    ADD_FAILURE() << "free memory never agreed within 256 MiB: " << ::testing::PrintToString(seen);
}

TEST(DeviceFactsOfThisMachine, ProcessMemoryAgreesWithProcStatus) {
    VRLDeviceInfo info;
    std::vector<char> ballast(64 << 20, 1);  // 64 MiB touched: the peak must see it
    const float rss = info.mem_usage();
    std::istringstream status(vrltest::readFile("/proc/self/status"));
    std::string line;
    double vmRss = 0;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) vmRss = std::stod(words(line)[1]) * 1024;
    EXPECT_NEAR(rss, vmRss, 4.0 * 1024 * 1024);
    EXPECT_GE(info.mem_peak_usage(), ballast.size());
}

TEST(DeviceFactsOfThisMachine, CpuBrandAndFeaturesAgreeWithCpuinfo) {
    std::istringstream cpuinfo(vrltest::readFile("/proc/cpuinfo"));
    std::string line, model;
    std::set<std::string> flags;
    while (std::getline(cpuinfo, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trim(line.substr(0, colon));
        if (key == "model name" && model.empty()) model = trim(line.substr(colon + 1));
        if (key == "flags" && flags.empty())
            for (auto& f : words(line.substr(colon + 1))) flags.insert(f);
    }
    if (flags.empty()) GTEST_SKIP() << "/proc/cpuinfo lists no x86 flags here";
    const std::pair<int, const char*> features[] = {{0, "sse2"},   {1, "pni"}, {2, "ssse3"},
                                                    {3, "popcnt"}, {4, "avx"}, {5, "avx2"}};
    for (const auto& f : features) EXPECT_EQ(OX_GetCPUInfo(f.first), flags.count(f.second) ? 1 : 0) << f.second;
    EXPECT_EQ(OX_GetCPUInfo(6), 0);
    EXPECT_EQ(OX_GetCPUInfo(-1), 0);
    // The brand comes from CPUID now, while the kernel's "model name" was
    // read at boot: under a hypervisor the two can differ (seen here), so
    // only its presence is compared.
    VRLDeviceInfo info;
    EXPECT_EQ(info.get_cpu_info().empty(), model.empty()) << "kernel: " << model;
}

TEST(DeviceFactsOfThisMachine, OsNameAndVersionFromOsRelease) {
    std::string pretty, version;
    RUN_OR_SKIP(pretty, "python3", "-c",
                "import platform; print(platform.freedesktop_os_release().get('PRETTY_NAME', ''))");
    RUN_OR_SKIP(version, "python3", "-c",
                "import platform; r = platform.freedesktop_os_release(); print(r.get('VERSION') or r.get('VERSION_ID', ''))");
    VRLDeviceInfo info;
    EXPECT_EQ(info.get_os_name(), pretty.empty() ? "Linux" : "Linux " + pretty);
    if (!version.empty()) {
        EXPECT_EQ(info.get_os_version(), version);
    }
}

// top's %CPU (one core = 100) of this process, and the machine's busy share,
// over `delaySeconds`; false when top cannot run.
bool topFigures(double& processPercent, double& machinePercent) {
    std::string out;
    const std::string pid = std::to_string(getpid());
    if (vrltest::runCommand({"top", "-b", "-n", "2", "-d", "1", "-p", pid}, &out) != 0) return false;
    // The second report covers the delay; the first only the time since boot.
    size_t second = out.rfind("%Cpu(s):");
    if (second == std::string::npos) return false;
    std::istringstream in(out.substr(second));
    std::string line;
    int cpuColumn = -1;
    bool haveProcess = false, haveMachine = false;
    while (std::getline(in, line)) {
        auto w = words(line);
        if (w.empty()) continue;
        if (w[0] == "%Cpu(s):") {
            // "%Cpu(s): 1.0 us, 0.5 sy, 0.0 ni, 98.0 id, 0.5 wa, ..."
            double idle = 0, wait = 0;
            for (size_t i = 1; i + 1 < w.size(); ++i) {
                if (w[i + 1].rfind("id", 0) == 0) idle = std::stod(w[i]);
                if (w[i + 1].rfind("wa", 0) == 0) wait = std::stod(w[i]);
            }
            machinePercent = 100.0 - idle - wait;
            haveMachine = true;
        }
        for (size_t i = 0; i < w.size(); ++i)
            if (w[i] == "%CPU") cpuColumn = static_cast<int>(i);
        if (cpuColumn >= 0 && w[0] == pid && static_cast<int>(w.size()) > cpuColumn) {
            processPercent = std::stod(w[static_cast<size_t>(cpuColumn)]);
            haveProcess = true;
        }
    }
    return haveProcess && haveMachine;
}

// Below this share of one core, top's and the kit's readings are both noise.
constexpr double kMeaningfulLoad = 30.0;

TEST(DeviceFactsOfThisMachine, LoadOfTwoBusyThreadsAgreesWithTop) {
    std::atomic<bool> spin{true};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i)
        busy.emplace_back([&spin] {
            volatile unsigned long x = 0;
            while (spin.load(std::memory_order_relaxed)) ++x;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    VRLDeviceInfo info;
    info.cached_cpu_usage();  // start the measured window
    info.cached_total_cpu_usage();
    double topProcess = 0, topMachine = 0;
    const bool haveTop = topFigures(topProcess, topMachine);
    const float process = info.cached_cpu_usage();
    const float machine = info.cached_total_cpu_usage();
    spin.store(false);
    for (auto& t : busy) t.join();
    if (!haveTop) GTEST_SKIP() << "top (procps) is not available";

    // top counts one core as 100 %, the kit all cores as 100 %.
    const double processAsTop = process * info.cpu_core_number();
    RecordProperty("kit_process_percent_of_one_core", std::to_string(processAsTop));
    RecordProperty("top_process_percent", std::to_string(topProcess));
    // On a machine so busy that the two threads hardly ran, 0 against 0
    // would prove nothing.
    if (topProcess < kMeaningfulLoad)
        GTEST_SKIP() << "the machine is too busy to measure: top saw " << topProcess << "% for two busy threads";
    EXPECT_NEAR(processAsTop, topProcess, 30.0) << "kit " << process << "% of " << info.cpu_core_number() << " cores";
    // Machine load moves with every other process, so only a coarse match.
    EXPECT_NEAR(machine, topMachine, 25.0);
}

TEST(DeviceFactsOfThisMachine, InterfaceAddressesAgreeWithIp) {
    std::string out;
    RUN_OR_SKIP(out, "ip", "-4", "-o", "addr", "show", "up");
    // "2: eth0    inet 10.0.2.15/24 brd ... scope global eth0\ ..."
    std::map<std::string, std::set<std::string>> expected;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto w = words(line);
        if (w.size() < 4 || w[2] != "inet" || w[1] == "lo") continue;
        expected[w[1] + "/ipv4"].insert(w[3].substr(0, w[3].find('/')));
    }
    auto got = Corbalith::getIpOfAllNetworkInterface();
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& e : got) {
        ASSERT_TRUE(expected.count(e.first)) << e.first;
        EXPECT_TRUE(expected[e.first].count(e.second.address)) << e.first << " " << e.second.address;
        EXPECT_EQ(e.second.name, e.first);
        EXPECT_EQ(e.second.gateway, "");
        EXPECT_EQ(e.second.id, "");
    }
}

TEST(DeviceFactsOfThisMachine, ReachabilityAgreesWithDefaultRoute) {
    std::string out;
    RUN_OR_SKIP(out, "ip", "-4", "route", "show", "default", "table", "main");
    VRLNetworkState monitor;
    // A default route here always leaves through an up interface with an
    // address; the namespace tests cover the other cases.
    EXPECT_EQ(monitor.isReachable(), !out.empty()) << out;
}

TEST(DeviceFactsOfThisMachine, ScreenIsZeroWithoutDisplay) {
    const char* saved = std::getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    unsetenv("DISPLAY");
    VRLDeviceInfo info;
    EXPECT_EQ(info.get_screen_resolution(), "0*0");
    if (saved) setenv("DISPLAY", keep.c_str(), 1);
}

TEST(DeviceFactsOfThisMachine, ScreenSizeFromAVirtualXServer) {
    vrltest::ChildProcess xvfb;
    try {
        xvfb = vrltest::ChildProcess({"Xvfb", "-displayfd", "1", "-screen", "0", "1440x900x24", "-nolisten", "tcp"});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "Xvfb is not available: " << e.what();
    }
    std::string display;
    if (!xvfb.readLine(display, std::chrono::seconds(10)) || display.empty())
        GTEST_SKIP() << "Xvfb did not start";
    const char* saved = std::getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    setenv("DISPLAY", (":" + display).c_str(), 1);
    VRLDeviceInfo info;
    const std::string resolution = info.get_screen_resolution();
    if (saved)
        setenv("DISPLAY", keep.c_str(), 1);
    else
        unsetenv("DISPLAY");
    EXPECT_EQ(resolution, "1440*900");
    xvfb.stop();
}

}  // namespace
