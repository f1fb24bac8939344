#pragma once
// What the live-push tests share: an event sink that records what the push
// thread reports, and a feeder that plays encoded H.264 and 48 kHz PCM into
// a push in real time, as a capture and a microphone would.

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "OXKit/LiveBroadcast/LivePushThread.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"

namespace livetest {

struct RecordedEvent {
    std::string kind;  // "state", "report", "status", "url", "data"
    std::string name;
    int code = 0;
    // What the stamp function (RecordingEvents::setStamp) read as the event
    // came; -1 without one.
    int64_t at = -1;
};

class RecordingEvents : public LivePushEvents {
public:
    void OnPushState(int code) override { add({"state", "", code}); }
    void ReportPushException(const std::string& event, int code, const std::string&) override {
        add({"report", event, code});
    }
    void UpdateLiveStatus(const std::string& status) override { add({"status", status, 0}); }
    void RequestPushUrl() override { add({"url", "", 0}); }
    void ReportPushData(const LivePushWindow& window) override {
        {
            vrl::LockGuard lock(mutex_);
            windows_.push_back(window);
        }
        add({"data", "", 0});
    }
    // Read on the reporting thread with each event (a queue's depth, the
    // attempts logged so far). Set before the push starts.
    void setStamp(std::function<int64_t()> stamp) { stamp_ = std::move(stamp); }

    std::vector<RecordedEvent> events() const {
        vrl::LockGuard lock(mutex_);
        return events_;
    }
    int count(const std::string& kind, const std::string& name, int code) const {
        int n = 0;
        for (const auto& e : events())
            if (e.kind == kind && e.name == name && e.code == code) ++n;
        return n;
    }
    int states(int code) const { return count("state", "", code); }
    std::vector<LivePushWindow> windows() const {
        vrl::LockGuard lock(mutex_);
        return windows_;
    }

private:
    void add(RecordedEvent e) {
        if (stamp_) e.at = stamp_();
        vrl::LockGuard lock(mutex_);
        events_.push_back(std::move(e));
    }
    mutable vrl::Mutex mutex_;
    std::vector<RecordedEvent> events_ VRL_GUARDED_BY(mutex_);
    std::vector<LivePushWindow> windows_ VRL_GUARDED_BY(mutex_);
    std::function<int64_t()> stamp_;
};

constexpr int kFeedFps = 30;
constexpr int kSampleRate = 48000;
constexpr int kChunkMs = 10;
constexpr int kChunkSamples = kSampleRate / 1000 * kChunkMs;
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 8000.0;

// Plays `units` (looped) at 30 fps and a 1 kHz tone in 10 ms chunks, stamped
// with the wall clock, until stopped.
class Feeder {
public:
    Feeder(LivePushThread& push, std::vector<vrltest::AccessUnit> units) : push_(push), units_(std::move(units)) {}
    ~Feeder() { stop(); }
    void start() {
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    int framesFed() const { return frames_.load(); }

private:
    void run() {
        const int64_t start = vrl::KitClock::wallMs();
        int64_t samples = 0;
        size_t unit = 0;
        while (running_) {
            const int64_t elapsed = vrl::KitClock::wallMs() - start;
            while (frames_ * 1000 / kFeedFps <= elapsed) {
                const auto& au = units_[unit++ % units_.size()];
                push_.pushFrame({shared_const_buffer(au.bytes), start + frames_ * 1000 / kFeedFps, au.key});
                ++frames_;
            }
            while (samples * 1000 / kSampleRate <= elapsed) {
                LivePcmChunk chunk;
                chunk.ms = start + samples * 1000 / kSampleRate;
                chunk.pcm.resize(kChunkSamples * 2);
                for (int i = 0; i < kChunkSamples; ++i) {
                    const auto v = static_cast<int16_t>(
                        kToneAmplitude * std::sin(2 * M_PI * kToneHz * static_cast<double>(samples + i) / kSampleRate));
                    chunk.pcm[2 * i] = static_cast<uint8_t>(v & 0xFF);
                    chunk.pcm[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
                }
                push_.pushPcm(std::move(chunk));
                samples += kChunkSamples;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kChunkMs / 2));
        }
    }

    LivePushThread& push_;
    std::vector<vrltest::AccessUnit> units_;
    std::atomic<bool> running_{false};
    std::atomic<int> frames_{0};
    std::thread thread_;
};

}  // namespace livetest
