// Parsers of the /proc texts on fixed input, including the awkward shapes the
// kernel really produces.

#include <gtest/gtest.h>

#include "VRLSdwan/platform/linux/ProcFs.h"

namespace {

using namespace vrl::platform;

TEST(ProcFs, MachineTicksCountIowaitAsIdleAndSkipGuest) {
    // user nice system idle iowait irq softirq steal guest guest_nice
    auto t = parseMachineCpuTicks("cpu  100 2 30 500 20 3 4 5 77 88\ncpu0 1 2 3 4\n");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->idle, 520u);
    EXPECT_EQ(t->total, 100u + 2 + 30 + 500 + 20 + 3 + 4 + 5);

    t = parseMachineCpuTicks("intr 5\ncpu 1 2 3 4\n");  // old kernels: four columns
    ASSERT_TRUE(t);
    EXPECT_EQ(t->idle, 4u);
    EXPECT_EQ(t->total, 10u);

    const char* bad[] = {"", "cpu0 1 2 3 4\n", "cpu 1 2 3\n", "cpu 1 x 3 4\n", "cpu -1 2 3 4\n",
                         "cpu 99999999999999999999999 2 3 4\n"};
    for (const char* text : bad) EXPECT_FALSE(parseMachineCpuTicks(text)) << text;
}

TEST(ProcFs, ProcessCpuReadsFieldsAfterTheLastParenthesis) {
    // A command name holding spaces and ")" must not shift the fields.
    std::string stat = "4242 (a) b (c) R 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20 0 3 0 12345 100 200";
    const auto sample = parseProcessCpu(stat, 100);
    ASSERT_TRUE(sample);
    EXPECT_DOUBLE_EQ(sample->cpuSeconds, 4.0);       // (250 + 150) / 100
    EXPECT_DOUBLE_EQ(sample->startSeconds, 123.45);  // 12345 / 100

    EXPECT_FALSE(parseProcessCpu("4242 (a) R 1 2 3", 100));    // cut short
    EXPECT_FALSE(parseProcessCpu("4242 a R 1 2 3 4 5", 100));  // no name
    EXPECT_FALSE(parseProcessCpu(stat, 0));
}

TEST(ProcFs, MemoryLinesInKiB) {
    const char* status = "Name:\tx\nVmPeak:\t  9000 kB\nVmSize:\t  8000 kB\nVmRSS:\t   1200 kB\n";
    const auto pm = parseProcessMemory(status);
    ASSERT_TRUE(pm);
    EXPECT_EQ(pm->residentBytes, 1200u * 1024);
    EXPECT_EQ(pm->virtualBytes, 8000u * 1024);
    EXPECT_FALSE(parseProcessMemory("VmSize: 8000 kB\n"));  // kernel threads have no VmRSS
    EXPECT_FALSE(parseProcessMemory("VmRSS: 12 MB\nVmSize: 1 kB\n"));

    const auto mm = parseMachineMemory("MemTotal:       16000 kB\nMemFree:         4000 kB\nMemAvailable: 9000 kB\n");
    ASSERT_TRUE(mm);
    EXPECT_EQ(mm->totalBytes, 16000u * 1024);
    EXPECT_EQ(mm->freeBytes, 4000u * 1024);
    // "MemFreeX" is not "MemFree".
    EXPECT_FALSE(parseMachineMemory("MemTotal: 1 kB\nMemFreeX: 2 kB\n"));
}

TEST(ProcFs, ReadSmallFileStopsAtTheCap) {
    const auto text = readSmallFile("/proc/self/status", 10);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 10u);
    EXPECT_FALSE(readSmallFile("/nonexistent/file", 10));
}

}  // namespace
