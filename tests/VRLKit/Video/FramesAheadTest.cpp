// The call kit's camera: a real-time feeder that fell behind skips frames,
// and a camera thread slower than real time must not have to make them first
// (the feed would never catch up, nor see its stop).

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "tests/VRLKit/Video/FramesAhead.h"

namespace {

// A frame is its counter; 0 is the empty frame after the last.
using TestCamera = videocall::FramesAhead<uint32_t>;

// Notes every counter the camera made, and holds the making of one of them
// until released, so a skip can come while that frame is being made.
class MakeLog {
public:
    explicit MakeLog(uint32_t held) : held_(held) {}

    uint32_t make(uint32_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        made_.insert(n);
        changed_.notify_all();
        changed_.wait(lock, [&] { return n != held_ || released_; });
        return n;
    }
    void waitUntilMaking(uint32_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return made_.count(n) > 0; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::set<uint32_t> made() {
        std::lock_guard<std::mutex> lock(mutex_);
        return made_;
    }

private:
    const uint32_t held_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<uint32_t> made_;
    bool released_ = false;
};

constexpr uint32_t kCameraFrames = 100;
constexpr size_t kCameraDepth = 2;

}  // namespace

TEST(FramesAhead, SkippedFramesAreNeverMadeAndTheCounterStaysInStep) {
    constexpr uint32_t kHeld = 2;
    constexpr uint32_t kSkipped = 5;
    MakeLog log(kHeld);
    TestCamera camera(kCameraFrames, kCameraDepth, [&](uint32_t n) { return log.make(n); });
    EXPECT_EQ(camera.next(), 1u);
    // Frame 2 is being made when the feeder passes over it and the next ones.
    log.waitUntilMaking(kHeld);
    camera.skip(kSkipped);
    log.release();
    const uint32_t after = kHeld + kSkipped;
    EXPECT_EQ(camera.next(), after);
    EXPECT_EQ(camera.next(), after + 1);
    for (const uint32_t n : log.made()) {
        EXPECT_FALSE(n > kHeld && n < after) << "frame " << n << " was passed over, yet made";
    }
    // Past the last frame the feeder gets an empty one instead of a wait.
    camera.skip(kCameraFrames);
    EXPECT_EQ(camera.next(), 0u);
}
