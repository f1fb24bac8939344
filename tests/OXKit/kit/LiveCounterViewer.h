#pragma once
// A viewer of a live stream that reads the screen's millisecond counter
// (ScreenCounter) from each picture as it arrives: ffmpeg plays the stream
// from the RTMP server and hands every decoded picture over a pipe, as the
// whole screen in grey levels; the picture's arrival here and the counter it
// shows are on the same clock, so their difference is how long the screen
// took to reach the viewer (capture, encoding, push, server and decoding).
//
// ffmpeg is told not to wait for pictures to guess the frame rate (by
// default it holds about twenty and then releases them at once, which would
// add seconds that no viewer sees), and to decode on one thread (each more
// thread holds one more picture back).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "tests/OXKit/kit/ScreenCounter.h"
#include "tests/support/TestProcess.h"

namespace kitexample {

class LiveCounterViewer {
public:
    // What the viewer saw, final once it stopped.
    struct Figures {
        size_t pictures = 0;                // decoded
        std::vector<long long> latencyMs;   // of those that showed the counter, in arrival order
        size_t inconsistent = 0;            // counters never drawn before their arrival, or going back

        // The nearest-rank percentile of the latencies; -1 without any.
        long long percentile(double p) const {
            if (latencyMs.empty()) return -1;
            std::vector<long long> sorted(latencyMs);
            std::sort(sorted.begin(), sorted.end());
            const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
            return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
        }
    };

    // Starts playing `url`, which may be published later (the server then
    // sends the push from its first picture on); `counter` is what the
    // pushed screen shows.
    LiveCounterViewer(const std::string& url, const ScreenCounter& counter)
        : counter_(counter), args_(argsFor(url)), ffmpeg_(args_), thread_([this] { run(); }) {}
    ~LiveCounterViewer() { stop(); }
    LiveCounterViewer(const LiveCounterViewer&) = delete;
    LiveCounterViewer& operator=(const LiveCounterViewer&) = delete;

    // Stops reading, then ends ffmpeg.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ffmpeg_.stop();
    }
    // After stop.
    const Figures& figures() const { return figures_; }

private:
    // Pictures are scaled to this size whatever the push's own: the counter
    // is read in proportion to the screen.
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 360;
    static constexpr size_t kPictureBytes = static_cast<size_t>(kWidth) * static_cast<size_t>(kHeight);
    static constexpr auto kReadSlice = std::chrono::milliseconds(100);
    // The viewer may start before the push: the server holds it until the
    // push begins, within this time.
    static constexpr const char* kSilentServerUs = "60000000";
    // A starved push can send seconds of sound before its first picture.
    // ffmpeg's probe waits for it up to kFirstPictureWaitUs of the stream (by
    // default it settles on the streams it found after five seconds).
    static constexpr const char* kFirstPictureWaitUs = "15000000";
    // A probe that still found no video leaves ffmpeg nothing to play (the
    // sound is left out), and it ends. A viewer started again joins the push
    // at its next key frame, as any late viewer does.
    static constexpr int kMaxStarts = 5;

    static std::vector<std::string> argsFor(const std::string& url) {
        return {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-fpsprobesize", "0", "-threads", "1",
                "-rw_timeout", kSilentServerUs, "-analyzeduration", kFirstPictureWaitUs, "-i", url, "-an", "-vf",
                "scale=" + std::to_string(kWidth) + ":" + std::to_string(kHeight), "-pix_fmt", "gray",
                "-fps_mode", "passthrough", "-f", "rawvideo", "-flush_packets", "1", "pipe:1"};
    }

    void run() {
        std::string picture;
        long long lastDrawnMs = -1;
        int starts = 1;
        while (!stop_) {
            if (!ffmpeg_.readBytes(picture, kPictureBytes, kReadSlice)) {
                if (!ffmpeg_.outputEnded()) continue;
                if (figures_.pictures > 0 || starts >= kMaxStarts) break;
                ffmpeg_.stop();
                try {
                    ffmpeg_ = vrltest::ChildProcess(args_);
                } catch (const std::exception&) {
                    break;
                }
                ++starts;
                continue;
            }
            const long long arrivedMs = ScreenCounter::nowMs();
            ++figures_.pictures;
            const long long value = counter_.read(reinterpret_cast<const uint8_t*>(picture.data()), kWidth, kHeight);
            if (value < 0) continue;
            const long long drawnMs = ScreenCounter::drawnAt(value, arrivedMs);
            if (drawnMs < counter_.firstDrawnMs() || drawnMs < lastDrawnMs) {
                ++figures_.inconsistent;
                continue;
            }
            lastDrawnMs = drawnMs;
            figures_.latencyMs.push_back(arrivedMs - drawnMs);
        }
    }

    const ScreenCounter& counter_;
    const std::vector<std::string> args_;
    // Replaced by the reading thread only, stopped after it ended.
    vrltest::ChildProcess ffmpeg_;
    // Written by the reading thread only, read after it ended.
    Figures figures_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kitexample
