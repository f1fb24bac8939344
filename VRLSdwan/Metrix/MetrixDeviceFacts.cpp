/*
 * Serves machine figures from one process-wide source held in a mutex-guarded slot. The first
 * request builds the default source, and later requests share it until another is installed. The
 * lock covers only the slot's pointer, not calls made on the returned object.
 */
#include "VRLSdwan/Metrix/MetrixDeviceFacts.h"

#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/platform/linux/ProcFs.h"

namespace {
// The kit's device facts; the process's virtual size comes from procfs.
class KitDeviceFacts : public MetrixDeviceFacts {
public:
    float totalCpuUsage() override { return VRLDeviceInfo::sharedInst().cached_total_cpu_usage(); }
    float processCpuUsage() override { return VRLDeviceInfo::sharedInst().cached_cpu_usage(); }
    float cpuOverride() override { return VRLDeviceInfo::sharedInst().machine_cpu_usage_override(); }
    float totalGpuUsage() override { return VRLDeviceInfo::sharedInst().cached_total_gpu_usage(); }
    float processGpuUsage() override { return VRLDeviceInfo::sharedInst().cached_gpu_usage(); }
    int coreCount() override { return VRLDeviceInfo::sharedInst().cpu_core_number(); }
    bool isLowEnd() override { return VRLDeviceInfo::sharedInst().isLowEndDevice(); }
    uint64_t residentBytes() override {
        const float bytes = VRLDeviceInfo::sharedInst().mem_usage();
        // Converting a negative float to unsigned is undefined, so negative and NaN readings
        // become 0.
        return bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    }
    uint64_t peakResidentBytes() override { return VRLDeviceInfo::sharedInst().mem_peak_usage(); }
    uint64_t virtualBytes() override {
        const auto m = vrl::platform::readProcessMemory();
        // A failed read reports 0, which callers cannot tell from a real zero.
        return m ? m->virtualBytes : 0;
    }
    // No video engine counts its image buffers in this library yet.
    std::string videoBufferCounts() override { return "(n/a)"; }
};

struct FactsSlot {
    vrl::Mutex mutex;
    std::shared_ptr<MetrixDeviceFacts> facts VRL_GUARDED_BY(mutex);
};
FactsSlot& slot() {
    // Built on first use, so callers during static initialization still find a constructed mutex.
    static FactsSlot s;
    return s;
}
}  // namespace

std::shared_ptr<MetrixDeviceFacts> MetrixDeviceFacts::current() {
    FactsSlot& s = slot();
    vrl::LockGuard lk(s.mutex);
    // Creating under the lock gives simultaneous first callers the same object.
    if (!s.facts) s.facts = std::make_shared<KitDeviceFacts>();
    return s.facts;
}

void MetrixDeviceFacts::installForTesting(std::shared_ptr<MetrixDeviceFacts> facts) {
    FactsSlot& s = slot();
    vrl::LockGuard lk(s.mutex);
    // Holders of the previous source keep it alive through their own pointers; only later
    // current() calls see the change.
    s.facts = std::move(facts);
}
