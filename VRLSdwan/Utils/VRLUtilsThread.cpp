/*
 * Forwards random numbers to vrl::Random and handles naming and pausing of the calling thread. The
 * full name lives in thread-local storage, so each thread sees its own without a lock, while the
 * kernel gets a shortened copy.
 */
#include "VRLSdwan/Utils/VRLUtils.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

// Linux's thread-name buffer is 16 bytes including the terminator.
constexpr size_t kOsNameMax = 15;
constexpr size_t kOsNameKeep = 7;

thread_local std::string tFullName;

}  // namespace

uint32_t VRLUtils::fastRandom() { return vrl::Random::fastRandom(); }

uint32_t VRLUtils::fastRandomResetSeed() { return vrl::Random::reseedFromSystem(); }

std::string VRLUtils::os_thread_name(const std::string& name) {
    if (name.size() <= kOsNameMax) return name;
    // 7 + 1 + 7 makes exactly 15 bytes: "abcdefghijklmnopqrst" becomes "abcdefg~nopqrst".
    return name.substr(0, kOsNameKeep) + "~" + name.substr(name.size() - kOsNameKeep);
}

bool VRLUtils::set_thread_name(const char* name, const void* thread) {
    if (thread != nullptr) return false;
    // A null name clears the stored one.
    tFullName = name ? name : "";
    pthread_setname_np(pthread_self(), os_thread_name(tFullName).c_str());
    return true;
}

const std::string& VRLUtils::thread_name() { return tFullName; }

void VRLUtils::msleep(long ms) {
    if (ms <= 0) {
        // A zero-length sleep gives the processor to other threads.
        std::this_thread::yield();
        return;
    }
    // Widening before the multiplication keeps it from overflowing where long has 32 bits.
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(ms) * 1000));
}
