#pragma once
// The caller's extras in the example (--share-uid, --record, --push): its
// screen and the machine's sound shared into the call by the screen-share
// participant, the call recorded to a local file, and the screen with the
// call's and the machine's sound pushed live to an RTMP server. Each part
// is optional; stop() ends what was started, in the reverse order.
//
// Results of the recorder and the push arrive on their own threads, so
// everything they set is atomic.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "OXKit/LiveBroadcast/CorLiveRoomMgr.h"
#include "OXKit/LiveBroadcast/LiveCallback.h"
#include "OXKit/OXKit.h"
#include "OXKit/ScreenRecorder/recorder/RecorderManagerProtocol.h"
#include "OXKit/ShareClient/ScreenRecorderProtocol.h"
#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallManagerProtocol.h"
#include "examples/kit/CallEvents.h"

class ShareRecordPush {
public:
    struct Options {
        std::string app, secret, env, dataDir;
        long long shareUid = 0;  // 0: no screen share
        std::string recordPath;  // empty: no recording
        std::string pushUrl;     // empty: no live push
        int waitSeconds = 30;
    };

    ShareRecordPush(OXKit& kit, Options o) : kit_(kit), o_(std::move(o)) {}

    // Logs the screen-share participant in under its own user id, before the
    // call: it answers the invitation only once it is ready. False when it
    // could not log in.
    bool readyShare() {
        if (o_.shareUid == 0) return true;
        const auto start = std::chrono::steady_clock::now();
        share_ = ScreenRecorderProtocol::init();
        if (!share_->ready("", o_.app, o_.secret, o_.shareUid, o_.env, o_.dataDir + "/share", "")) return false;
        shareReadyMs = msSince(start);
        // The machine's sound goes out through the share: the main client
        // leaves it out of its own microphone's echo reference.
        kit_.setExternalAudioFilter(share_->getExternalAudioFilter());
        kit_.setScreenShareOpened(true, static_cast<uint64_t>(o_.shareUid));
        // ready leaves the share's sound muted: the machine's sound reaches
        // the call's members only once the application lets it out, here
        // before the call opens the share's audio device.
        share_->setMute(false);
        std::printf("screen share ready as %lld\n", o_.shareUid);
        return true;
    }

    // In the call: invites the share, starts the recording and the push.
    // False when one of them did not start.
    bool start(const std::shared_ptr<VRLCallManagerProtocol>& calls) {
        if (share_) {
            const auto info = calls->getCurrentCallInfo();
            if (!info) return false;
            shareInviteAtMs = CallEvents::monotonicMs();
            calls->inviteMultiparty({o_.shareUid}, info->sessionId, nullptr);
            std::printf("screen share invited\n");
        }
        if (!o_.recordPath.empty()) {
            recorder_ = RecorderManagerProtocol::init(calls);
            recorder_->addDelegate(recordEvents_);
            recorder_->start(o_.recordPath, "");
            if (!recorder_->isStarted()) return false;
            recordStart_ = std::chrono::steady_clock::now();
            std::printf("recording to %s\n", o_.recordPath.c_str());
        }
        if (!o_.pushUrl.empty()) {
            push_ = kit_.getLivePushMgr();
            if (!push_) return false;
            push_->RegCallback(pushEvents_);
            // The screen with the call's audio and what the machine plays.
            push_->SwitchPushVideoType(kPushScreen);
            push_->SwitchPushAudioType(kPushSystemWithCallAudio);
            push_->setWHBeforePush(kPushWidth, kPushHeight);
            if (!push_->setPushUrl(o_.pushUrl)) return false;
            const auto start = std::chrono::steady_clock::now();
            push_->StartPushStream(false);
            // The URL carries the stream key: it is not printed.
            if (!CallEvents::waitFor([&] { return pushEvents_->connected.load(); }, o_.waitSeconds)) return false;
            pushConnectMs = msSince(start);
            // What was captured before the connection is sent once it is up.
            pushStart_ = start;
            std::printf("pushing live\n");
        }
        return true;
    }

    // Ends the push, the recording and the share, each once its results
    // came. False when one of them did not end in time.
    bool stop() {
        bool ok = true;
        if (push_) {
            pushedMs = msSince(pushStart_);
            push_->StopPushStream();
            ok = CallEvents::waitFor([&] { return pushEvents_->stopped.load(); }, o_.waitSeconds) && ok;
            std::printf("push stopped\n");
        }
        if (recorder_) {
            recordedMs = msSince(recordStart_);
            recorder_->stop();
            ok = CallEvents::waitFor([&] { return recordEvents_->finished.load(); }, o_.waitSeconds) && ok;
            std::printf("recording finished\n");
        }
        if (share_) {
            // Letting go of the share ends its stack: it leaves the call.
            kit_.setScreenShareOpened(false, static_cast<uint64_t>(o_.shareUid));
            share_.reset();
            std::printf("screen share stopped\n");
        }
        return ok;
    }

    long long shareReadyMs = -1;
    long long shareInviteAtMs = -1;
    long long pushConnectMs = -1;
    // How long the recording and the connected push ran, by this clock.
    long long recordedMs = -1;
    long long pushedMs = -1;

private:
    static constexpr PushVideoType kPushScreen = 0;
    static constexpr PushAudioType kPushSystemWithCallAudio = 4;
    static constexpr int kPushWidth = 640;
    static constexpr int kPushHeight = 360;

    static long long msSince(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    }

    struct RecordEvents : RecorderManagerDelegate {
        void onRecordStateChanged(int) override {}
        void onRecordFinished(int state, const std::string&) override {
            finished = state == kStateFinished;
        }
        std::atomic<bool> finished{false};
    };
    struct PushEvents : LiveCallback {
        void OnConnectResult(int) override {}
        void OnStartResult(int) override {}
        void OnPushState(int code) override {
            if (code == 0) connected = true;
        }
        void OnStopResult(int code) override {
            if (code == 0) stopped = true;
        }
        void OnSendDelay(int) override {}
        std::atomic<bool> connected{false};
        std::atomic<bool> stopped{false};
    };

    OXKit& kit_;
    Options o_;
    std::shared_ptr<ScreenRecorderProtocol> share_;
    std::shared_ptr<RecorderManagerProtocol> recorder_;
    std::shared_ptr<CorLiveRoomMgr> push_;
    std::chrono::steady_clock::time_point recordStart_, pushStart_;
    const std::shared_ptr<RecordEvents> recordEvents_ = std::make_shared<RecordEvents>();
    const std::shared_ptr<PushEvents> pushEvents_ = std::make_shared<PushEvents>();
};
