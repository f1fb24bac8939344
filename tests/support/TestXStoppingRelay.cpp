/*
 * Counts matching requests on the relay's thread and holds the server stopped through a
 * StalledProcess, in state that stopped() and resume() share under one mutex.
 */
#include "tests/support/TestXStoppingRelay.h"

namespace vrltest {

namespace {
constexpr char kFirstQuery[] = "BIG-REQUESTS";
}  // namespace

TestXStoppingRelay::TestXStoppingRelay(const std::string& display, pid_t server, StopAt at) {
    const int stopsAtQuery = at == StopAt::kTheAnswerCheck ? 1 : 2;
    // The stop is made on the relay's thread, before it forwards the request.
    relay_ = std::make_unique<TestXRelay>(display, [stop = stop_, server, stopsAtQuery](const TestXRelay::Request& r) {
        std::lock_guard<std::mutex> lock(stop->mutex);
        // Other extensions leave the count alone; with stopsAtQuery 2, the first match raises
        // queries to 1 and passes, the second stops the server.
        if (!stop->made && r.extension == kFirstQuery && ++stop->queries == stopsAtQuery) {
            stop->stalled = std::make_unique<StalledProcess>(server);
            stop->made = true;
        }
        return false;
    });
}

TestXStoppingRelay::~TestXStoppingRelay() {
    resume();
    relay_.reset();
}

bool TestXStoppingRelay::stopped() {
    std::lock_guard<std::mutex> lock(stop_->mutex);
    return stop_->stalled != nullptr;
}

void TestXStoppingRelay::resume() {
    std::lock_guard<std::mutex> lock(stop_->mutex);
    stop_->stalled.reset();
    // Set even if nothing was stopped yet, so an early resume() cancels the stop and no query
    // during destruction can make it.
    stop_->made = true;
}

}  // namespace vrltest
