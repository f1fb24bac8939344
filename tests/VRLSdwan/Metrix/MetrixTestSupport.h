#pragma once
// Small helpers shared by the metrics tests.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/VRLSdwan/Metrix/FixedMetrixRelaySet.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "tests/VRLSdwan/Metrix/NeutralDevice.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "tests/support/TestWait.h"

namespace metrixtest {

inline std::vector<uint8_t> bytesOf(const shared_const_buffer& b) { return {b.bytes(), b.bytes() + b.size()}; }
inline shared_const_buffer buf(const std::vector<uint8_t>& v) { return shared_const_buffer(v.data(), v.size()); }

inline std::string hex(const shared_const_buffer& b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        s += d[b.bytes()[i] >> 4];
        s += d[b.bytes()[i] & 15];
    }
    return s;
}

inline std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
}

// Records every event with the thread-visible state of the metrics lock.
class RecordingDelegate : public VRLMetrixDelegate {
public:
    void onEvent(VRLDeviceStatusEvent event, long long uid) override {
        std::lock_guard<std::mutex> lk(mutex);
        events.emplace_back(uid, event);
        if (onEventHook) onEventHook(event, uid);
    }
    std::vector<std::pair<long long, VRLDeviceStatusEvent>> take() {
        std::lock_guard<std::mutex> lk(mutex);
        return std::exchange(events, {});
    }
    std::function<void(VRLDeviceStatusEvent, long long)> onEventHook;
    std::mutex mutex;
    std::vector<std::pair<long long, VRLDeviceStatusEvent>> events;
};


// Installs a device source for the lifetime of the object.
class ScopedDevice {
public:
    explicit ScopedDevice(std::shared_ptr<MetrixDeviceFacts> d) { MetrixDeviceFacts::installForTesting(std::move(d)); }
    ~ScopedDevice() { MetrixDeviceFacts::installForTesting(nullptr); }
};

// Runs the shared dispatch pool for tests that go through its strands.
inline void ensureDispatch() {
    static std::once_flag once;
    std::call_once(once, [] { VRLDispatch::sharedInst().init(2); });
}

// Waits until everything posted to `q` before the call has run.
inline void drain(const VRLStrand& q) { ASSERT_TRUE(vrl::test::drainStrand(q)); }

// A metrics object with a fixed relay set; its device-load timer runs on the pool.
inline std::shared_ptr<VRLMetrix> makeMetrix(long long uid, int servers = 3, int details = 11) {
    ensureDispatch();
    return VRLMetrix::initWithRelayList(std::make_shared<FixedMetrixRelaySet>(servers, details), uid, 1);
}

inline std::shared_ptr<VRLMetrix::ParticipantMap> participants(std::initializer_list<long long> uids) {
    auto m = std::make_shared<VRLMetrix::ParticipantMap>();
    int i = 0;
    for (auto u : uids) (*m)[u] = i++;
    return m;
}

}  // namespace metrixtest
