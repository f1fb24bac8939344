#pragma once
// A recorder delegate that writes down what the recorder reports, in order:
// "state N" for each state change and "finished N path" for the end of a
// recording. The recorder reports from its own threads.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "OXKit/ScreenRecorder/recorder/RecorderManagerProtocol.h"

namespace recordtest {

class RecordEvents : public RecorderManagerDelegate {
public:
    void onRecordStateChanged(int state) override { add("state " + std::to_string(state)); }
    void onRecordFinished(int state, const std::string& path) override {
        add("finished " + std::to_string(state) + " " + path);
    }
    // What was reported so far.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lk(mutex_);
        return events_;
    }
    // What was reported since the last take.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lk(mutex_);
        return std::exchange(events_, {});
    }

private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lk(mutex_);
        events_.push_back(e);
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
};

}  // namespace recordtest
