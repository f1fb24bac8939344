/*
 * Maps the keep-screen-on request to a hold or a release on the shared screen-saver inhibitor; the
 * other two settings ignore their argument and answer 0.
 */
#include "VRLKit/platform/linux/PowerManager.h"

#include "VRLKit/platform/linux/ScreenSaverInhibitor.h"

namespace Corbalith {

namespace {
constexpr const char* kApplication = "VRLKit";
constexpr const char* kReason = "Corbalith Video Engine";
}  // namespace

bool power_manager_setting_keep_screen_on(bool on) {
    auto& inhibitor = ScreenSaverInhibitor::shared();
    return on ? inhibitor.hold(kApplication, kReason) : inhibitor.release();
}

int power_manager_setting_high_performance(bool) { return 0; }
int change_screen_saver(bool) { return 0; }

}  // namespace Corbalith
