/*
 * Checks how VRLMetrix gives up and regains bandwidth under CPU load, with a scripted device
 * standing in for the machine. The fixture installs the device before it builds the metrix,
 * because construction already takes one sample; feed then queues samples and runs one load check
 * for each. Checks are judged in groups of five, so four fed samples complete the first group, and
 * a later feed of five closes one group and opens the next. A separate test reads the virtual size
 * of the real process.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <deque>

#include "tests/VRLSdwan/Metrix/MetrixTestSupport.h"
#include "tests/support/LogCapture.h"

using namespace metrixtest;

namespace {

class ScriptedDevice : public MetrixDeviceFacts {
public:
    float totalCpuUsage() override {
        // An empty queue reads as 0, so the sample taken during construction, before a test has
        // queued anything, is a light one.
        if (samples.empty()) return 0;
        const float v = samples.front();
        samples.pop_front();
        return v;
    }
    float processCpuUsage() override { return 1; }
    float cpuOverride() override { return imposed; }
    float totalGpuUsage() override { return 0; }
    float processGpuUsage() override { return 0; }
    int coreCount() override { return cores; }
    bool isLowEnd() override { return lowEnd; }
    uint64_t residentBytes() override { return 50ull << 20; }
    uint64_t peakResidentBytes() override { return 60ull << 20; }
    uint64_t virtualBytes() override { return 1ull << 30; }
    std::string videoBufferCounts() override { return "(total: 1, hw: 0, sw: 1, pool: 0)"; }

    std::deque<float> samples;
    int cores = 4;
    bool lowEnd = false;
    float imposed = -1;
};

class DeviceLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        device = std::make_shared<ScriptedDevice>();
        MetrixDeviceFacts::installForTesting(device);
        m = makeMetrix(1);  // takes the first sample
    }
    void TearDown() override { MetrixDeviceFacts::installForTesting(nullptr); }
    void feed(std::initializer_list<float> usage) {
        device->samples.insert(device->samples.end(), usage);
        for (size_t i = 0; i < usage.size(); ++i) m->checkDeviceLoad();
    }

    vrl::ScopedManualClock clock;
    std::shared_ptr<ScriptedDevice> device;
    std::shared_ptr<VRLMetrix> m;
};

TEST_F(DeviceLoadTest, OverloadFirstGivesUpBandwidth) {
    // the construction sample was 0 (light); four more: 80, 80, 80, 40 -> the 5th check evaluates
    feed({80, 80, 80, 40});
    EXPECT_EQ(m->bandwidthReduction(), 1000);
    EXPECT_FALSE(m->highCPULoad());
}

TEST_F(DeviceLoadTest, EntersHighLoadAtTheThresholdThenStays) {
    vrltest::LogCapture log;
    auto layout = VRLMetrixDataUILayout::init();
    layout->members.resize(5);
    m->reportDataUILayout(layout);  // k = 5: T = 4000
    m->setActiveParticipants(participants({1, 2}));
    // The cap of six rounds ends the loop if the reduction stops growing; the assertion after it
    // then fails unless exactly 4000 remain.
    for (int round = 0; round < 6 && m->bandwidthUpperLimit.load() - m->bandwidthReduction() > 4000; ++round)
        feed({90, 90, 90, 90, 90});
    ASSERT_EQ(m->bandwidthUpperLimit.load() - m->bandwidthReduction(), 4000);
    // One 90 is left over from the loop, so this group is 90, 80, 80, 80, 40, and the last 40
    // opens the next one.
    feed({80, 80, 80, 40, 40});
    EXPECT_TRUE(m->highCPULoad());
    EXPECT_TRUE(log.contains("ENTER_HIGH."));
    feed({80, 80, 80, 40, 40});
    EXPECT_TRUE(log.contains("ALREADY_HIGH."));
    // three light samples leave the mode without giving bandwidth back
    const int reduction = m->bandwidthReduction();
    feed({10, 10, 10, 50, 50});
    EXPECT_FALSE(m->highCPULoad());
    EXPECT_EQ(m->bandwidthReduction(), reduction);
    // The group that ended high load changed nothing else; only this next light one, 50, 10, 10,
    // 10, 50, returns 200.
    feed({10, 10, 10, 50, 50});
    EXPECT_EQ(m->bandwidthReduction(), reduction - 200);
}

TEST_F(DeviceLoadTest, AnImposedLoadAboveZeroWinsOverTheMachinesSample) {
    struct Case {
        float imposed;
        int reduction;  // after four checks of machine samples 10, 10, 10, 10
    } cases[] = {{-1, 0}, {0, 0}, {80, 1000}};
    for (const auto& c : cases) {
        // Each case needs a new metrix and an empty queue, so the hooks are called by hand on top
        // of the framework's own calls. TearDown must therefore bear running twice in a row.
        SetUp();
        device->imposed = c.imposed;
        feed({10, 10, 10, 10});
        EXPECT_EQ(m->bandwidthReduction(), c.reduction) << c.imposed;
        // With an imposed load the machine is not sampled at all.
        EXPECT_EQ(device->samples.size(), c.imposed > 0 ? 4u : 0u) << c.imposed;
        TearDown();
    }
}

TEST_F(DeviceLoadTest, LowEndTwoCoresCountAsOneClass) {
    device->lowEnd = true;
    device->cores = 2;
    // With the 0 from construction the group is 0, 51, 51, 51, 10: three samples of 51 are enough
    // for a reduction on this class of device.
    feed({51, 51, 51, 10});
    EXPECT_EQ(m->bandwidthReduction(), 1000);
}

TEST_F(DeviceLoadTest, MetricsLogIsThinnedWithManyMembers) {
    vrltest::LogCapture log;
    // Even an empty block creates a record for its sender, which is how 24 senders and the metrix
    // itself make 25.
    for (int i = 0; i < 24; ++i) m->putHitchhikeData(shared_const_buffer::EMPTY(), 100 + i);  // 25 records
    for (int i = 0; i < 4; ++i) m->printLog(true);
    EXPECT_EQ(log.count("发送带宽"), 2u);
    EXPECT_TRUE(log.contains("VideoBuffer:(total: 1, hw: 0, sw: 1, pool: 0)"));
    EXPECT_TRUE(log.contains("Mem:50MB PeakMem:60MB"));
    EXPECT_TRUE(log.contains("(25)."));
}

}  // namespace

TEST(KitDeviceFacts, VirtualSizeFollowsTheProcess) {
    MetrixDeviceFacts::installForTesting(nullptr);
    const auto facts = MetrixDeviceFacts::current();
    const uint64_t before = facts->virtualBytes();
    EXPECT_GT(before, 0u);
    // Reserving address space grows the virtual size, not the resident one.
    constexpr size_t kReserve = 256u << 20;
    void* p = mmap(nullptr, kReserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    const uint64_t after = facts->virtualBytes();
    munmap(p, kReserve);
    // The 16 MiB of slack allows for other mappings going away between the two readings, so growth
    // of at least 240 MiB passes.
    EXPECT_GE(after, before + kReserve - (16u << 20));
}

TEST_F(DeviceLoadTest, AThreeMemberCallAfterHeavyLoadKeepsThreeMbps) {
    // Overload in a big call drives the reduction past 7000 ...
    m->setActiveParticipants(participants({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    for (int i = 0; i < 400 && m->bandwidthReduction() <= 7000; ++i) feed({100});
    ASSERT_GT(m->bandwidthReduction(), 7000);
    // ... and a call of three then resets it so that 3000 kbit/s remain.
    m->setActiveParticipants(participants({1, 2, 3}));
    // The three expectations hold together only for a default limit of 10000: 10000 - 7000 = 3000.
    EXPECT_EQ(m->bandwidthUpperLimit.load(), VRLMetrix::kDefaultUpperLimit);
    EXPECT_EQ(m->bandwidthReduction(), 7000);
    EXPECT_EQ(m->bandwidthUpperLimit.load() - m->bandwidthReduction(), 3000);
}
