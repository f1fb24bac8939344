#pragma once
// Shared pieces of the call-quality tests: a running dispatch pool, device
// facts with fixed texts and scripted CPU readings, wall-clock placement on
// the manual kit clock, and waiting for the collector's queue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/FakeSystemLoad.h"

namespace vrltest {

// Device facts whose texts do not depend on the machine.
class FixedDevice : public VRLDeviceInfo {
public:
    FixedDevice() : VRLDeviceInfo(makeFacts(), std::make_shared<FakeSystemLoad>()) {}

    std::string platform() override { return "Linux"; }
    std::string get_os_version() override { return "12 (bookworm)"; }
    std::string get_app_version() override { return "3.2.1"; }
    std::string get_sdk_version() override { return "1.16.744"; }
    std::string get_screen_resolution() override { return "1920*1080"; }
    float get_screen_scale_rate() override { return 1.5f; }
    int get_os_bit() override { return 64; }
    float cached_cpu_usage() override { return selfCpu.load(); }
    float cached_total_cpu_usage() override { return totalCpu.load(); }

    std::atomic<float> selfCpu{0};
    std::atomic<float> totalCpu{0};

private:
    static std::shared_ptr<FakeDeviceFacts> makeFacts() {
        auto f = FakeDeviceFacts::notLowEnd();
        f->brand = "Test CPU 3.0GHz";
        f->gpus = {"GPU one", "GPU two", "GPU three", "GPU four"};
        return f;
    }
};

inline void startDispatch() { VRLDispatch::sharedInst().init(2); }

// Puts wall-clock time at `wallMs` (the clock must be manual).
inline void setWallMs(int64_t wallMs) { gDeltaOfSteadyAndWallTime() = vrl::KitClock::steadyMs() - wallMs; }

inline bool waitIdle(VRLCallQuality& q, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return q.whenQueueIdle().wait_for(timeout) == std::future_status::ready;
}

// A collector on fixed device facts and the manual clock.
class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        startDispatch();
        savedDelta_ = gDeltaOfSteadyAndWallTime().load();
        q_ = std::make_shared<VRLCallQuality>();
        q_->setDeviceInfoForTesting(device_);
    }
    void TearDown() override {
        if (q_) {
            EXPECT_TRUE(waitIdle(*q_));
        }
        q_.reset();
        gDeltaOfSteadyAndWallTime() = savedDelta_;
    }

    vrl::ScopedManualClock clock_;
    FixedDevice device_;
    std::shared_ptr<VRLCallQuality> q_;
    int64_t savedDelta_ = 0;
};

}  // namespace vrltest
