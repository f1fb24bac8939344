#pragma once
// What the example listens to on the call manager: it waits for an
// invitation, the established call, the other side's data and the call's
// end. Every other callback keeps the delegate's empty default. Callbacks
// arrive on the call manager's queue or on engine threads, so everything
// here is atomic.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "VRLKit/Call/VRLCallManagerDelegate.h"
#include "VRLKit/Call/VRLCallStatus.h"
#include "examples/kit/VideoDump.h"

class CallEvents : public VRLCallManagerDelegate {
public:
    std::atomic<long long> invitedBy{0};
    std::atomic<bool> established{false};
    std::atomic<bool> ended{false};
    // The other side refused the call or was busy: no call will come of it.
    std::atomic<bool> refused{false};
    std::atomic<bool> dataReceived{false};
    // When the call was established and when it ended, in ms of the
    // monotonic clock, which every process of the machine shares: the two
    // sides' moments can be compared (-1 until it happens).
    std::atomic<long long> establishedAtMs{-1};
    std::atomic<long long> endedAtMs{-1};
    // The last status's downlink loss (%) and round trip (ms); -1 before one.
    std::atomic<int> lossDown{-1};
    std::atomic<int> rttMs{-1};
    // Set before the delegate is registered (--video-dump).
    std::shared_ptr<const VideoDump> videoDump;

    static long long monotonicMs(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    }

    // Polls `what` until it holds or `seconds` pass.
    static bool waitFor(const std::function<bool()>& what, int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!what()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        return true;
    }

    void onReceiveInvite(long long, long long caller, VRLCallMediaType, std::string) override { invitedBy = caller; }
    void onCallEstablished(long long) override {
        establishedAtMs = monotonicMs();
        established = true;
    }
    // The other form of the end callback keeps its default.
    using VRLCallManagerDelegate::onCallEnd;
    void onCallEnd(long long, int) override {
        endedAtMs = monotonicMs();
        ended = true;
    }
    // Prints the first data the other side sent.
    void onAppDataReceived(const char* bytes, unsigned long length, long long from) override {
        if (bytes == nullptr || dataReceived.exchange(true)) return;
        std::printf("data from %lld: %.*s\n", from, static_cast<int>(length), bytes);
    }

    void onReceiveRejected(long long, long long, int) override { refused = true; }
    void onReceiveBusy(long long, long long) override { refused = true; }
    // Prints the first image each member's video brings.
    void onRemoteVideoFrameReady(std::shared_ptr<OXVideoImageBuffer> image, std::shared_ptr<VRLVideoFrameContext>,
                                 long long from) override {
        if (!image) return;
        if (videoDump) videoDump->write(*image, from);
        {
            std::lock_guard<std::mutex> lock(videoMutex_);
            if (!videoFrom_.insert(from).second) return;
        }
        std::printf("video from %lld at %lld\n", from, monotonicMs());
    }
    // The call's loss and round trip, from its once-a-second status.
    void onCallStatus(std::shared_ptr<VRLCallStatus> status) override {
        if (!status) return;
        lossDown = status->lossRateDown;
        rttMs = status->rtt;
    }

private:
    static constexpr int kPollMs = 10;
    std::mutex videoMutex_;
    std::set<long long> videoFrom_;
};
