#pragma once
// Scripted processor and graphics facts for VRLDeviceInfo, and a scope that
// installs them on VRLDeviceInfo::sharedInst().
//
//   vrltest::ScopedDeviceFacts machine(vrltest::FakeDeviceFacts::notLowEnd());
//   ... code under test sees isLowEndDevice() == false ...
//
// For a low-end machine use FakeDeviceFacts::lowEnd(), or
// VRLDeviceInfo::sharedInst().setForceLowEnd(true).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/platform/linux/CpuId.h"
#include "VRLSdwan/platform/linux/DeviceFactsSource.h"

namespace vrltest {

class FakeDeviceFacts : public vrl::platform::DeviceFactsSource {
public:
    int cores = 8;
    std::string brand = "Test CPU";
    bool sse2 = true, sse3 = true, ssse3 = true, popcnt = true, avx = true, avx2 = true;
    std::vector<std::string> gpus{"Test GPU"};
    // How often each fact was asked.
    int coreReads = 0, brandReads = 0, featureReads = 0, gpuReads = 0;

    int coreCount() override {
        std::lock_guard<std::mutex> l(m_);
        ++coreReads;
        return cores;
    }
    std::string cpuBrand() override {
        std::lock_guard<std::mutex> l(m_);
        ++brandReads;
        return brand;
    }
    bool cpuFeature(int f) override {
        std::lock_guard<std::mutex> l(m_);
        ++featureReads;
        switch (f) {
            case vrl::platform::kCpuSse2: return sse2;
            case vrl::platform::kCpuSse3: return sse3;
            case vrl::platform::kCpuSsse3: return ssse3;
            case vrl::platform::kCpuPopcnt: return popcnt;
            case vrl::platform::kCpuAvx: return avx;
            case vrl::platform::kCpuAvx2: return avx2;
            default: return false;
        }
    }
    std::vector<std::string> gpuList() override {
        std::lock_guard<std::mutex> l(m_);
        ++gpuReads;
        return gpus;
    }

    // Eight cores with AVX2 and a GPU: decided "not low-end".
    static std::shared_ptr<FakeDeviceFacts> notLowEnd() { return std::make_shared<FakeDeviceFacts>(); }
    // No graphics adapter: decided "low-end".
    static std::shared_ptr<FakeDeviceFacts> lowEnd() {
        auto f = std::make_shared<FakeDeviceFacts>();
        f->gpus.clear();
        return f;
    }

private:
    std::mutex m_;
};

// Installs `facts` on VRLDeviceInfo::sharedInst() for the scope's lifetime,
// then returns it to the machine's own facts and clears a forced low-end.
class ScopedDeviceFacts {
public:
    explicit ScopedDeviceFacts(std::shared_ptr<vrl::platform::DeviceFactsSource> facts) {
        VRLDeviceInfo::sharedInst().setFactsSourceForTesting(std::move(facts));
    }
    ~ScopedDeviceFacts() {
        VRLDeviceInfo::sharedInst().setForceLowEnd(false);
        VRLDeviceInfo::sharedInst().setFactsSourceForTesting(nullptr);
    }
    ScopedDeviceFacts(const ScopedDeviceFacts&) = delete;
    ScopedDeviceFacts& operator=(const ScopedDeviceFacts&) = delete;
};

}  // namespace vrltest
