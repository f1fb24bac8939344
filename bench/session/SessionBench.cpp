// Media session benchmark: frames per second and CPU per frame through the
// send queue, a loopback UDP link (0 % and 10 % seeded loss) and the receive
// queue, and the one-way latency the session adds, beside plain UDP loopback
// carrying datagrams of the same size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/session/UdpLoopbackLink.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr long long kSid = 31;
constexpr size_t kVideoBytes = 1500;
constexpr size_t kAudioBytes = 100;
constexpr int kThroughputMs = 3000;
// The sender pauses once more than 30 frames are undelivered: with none delivered, frame 31 still
// goes out and frame 32 has to wait.
constexpr int kWindow = 30;
constexpr int64_t kStallUs = 2000;
constexpr int kLatencyFrames = 400;
constexpr int kLatencyStepMs = 5;
constexpr int kErrorsOnly = 5;

// Sending and receiving happen in one process and read this one clock, so their stamps can be
// subtracted directly.
int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(vrl::KitClock::now().time_since_epoch()).count();
}
// Covers all threads of the process, so a figure per frame includes the sending side, the
// receiving side and their sockets.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
// Sorts its own copy and turns microseconds into milliseconds. For 400 values it picks indexes 200
// and 396; size × 99 / 100 stays below the size for any list that is not empty, and an empty one
// gives zeros.
std::pair<double, double> medianP99(std::vector<int64_t> v) {
    if (v.empty()) return {0, 0};
    std::sort(v.begin(), v.end());
    return {static_cast<double>(v[v.size() / 2]) / 1000.0, static_cast<double>(v[v.size() * 99 / 100]) / 1000.0};
}

// Matches arrivals with the send stamps by sequence number. The receiver's sink collects the
// figures, while the sender's sink serves to catch key frame requests. The mutex guards the maps
// and the latency lists; the frame count and the request flag are atomic and can be read without
// it.
class Sink : public VRLTransportSessionAudioDelegate, public VRLTransportSessionVideoDelegate {
public:
    void didReceiveAudioData(std::shared_ptr<VRLTransportSession>, shared_const_buffer, shared_const_buffer, short seq,
                             long long) override {
        note(audioSent, audioLatency, seq);
    }
    int requestJitterBufferAudioRepeatFactorOf(std::shared_ptr<VRLTransportSession>, long long) override { return 0; }
    void didReceiveVideoData(std::shared_ptr<VRLTransportSession>, shared_const_buffer, shared_const_buffer, short seq,
                             long long) override {
        // The count goes up before note() takes the mutex. A waiter holds that mutex from its
        // check until it sleeps, so it either sees the new count or is already asleep when the
        // notify comes. Counting after note() could lose a wakeup and cost the full timeout.
        ++videoFrames;
        note(videoSent, videoLatency, seq);
        delivered.notify_all();
    }
    void askForIFrameFrom(std::shared_ptr<VRLTransportSession>, long long, bool, std::shared_ptr<OXVideoDecoderCapacity>) override {
        // On the sender's sink this is picked up by the next sendVideo.
        keyWanted = true;
    }
    void requestUIInfoViewPos(std::shared_ptr<VRLTransportSession>, int*, int*, int*, int*, long long) override {}
    void notifyNotSeenInUI(const long long*, unsigned long) override {}
    void stopAcceptVideoForLowBandwidth(std::shared_ptr<VRLTransportSession>, bool) override {}
    void memberUIOfMeInfoChanged(std::shared_ptr<VRLTransportSession>, long long, std::shared_ptr<OXMemberUIOfMeInfo>) override {}
    void notifySelfDisplayed(bool) override {}

    void note(std::map<short, int64_t>& sent, std::vector<int64_t>& out, short seq) {
        // Read before locking, so waiting for the mutex does not count as latency.
        const int64_t t = nowUs();
        std::lock_guard<std::mutex> lk(mutex);
        auto it = sent.find(seq);
        // A sequence number without a stamp is ignored. The stamp is kept, so a second delivery of
        // the same frame would add a second value.
        if (it != sent.end()) out.push_back(t - it->second);
    }
    void sentAt(bool video, short seq) {
        std::lock_guard<std::mutex> lk(mutex);
        (video ? videoSent : audioSent)[seq] = nowUs();
    }

    // Waits until more than `count` video frames have arrived, at most `us`.
    void waitPast(long long count, int64_t us) {
        std::unique_lock<std::mutex> lk(mutex);
        // The predicate is checked first, so a frame that arrived since the caller read the count
        // ends the wait at once. A timeout returns just the same, and the caller has to look at
        // the count again.
        delivered.wait_for(lk, std::chrono::microseconds(us), [&] { return videoFrames.load() > count; });
    }

    std::mutex mutex;
    std::condition_variable delivered;
    // Kept apart because audio and video use the same sequence numbers.
    std::map<short, int64_t> videoSent, audioSent;
    std::vector<int64_t> videoLatency, audioLatency;
    std::atomic<long long> videoFrames{0};
    std::atomic<bool> keyWanted{false};
};

struct Pair {
    // The two seeds differ so that the directions do not lose in step, and are fixed so that each
    // run draws the same series.
    explicit Pair(double loss)
        : io(std::make_shared<boost::asio::io_context>()), work(io->get_executor()), a(loss, 1), b(loss, 2) {
        // The work guard keeps run() from returning while the context has nothing to do.
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io->run(); });
        // Both sockets are bound in their constructors, so the ports are known here.
        a.connect(b.port());
        b.connect(a.port());
        // The sockets are members of this object, so the shared pointers given to the sessions
        // must not delete them. The destructor therefore has to see the sessions gone before the
        // sockets are.
        auto sa = std::shared_ptr<VRLSessionSocket>(&a, [](VRLSessionSocket*) {});
        auto sb = std::shared_ptr<VRLSessionSocket>(&b, [](VRLSessionSocket*) {});
        sender = std::make_shared<VRLTransportSession>(VRLTransportSessionTypeDefault, kSid, 1,
                                                       VRLMetrix::initWithRelayList(nullptr, 1, kSid), sa, io, nullptr);
        receiver = std::make_shared<VRLTransportSession>(VRLTransportSessionTypeDefault, kSid, 2,
                                                         VRLMetrix::initWithRelayList(nullptr, 2, kSid), sb, io, nullptr);
        sender->init();
        receiver->init();
        receiver->setAudioDelegate(sink);
        receiver->setVideoDelegate(sink);
        sender->setVideoDelegate(senderSink);
    }
    // Closes the sessions, then joins the sockets' receive threads so that no datagram is still
    // being delivered. The context keeps running while the last references drain, for up to 2000
    // waits of 1 ms, since pending handlers may hold a session. After that the context is stopped
    // and its threads are joined.
    ~Pair() {
        sender->close();
        receiver->close();
        a.stop();
        b.stop();
        std::weak_ptr<VRLTransportSession> ws = sender, wr = receiver;
        sender.reset();
        receiver.reset();
        for (int i = 0; i < 2000 && !(ws.expired() && wr.expired()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        work.reset();
        io->stop();
        for (auto& t : threads) t.join();
    }
    void sendVideo(short seq, bool key) {
        std::string f(kVideoBytes, static_cast<char>(seq));
        // Stamped before the send, so the stamp exists when the frame arrives and time in the send
        // queue counts.
        sink->sentAt(true, seq);
        // A pending request is consumed by the exchange and yields one key frame. If key is
        // already true the exchange is skipped and the request stays for the next frame.
        sender->sendVideoData(shared_const_buffer(f.data(), f.size()), shared_const_buffer("vctx06", 6), seq,
                              key || senderSink->keyWanted.exchange(false), false);
    }
    void sendAudio(short seq) {
        std::string f(kAudioBytes, static_cast<char>(seq));
        sink->sentAt(false, seq);
        sender->sendAudioData(shared_const_buffer(f.data(), f.size()), shared_const_buffer("\xA0\0\0", 3), seq);
    }

    std::shared_ptr<boost::asio::io_context> io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::vector<std::thread> threads;
    UdpLoopbackSide a, b;
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    std::shared_ptr<Sink> senderSink = std::make_shared<Sink>();
    std::shared_ptr<VRLTransportSession> sender, receiver;
};

void throughput(double loss) {
    Pair p(loss);
    const double cpu0 = cpuSeconds();
    const int64_t t0 = nowUs();
    int sent = 0;
    int64_t stalledSince = 0;
    while (nowUs() - t0 < kThroughputMs * 1000LL) {
        // A window of frames in flight, so the receive queue sees a stream, not
        // a flood; a stream stalled by a lost symbol keeps going after a short
        // wait, since its repair runs on the stream's own later packets.
        // The wait sleeps until a frame arrives: polling here cost more CPU
        // than the session itself once loss made the stream stall.
        const long long delivered = p.sink->videoFrames.load();
        if (sent - delivered > kWindow) {
            const int64_t now = nowUs();
            if (stalledSince == 0) stalledSince = now;
            // With a stall first seen at 1000 µs and looked at again at 1500, 1500 µs of waiting
            // remain. From 3000 on, one frame is sent and the stall timer starts afresh, so a
            // lasting stall still sends about one frame every 2 ms.
            if (now - stalledSince < kStallUs) {
                p.sink->waitPast(delivered, kStallUs - (now - stalledSince));
                continue;
            }
        }
        stalledSince = 0;
        // Only the first frame is a key frame by itself. The cast wraps after 32767 to -32768, and
        // the sink's map takes the negative numbers as they come.
        p.sendVideo(static_cast<short>(sent), sent == 0);
        ++sent;
    }
    // Frames still in flight are not waited for. The cost is divided by delivered frames, so CPU
    // spent on lost ones raises it: 0.3 s for 6000 frames gives 50 µs.
    const double secs = static_cast<double>(nowUs() - t0) / 1e6;
    const double cpu = cpuSeconds() - cpu0;
    const long long got = p.sink->videoFrames.load();
    std::printf("  loss %2.0f%%: %lld of %d video frames of %zu bytes in %.1f s: %.0f frames/s, %.1f us CPU per frame\n",
                loss * 100, got, sent, kVideoBytes, secs, static_cast<double>(got) / secs,
                got ? cpu * 1e6 / static_cast<double>(got) : 0.0);
}

void latency(double loss) {
    Pair p(loss);
    for (int i = 0; i < kLatencyFrames; ++i) {
        p.sendVideo(static_cast<short>(i), i == 0);
        p.sendAudio(static_cast<short>(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(kLatencyStepMs));
    }
    // Gives the last frames and their repairs time to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Deliveries may still be running. The lock is declared after the Pair and so is released
    // before its destructor closes the sessions; a callback waiting for it could otherwise hold up
    // the shutdown.
    std::lock_guard<std::mutex> lk(p.sink->mutex);
    const auto v = medianP99(p.sink->videoLatency);
    const auto a = medianP99(p.sink->audioLatency);
    std::printf("  loss %2.0f%%: video one-way median %.3f ms, p99 %.3f ms (%zu frames); audio median %.3f ms, p99 %.3f "
                "ms (%zu frames; a group waits for four frames, %d ms apart here)\n",
                loss * 100, v.first, v.second, p.sink->videoLatency.size(), a.first, a.second,
                p.sink->audioLatency.size(), kLatencyStepMs);
}

// Outside reference: the same sizes over plain loopback UDP, one way.
void udpReference() {
    int rx = ::socket(AF_INET, SOCK_DGRAM, 0), tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The bind used port 0, so the port the kernel chose is read back into addr before the sender
    // connects to it.
    socklen_t len = sizeof addr;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
    ::connect(tx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::vector<int64_t> lat;
    std::thread reader([&] {
        std::vector<char> buf(65536);
        for (int i = 0; i < kLatencyFrames; ++i) {
            const ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
            if (n < static_cast<ssize_t>(sizeof(int64_t))) continue;
            int64_t sent = 0;
            std::memcpy(&sent, buf.data(), sizeof sent);
            lat.push_back(nowUs() - sent);
        }
    });
    // 1540 bytes, whose first 8 are overwritten with the send time.
    std::vector<char> payload(kVideoBytes + 40, 'x');
    for (int i = 0; i < kLatencyFrames; ++i) {
        const int64_t t = nowUs();
        std::memcpy(payload.data(), &t, sizeof t);
        (void)::send(tx, payload.data(), payload.size(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(kLatencyStepMs));
    }
    // The reader fills the list without a lock, so it must have ended before the list is read.
    reader.join();
    ::close(rx);
    ::close(tx);
    const auto r = medianP99(lat);
    std::printf("  plain UDP loopback, %zu-byte datagrams: one-way median %.3f ms, p99 %.3f ms\n", payload.size(),
                r.first, r.second);
}
}  // namespace

// With "--loss P" (percent) only the throughput at that loss runs, for a
// profiler to look at one case.
int main(int argc, char** argv) {
    setStdoutLevel(kErrorsOnly);
    if (argc == 3 && std::strcmp(argv[1], "--loss") == 0) {
        constexpr double kPercent = 100.0;
        // The argument is a percentage: 10 becomes a drop chance of 0.10.
        throughput(std::atof(argv[2]) / kPercent);
        return 0;
    }
    std::printf("media session over loopback UDP (send queue, wire, receive queue)\nthroughput:\n");
    throughput(0.0);
    throughput(0.10);
    std::printf("latency:\n");
    latency(0.0);
    latency(0.10);
    udpReference();
    return 0;
}
