#pragma once
// Recording engines for a media session, a call member (session plus the
// facade's worker threads) and the exchange a call test runs between two
// members: audio, main and thumbnail video, broadcast and unicast data.

#include <atomic>
#include <chrono>
#include <functional>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace sessiontest {

enum Stream { kAudio, kMain, kThumb, kBroadcast, kUnicast, kStreams };

// Deterministic frame bytes: every frame of every stream differs.
inline std::string frameBytes(int stream, int seq, size_t n) {
    std::string s(n, '\0');
    uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(seq + 1) + 0x85EBCA6Bu * static_cast<uint32_t>(stream + 1);
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x);
    }
    return s;
}
// Range of main-video frame sizes above their 300-byte floor; a call test
// over real relays keeps the bitrate where the metrics leave audio its repair.
inline std::atomic<int>& mainVideoSpan() {
    static std::atomic<int> span{3900};
    return span;
}
inline size_t frameSize(int stream, int seq) {
    switch (stream) {
    case kAudio: return 60 + static_cast<size_t>(seq * 37 % 100);
    case kMain: return 300 + static_cast<size_t>(seq * 331 % mainVideoSpan().load());
    case kThumb: return 200 + static_cast<size_t>(seq * 53 % 400);
    case kBroadcast: return 50 + static_cast<size_t>(seq * 97 % 1500);
    default: return 30 + static_cast<size_t>(seq * 71 % 800);
    }
}
inline shared_const_buffer buf(const std::string& s) { return shared_const_buffer(s.data(), s.size()); }

struct Received {
    int stream;
    short seq;
    bool exact;
    int64_t arrivalMs;
};

class RecordingEngines : public VRLTransportSessionAudioDelegate,
                         public VRLTransportSessionVideoDelegate,
                         public VRLTransportSessionDataDelegate,
                         public VRLTransportSessionDelegate {
public:
    void didReceiveAudioData(std::shared_ptr<VRLTransportSession>, shared_const_buffer p, shared_const_buffer c,
                             short seq, long long) override {
        record(kAudio, seq, p, c.size() == 3);
    }
    int requestJitterBufferAudioRepeatFactorOf(std::shared_ptr<VRLTransportSession>, long long) override { return 0; }
    void didReceiveVideoData(std::shared_ptr<VRLTransportSession>, shared_const_buffer p, shared_const_buffer c,
                             short seq, long long) override {
        const int stream = c.toString() == "thumb!" ? kThumb : kMain;
        record(stream, seq, p, true);
    }
    void askForIFrameFrom(std::shared_ptr<VRLTransportSession>, long long, bool isThumb,
                          std::shared_ptr<OXVideoDecoderCapacity>) override {
        (isThumb ? thumbKeyWanted : mainKeyWanted) = true;
        ++keyRequests;
    }
    void requestUIInfoViewPos(std::shared_ptr<VRLTransportSession>, int*, int*, int*, int*, long long) override {}
    void notifyNotSeenInUI(const long long*, unsigned long) override {}
    void stopAcceptVideoForLowBandwidth(std::shared_ptr<VRLTransportSession>, bool) override {}
    void memberUIOfMeInfoChanged(std::shared_ptr<VRLTransportSession>, long long,
                                 std::shared_ptr<OXMemberUIOfMeInfo>) override {}
    void notifySelfDisplayed(bool) override {}
    void didReceiveData(std::shared_ptr<VRLTransportSession>, shared_const_buffer p, shared_const_buffer c, short seq,
                        long long) override {
        record(c.toString() == "uni" ? kUnicast : kBroadcast, seq, p, true);
    }
    void sessionOnEvent(std::shared_ptr<VRLTransportSession>, VRLDeviceStatusEvent e, long long uid) override {
        std::lock_guard<std::mutex> lk(mutex);
        events.emplace_back(e, uid);
    }

    void record(int stream, short seq, const shared_const_buffer& p, bool contextOk) {
        const bool exact = contextOk && p.toString() == frameBytes(stream, seq, frameSize(stream, seq));
        std::lock_guard<std::mutex> lk(mutex);
        received.push_back({stream, seq, exact, vrl::KitClock::steadyMs()});
    }
    std::vector<Received> of(int stream) {
        std::lock_guard<std::mutex> lk(mutex);
        std::vector<Received> out;
        for (const auto& r : received)
            if (r.stream == stream) out.push_back(r);
        return out;
    }

    std::mutex mutex;
    std::vector<Received> received;
    std::vector<std::pair<VRLDeviceStatusEvent, long long>> events;
    std::atomic<bool> mainKeyWanted{false}, thumbKeyWanted{false};
    std::atomic<int> keyRequests{0};
};

// The facade's io_context with its two worker threads.
class Workers {
public:
    explicit Workers(int n = 2) : io(std::make_shared<boost::asio::io_context>()), work_(io->get_executor()) {
        for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io->run(); });
    }
    ~Workers() { stop(); }
    void stop() {
        work_.reset();
        io->stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    std::shared_ptr<boost::asio::io_context> io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

struct Member {
    // With a UI application the session reports its layout (which members it shows, and how big).
    Member(long long uid, long long sid, std::shared_ptr<VRLSessionSocket> socket,
           std::shared_ptr<VRLMetrix> metrix = nullptr, std::shared_ptr<VRLUIApplication> uiApp = nullptr)
        : uid(uid) {
        if (!metrix) metrix = VRLMetrix::initWithRelayList(nullptr, uid, sid);
        session = std::make_shared<VRLTransportSession>(VRLTransportSessionTypeDefault, sid, uid, metrix,
                                                        std::move(socket), workers.io, std::move(uiApp));
        session->setAudioDelegate(engines);
        session->setVideoDelegate(engines);
        session->setDataDelegate(engines);
        session->setDelegate(engines);
    }
    // Closes the session and lets the work already posted for it drain on the
    // worker threads, as the facade's threads would, before stopping them.
    ~Member() {
        if (session) {
            session->close();
            std::weak_ptr<VRLTransportSession> weak = session;
            session.reset();
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!weak.expired() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        workers.stop();
    }

    void noteSent(int stream, int seq) {
        std::lock_guard<std::mutex> lk(sentMutex);
        sentAt[stream][seq] = vrl::KitClock::steadyMs();
    }
    int64_t sentTime(int stream, int seq) {
        std::lock_guard<std::mutex> lk(sentMutex);
        auto it = sentAt[stream].find(seq);
        return it == sentAt[stream].end() ? -1 : it->second;
    }

    const long long uid;
    std::mutex sentMutex;
    std::map<int, int64_t> sentAt[kStreams];
    Workers workers;
    std::shared_ptr<RecordingEngines> engines = std::make_shared<RecordingEngines>();
    std::shared_ptr<VRLTransportSession> session;
};

struct ExchangePlan {
    int audio = 1000;
    int video = 300;  // per stream
    int data = 100;   // per form
    // Frames after the counted ones that let the last counted video frames
    // draw their retransmission requests.
    int videoTail = 12;
    int stepMs = 3;
    // Which stream the receiver takes from this sender: the first video packet
    // decides (main first: main).
    bool mainFirst = true;
    // After the counted frames the call goes on (video only: its repair runs on
    // the stream's own packets) while this says the receiver still lacks
    // some, for at most tailLimitMs.
    std::function<bool()> stillNeeded;
    int tailStepMs = 20;
    int64_t tailLimitMs = 10000;
};

// Sends the plan's frames from `from` to `to` (paced on the real clock).
inline void sendPlan(Member& from, long long toUid, const ExchangePlan& plan) {
    auto& s = *from.session;
    const shared_const_buffer audioCtx = buf(std::string("\xA0\x00\x07", 3));
    int v = 0, d = 0;
    const int steps = std::max(plan.audio, (plan.video + plan.videoTail) * 3);
    for (int i = 0; i < steps; ++i) {
        if (i < plan.audio) from.noteSent(kAudio, i);
        if (i < plan.audio)
            s.sendAudioData(buf(frameBytes(kAudio, i, frameSize(kAudio, i))), audioCtx, static_cast<short>(i));
        if (i % 3 == 0 && v < plan.video + plan.videoTail) {
            // Key frames: the first, and whenever the receiver asks. A periodic
            // one would let the receiver give up older incomplete frames.
            const bool mainKey = v == 0 || from.engines->mainKeyWanted.exchange(false);
            const bool thumbKey = v == 0 || from.engines->thumbKeyWanted.exchange(false);
            auto sendMain = [&] {
                s.sendVideoData(buf(frameBytes(kMain, v, frameSize(kMain, v))), buf("main!!"), static_cast<short>(v),
                                mainKey, false);
            };
            auto sendThumb = [&] {
                s.sendVideoData(buf(frameBytes(kThumb, v, frameSize(kThumb, v))), buf("thumb!"), static_cast<short>(v),
                                thumbKey, true);
            };
            from.noteSent(kMain, v);
            from.noteSent(kThumb, v);
            if (plan.mainFirst) {
                sendMain();
                sendThumb();
            } else {
                sendThumb();
                sendMain();
            }
            ++v;
        }
        if (i % 10 == 0 && d < plan.data) {
            from.noteSent(kBroadcast, d);
            from.noteSent(kUnicast, d);
            s.sendData(buf(frameBytes(kBroadcast, d, frameSize(kBroadcast, d))), buf("bro"), static_cast<short>(d));
            s.sendData(buf(frameBytes(kUnicast, d, frameSize(kUnicast, d))), buf("uni"), static_cast<short>(d), toUid);
            ++d;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(plan.stepMs));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(plan.tailLimitMs);
    while (plan.stillNeeded && plan.stillNeeded() && std::chrono::steady_clock::now() < end) {
        const bool mainKey = from.engines->mainKeyWanted.exchange(false);
        const bool thumbKey = from.engines->thumbKeyWanted.exchange(false);
        s.sendVideoData(buf(frameBytes(kMain, v, frameSize(kMain, v))), buf("main!!"), static_cast<short>(v), mainKey,
                        false);
        s.sendVideoData(buf(frameBytes(kThumb, v, frameSize(kThumb, v))), buf("thumb!"), static_cast<short>(v),
                        thumbKey, true);
        ++v;
        std::this_thread::sleep_for(std::chrono::milliseconds(plan.tailStepMs));
    }
}

struct StreamReport {
    size_t delivered = 0;     // distinct counted frames delivered byte-exact
    size_t duplicates = 0;
    size_t corrupted = 0;
    bool inOrder = true;
    int firstSeq = -1;        // first delivered (video: the first key frame)
    double medianDelayMs = 0;
};

inline StreamReport reportOf(RecordingEngines& e, int stream, int counted) {
    StreamReport r;
    std::set<short> seen;
    int last = -1;
    for (const auto& f : e.of(stream)) {
        if (f.seq >= counted || f.seq < 0) continue;
        if (!f.exact) ++r.corrupted;
        if (!seen.insert(f.seq).second) {
            ++r.duplicates;
            continue;
        }
        if (r.firstSeq < 0) r.firstSeq = f.seq;
        if (f.seq <= last) r.inOrder = false;
        last = f.seq;
        if (f.exact) ++r.delivered;
    }
    return r;
}

// Delay from the sender's call to the receiver's delivery, per delivered
// counted frame: median and 99th percentile in ms.
inline std::pair<double, double> delayOf(Member& sender, RecordingEngines& receiver, int stream, int counted) {
    std::vector<int64_t> d;
    std::set<short> seen;
    for (const auto& f : receiver.of(stream)) {
        if (f.seq < 0 || f.seq >= counted || !seen.insert(f.seq).second) continue;
        const int64_t sent = sender.sentTime(stream, f.seq);
        if (sent >= 0) d.push_back(f.arrivalMs - sent);
    }
    if (d.empty()) return {0, 0};
    std::sort(d.begin(), d.end());
    return {static_cast<double>(d[d.size() / 2]), static_cast<double>(d[(d.size() * 99) / 100])};
}

// Waits until `pred` holds or the time runs out.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace sessiontest
