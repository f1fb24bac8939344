#pragma once
// Receive side of one member's video. It accepts the stream its request mode
// selects (10 main, 1 thumbnail, 0 none), reassembles frames from their FEC
// symbols, and hands complete frames over strictly in order, except that a
// complete key frame may overtake older incomplete frames. It asks for missing
// symbols and for key frames whenever it loses the thread of the stream,
// within the session's request budget (sender ids cost a relay nothing, and
// each queue would otherwise ask on its own account); frames that never
// arrived are asked for only once the stream has handed one over. It has no
// timers: all work happens while a payload is processed, on the queue's
// strand.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "VRLSdwan/Queue/VRLReceiveBudget.h"
#include "VRLSdwan/Queue/VRLVideoFrame.h"
#include "VRLSdwan/Queue/VRLVideoQueueInDelegate.h"
#include "VRLSdwan/Utils/shared_buffer.h"
#include "VRLSdwan/Utils/VRLStrandAssert.h"

class VRLMetrix;

class VRLVideoQueueIn : public std::enable_shared_from_this<VRLVideoQueueIn> {
public:
    // Bytes a member's video may hold under reassembly (symbols and their
    // bookkeeping): its largest key frame (4 MiB) with every repair symbol,
    // and the frames after it. Beyond it (or beyond the queue's part of the
    // session's budget) the oldest incomplete frame goes first.
    static constexpr size_t kMaxHeldBytes = size_t{16} << 20;
    static constexpr int kModeNone = 0;
    static constexpr int kModeThumb = 1;
    static constexpr int kModeMain = 10;
    static constexpr int64_t kIFrameAskIntervalMs = 501;
    static constexpr int kOutdatedLogDistance = -10;
    static constexpr int kResetDistance = -100;
    static constexpr int64_t kResetSilenceMs = 5001;
    static constexpr int kFarAhead = 61;
    static constexpr int64_t kStaleFrontMs = 2001;
    static constexpr int kSpreadSlack = 10;
    static constexpr size_t kMaxFrames = 61;
    static constexpr size_t kAskIFrameAt = 30;
    static constexpr int kEarlyGapSlack = 4;
    static constexpr int kEarlyIncomplete = 5;
    static constexpr size_t kEarlyQueueSlack = 10;
    static constexpr int kMaxNackFrames = 10;
    static constexpr int kMaxNackTries = 4;
    static constexpr int kBusyNackTries = 2;
    static constexpr int kNackStepMs = 50;
    static constexpr int kRttMinMs = 40;
    static constexpr int kRttMaxMs = 100;
    static constexpr int kRttMaxLowEndMs = 200;
    static constexpr int kGapNackMs = 100;
    static constexpr float kBusyCpuPercent = 85.0f;
    static constexpr size_t kMaxHexDump = 6144;
    static constexpr uint32_t kRefusedLogOdds = 10;
    static constexpr uint32_t kWaitingLogOdds = 50;
    static constexpr uint32_t kOutdatedLogOdds = 50;

    VRLVideoQueueIn(std::shared_ptr<VRLMetrix> metrix, long long uid, std::shared_ptr<VRLVideoQueueInDelegate> delegate,
                    boost::asio::io_context& ctx, std::shared_ptr<VRLReceiveBudget> budget = nullptr);

    // The budget is the session's, shared by all its receive queues (none:
    // the queue's own limits alone).
    // One received video payload; must run on strand().
    void processVideoPayload(const shared_const_buffer& payload, bool isIFrame, bool isThumb);
    void postVideoPayload(const shared_const_buffer& payload, bool isIFrame, bool isThumb);
    // Any thread.
    void setVideoRequestMode(int mode);
    int videoRequestMode() const { return requestMode_.load(); }
    // Sets the mode of a queue nobody else sees yet, without asking for a key
    // frame (the maker asks once the queue is in place).
    void presetVideoRequestMode(int mode) { requestMode_ = mode; }
    // The rate-limited key-frame request.
    void needAskForIframe(bool isThumb);

    boost::asio::strand<boost::asio::io_context::executor_type>& strand() { return strand_; }
    long long uid() const { return uid_; }
    // Strand-only views for tests.
    size_t queuedFramesForTesting() const {
        VRL_RUN_ON(onStrand_);
        return inQueue_.size();
    }
    int16_t lastSeq() const {
        VRL_RUN_ON(onStrand_);
        return lastSeq_;
    }
    bool waitingForIFrame() const { return waitingForIFrame_.load(); }
    size_t heldBytesForTesting() const;
    // Any thread: whether a frame was ever handed over, and when the last
    // one was (when the queue was made if never; steady ms).
    bool hasDelivered() const { return account_->delivered(); }
    int64_t lastDeliveryMs() const { return account_->lastDeliveryMs(); }

private:
    enum class Delivery { kDelivered, kRefused, kFailed, kContextZero };
    Delivery decodeAndDeliver(VRLVideoFrame& frame, bool early, bool isThumb) VRL_REQUIRES(onStrand_);
    // Where a frame of sequence `seq` belongs in the queue (after every older one).
    size_t slotOf(int16_t seq) const VRL_REQUIRES(onStrand_);
    size_t placePacket(const std::shared_ptr<VRLRaptorPacket>& packet, bool isIFrame, bool& stored) VRL_REQUIRES(onStrand_);
    void restartFromKeyFrame(bool isThumb) VRL_REQUIRES(onStrand_);
    void earlyKeyFrame(size_t pos, bool isThumb) VRL_REQUIRES(onStrand_);
    void deliverInOrder(bool isThumb) VRL_REQUIRES(onStrand_);
    void clearIfStale(const VRLRaptorPacket& packet, bool isIFrame, bool isThumb) VRL_REQUIRES(onStrand_);
    void askForMissing(size_t pos, bool isThumb) VRL_REQUIRES(onStrand_);
    // Drops the oldest incomplete frames other than `keep` until n more bytes
    // fit the budget; false when they still do not.
    bool makeRoom(size_t n, const VRLVideoFrame& keep) VRL_REQUIRES(onStrand_);
    // Whether the session's budget admits one more request now.
    bool requestAllowed();

    const std::shared_ptr<VRLMetrix> metrix_;
    const long long uid_;
    const std::shared_ptr<VRLVideoQueueInDelegate> delegate_;
    const std::shared_ptr<VRLReceiveBudget> budget_;
    const std::shared_ptr<VRLReceiveBudget::Account> account_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    vrl::StrandChecker<boost::asio::strand<boost::asio::io_context::executor_type>> onStrand_{strand_,
                                                                                          "VRLVideoQueueIn::strand_"};
    std::deque<std::shared_ptr<VRLVideoFrame>> inQueue_ VRL_GUARDED_BY(onStrand_);
    int16_t lastSeq_ VRL_GUARDED_BY(onStrand_) = 0;
    int64_t lastGapNackTime_ VRL_GUARDED_BY(onStrand_) = 0;
    // Shared with setVideoRequestMode's callers.
    std::atomic<bool> waitingForIFrame_{true};
    std::atomic<int64_t> lastIFrameAskTime_{0};
    std::atomic<int64_t> lastNewerPacketTime_;
    std::atomic<int> requestMode_{kModeMain};
};
