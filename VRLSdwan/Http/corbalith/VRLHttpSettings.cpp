#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"

#include <mutex>

#include "VRLSdwan/Http/corbalith/VRLPublicIpQuery.h"

namespace {

struct SettingsSlot {
    std::mutex mutex;
    VRLHttpSettings value;
};

SettingsSlot& slot() {
    // Never destroyed: worker threads may still read it during exit.
    static SettingsSlot* s = new SettingsSlot();
    return *s;
}

}  // namespace

VRLHttpSettings VRLHttpSettings::current() {
    auto& s = slot();
    std::lock_guard<std::mutex> lk(s.mutex);
    return s.value;
}

void VRLHttpSettings::set(const VRLHttpSettings& settings) {
    auto& s = slot();
    {
        std::lock_guard<std::mutex> lk(s.mutex);
        s.value = settings;
    }
    vrl::applyPublicIpQuerySetting(settings);
}
