/*
 * Gives tests two waits with a time limit, both scaled by scaledTimeout(): one polls a condition
 * on the calling thread, the other queues a marker task on a strand and waits for its future.
 */
#include "tests/support/TestWait.h"

#include <future>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>

#include "tests/support/SanitizerScale.h"

namespace vrl::test {

namespace {
constexpr std::chrono::milliseconds kPollInterval{1};
}  // namespace

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + scaledTimeout(timeout);
    // The condition is tested before the clock, so it gets one try even with a zero timeout and a
    // last one after the final sleep.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

bool drainStrand(const VRLStrand& strand, std::chrono::milliseconds timeout) {
    // Shared: after a time-out the task may still run and must find it alive.
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    // post() queues the task and does not run it inline. Do not call this from a task on the same
    // strand: the marker could not run until that task returns, and the wait would time out.
    boost::asio::post(strand, [ran] { ran->set_value(); });
    return done.wait_for(scaledTimeout(timeout)) == std::future_status::ready;
}

}  // namespace vrl::test
