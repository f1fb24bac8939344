// Parsers of the /proc texts on fixed input, including the awkward shapes the
// kernel really produces.

#include <gtest/gtest.h>

#include "VRLSdwan/platform/linux/ProcFs.h"

namespace {

using namespace vrl::platform;

TEST(ProcFs, MachineTicksCountIowaitAsIdleAndSkipGuest) {
    MachineCpuTicks t;
    // user nice system idle iowait irq softirq steal guest guest_nice
    ASSERT_TRUE(parseMachineCpuTicks("cpu  100 2 30 500 20 3 4 5 77 88\ncpu0 1 2 3 4\n", t));
    EXPECT_EQ(t.idle, 520u);
    EXPECT_EQ(t.total, 100u + 2 + 30 + 500 + 20 + 3 + 4 + 5);

    ASSERT_TRUE(parseMachineCpuTicks("intr 5\ncpu 1 2 3 4\n", t));  // old kernels: four columns
    EXPECT_EQ(t.idle, 4u);
    EXPECT_EQ(t.total, 10u);

    const char* bad[] = {"", "cpu0 1 2 3 4\n", "cpu 1 2 3\n", "cpu 1 x 3 4\n", "cpu -1 2 3 4\n",
                         "cpu 99999999999999999999999 2 3 4\n"};
    for (const char* text : bad) EXPECT_FALSE(parseMachineCpuTicks(text, t)) << text;
}

TEST(ProcFs, ProcessCpuReadsFieldsAfterTheLastParenthesis) {
    // A command name holding spaces and ")" must not shift the fields.
    std::string stat = "4242 (a) b (c) R 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20 0 3 0 12345 100 200";
    double cpu = 0, start = 0;
    ASSERT_TRUE(parseProcessCpu(stat, 100, cpu, start));
    EXPECT_DOUBLE_EQ(cpu, 4.0);       // (250 + 150) / 100
    EXPECT_DOUBLE_EQ(start, 123.45);  // 12345 / 100

    EXPECT_FALSE(parseProcessCpu("4242 (a) R 1 2 3", 100, cpu, start));    // cut short
    EXPECT_FALSE(parseProcessCpu("4242 a R 1 2 3 4 5", 100, cpu, start));  // no name
    EXPECT_FALSE(parseProcessCpu(stat, 0, cpu, start));
}

TEST(ProcFs, MemoryLinesInKiB) {
    const char* status = "Name:\tx\nVmPeak:\t  9000 kB\nVmSize:\t  8000 kB\nVmRSS:\t   1200 kB\n";
    ProcessMemory pm;
    ASSERT_TRUE(parseProcessMemory(status, pm));
    EXPECT_EQ(pm.residentBytes, 1200u * 1024);
    EXPECT_EQ(pm.virtualBytes, 8000u * 1024);
    EXPECT_FALSE(parseProcessMemory("VmSize: 8000 kB\n", pm));  // kernel threads have no VmRSS
    EXPECT_FALSE(parseProcessMemory("VmRSS: 12 MB\nVmSize: 1 kB\n", pm));

    MachineMemory mm;
    ASSERT_TRUE(parseMachineMemory("MemTotal:       16000 kB\nMemFree:         4000 kB\nMemAvailable: 9000 kB\n", mm));
    EXPECT_EQ(mm.totalBytes, 16000u * 1024);
    EXPECT_EQ(mm.freeBytes, 4000u * 1024);
    // "MemFreeX" is not "MemFree".
    EXPECT_FALSE(parseMachineMemory("MemTotal: 1 kB\nMemFreeX: 2 kB\n", mm));
}

TEST(ProcFs, ReadSmallFileStopsAtTheCap) {
    std::string text;
    ASSERT_TRUE(readSmallFile("/proc/self/status", text, 10));
    EXPECT_EQ(text.size(), 10u);
    EXPECT_FALSE(readSmallFile("/nonexistent/file", text, 10));
}

}  // namespace
