#pragma once
// A recording stand-in for the session as receiver of the queues' frames and
// requests, and small helpers shared by the queue tests.

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "VRLSdwan/Queue/VRLAudioQueueInDelegate.h"
#include "VRLSdwan/Queue/VRLDataQueueInDelegate.h"
#include "VRLSdwan/Queue/VRLVideoQueueInDelegate.h"

namespace queuetest {

// Runs `f` on the receive queue's strand and returns its result: the queue's
// receive state belongs to that strand, and debug and sanitizer builds stop
// on a call from anywhere else. The test's thread runs the queue's context
// until the call is done (only until then: timers of other queues on the
// same context may wait for a clock the test holds still).
template <class Queue, class F>
auto onStrand(Queue& q, F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(q.strand(), [&task] { task(); });
    auto& io = static_cast<boost::asio::io_context&>(q.strand().context());
    io.restart();
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    return result.get();
}

inline shared_const_buffer bytes(const std::string& s) { return shared_const_buffer(s.data(), s.size()); }
inline shared_const_buffer pattern(size_t n, int salt) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(salt) * 13) & 0xFF);
    return bytes(s);
}

// One FEC symbol with a header of the test's choosing (what a hostile
// sender writes), its bytes all `fill`.
inline shared_const_buffer rawSymbol(short seq, uint32_t ttsize, uint16_t symSize, uint8_t blocks, uint8_t sbn,
                                     uint16_t esi, char fill = '\x01') {
    std::string b(11 + symSize, fill);
    const uint16_t s = static_cast<uint16_t>(seq);
    const char head[] = {static_cast<char>(s >> 8),        static_cast<char>(s),
                         static_cast<char>(ttsize >> 16),  static_cast<char>(ttsize >> 8),
                         static_cast<char>(ttsize),        static_cast<char>(symSize >> 8),
                         static_cast<char>(symSize),       static_cast<char>(blocks),
                         static_cast<char>(sbn),           static_cast<char>(esi >> 8),
                         static_cast<char>(esi)};
    b.replace(0, sizeof(head), head, sizeof(head));
    return bytes(b);
}

struct Frame {
    std::string payload;
    std::string context;
    short seq;
    long long uid;
};
struct Nack {
    VRLNackPacket nack;
    long long uid;
    bool flag;  // thumbnail or unicast
};

class RecordingDelegate : public VRLAudioQueueInDelegate, public VRLVideoQueueInDelegate, public VRLDataQueueInDelegate {
public:
    void didReceiveAudioData(shared_const_buffer p, shared_const_buffer c, short seq, long long uid) override {
        std::lock_guard<std::mutex> lk(mutex);
        frames.push_back({p.toString(), c.toString(), seq, uid});
    }
    bool didReceiveVideoData(shared_const_buffer p, shared_const_buffer c, short seq, long long uid) override {
        std::lock_guard<std::mutex> lk(mutex);
        frames.push_back({p.toString(), c.toString(), seq, uid});
        return acceptVideo;
    }
    void didReceiveData(shared_const_buffer p, shared_const_buffer c, short seq, long long uid) override {
        std::lock_guard<std::mutex> lk(mutex);
        frames.push_back({p.toString(), c.toString(), seq, uid});
    }
    void askForNack(const VRLNackPacket& n, long long uid, bool isThumb) override {
        std::lock_guard<std::mutex> lk(mutex);
        nacks.push_back({n, uid, isThumb});
    }
    void askForDataNack(const VRLNackPacket& n, long long uid, bool unicast) override {
        std::lock_guard<std::mutex> lk(mutex);
        nacks.push_back({n, uid, unicast});
    }
    void askForIFrameFrom(long long uid, bool isThumb) override {
        std::lock_guard<std::mutex> lk(mutex);
        iframeAsks.emplace_back(uid, isThumb);
    }
    std::vector<short> seqs() {
        std::lock_guard<std::mutex> lk(mutex);
        std::vector<short> v;
        for (const auto& f : frames) v.push_back(f.seq);
        return v;
    }

    std::mutex mutex;
    bool acceptVideo = true;
    std::vector<Frame> frames;
    std::vector<Nack> nacks;
    std::vector<std::pair<long long, bool>> iframeAsks;
};

}  // namespace queuetest
