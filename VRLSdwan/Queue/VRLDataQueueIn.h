#pragma once
// Receive side of one member's data channel: two independent streams in
// separate sequence spaces. Broadcast frames are handed over strictly in
// order; unicast frames as soon as the front frame is complete. Right after a
// stream (re)starts the first delivery waits up to 200 ms for earlier frames.
// Every 500 ms the queue asks for missing symbols of incomplete frames and for
// broadcast frames that never arrived (once the stream has handed a frame
// over), within its own request budget and the session's, and only while the
// sender keeps sending; a frame that cannot be completed is given up after
// 60 s idle or when 241 frames are queued, or sooner when the byte budget
// needs its room.
//
// All work runs on the queue's strand; the timers hold the queue weakly.

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "VRLSdwan/Queue/VRLDataFrame.h"
#include "VRLSdwan/Queue/VRLDataQueueInDelegate.h"
#include "VRLSdwan/Queue/VRLReceiveBudget.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLRateWindow.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class VRLMetrix;

class VRLDataQueueIn : public std::enable_shared_from_this<VRLDataQueueIn> {
public:
    // Bytes both streams together may hold under reassembly (symbols and
    // their bookkeeping): the largest frame the FEC layout carries, with its
    // repair symbols. Beyond it (or beyond the queue's part of the session's
    // budget) the oldest incomplete frame goes first.
    static constexpr size_t kMaxHeldBytes = size_t{16} << 20;
    // A stream that has sent nothing new for this long is no longer asked
    // for anything: the frames it never sent are forgotten, and its
    // incomplete frames wait (asked for again once it sends).
    static constexpr int64_t kQuietSenderMs = 10000;
    static constexpr int64_t kNackIntervalMs = 500;
    static constexpr int64_t kFirstDeliveryDelayMs = 200;
    static constexpr int64_t kDiscardIdleMs = 60000;
    static constexpr size_t kDiscardQueued = 241;
    static constexpr int kOutdatedLogDistance = -10;
    static constexpr int kResetDistance = -100;
    static constexpr int64_t kResetSilenceMs = 10001;
    static constexpr int kMissedWindow = 9;
    static constexpr int kMissedSpan = 49;
    static constexpr size_t kDuplicateLogQueued = 8;
    static constexpr int kSpreadSlack = 120;
    static constexpr int kGapFillFrames = 3;
    static constexpr int kWalkFrames = 7;
    static constexpr int kMaxNackTries = 9;
    static constexpr int kNackBaseMs = 100;
    static constexpr int kNackUnitMs = 100;
    static constexpr int kNackUnitLowEndMs = 200;
    static constexpr int kNackExpCap = 6;
    static constexpr int kNackLongFactor = 70;
    static constexpr uint32_t kSkipLogOdds = 7;
    static constexpr uint32_t kUnicastOutdatedOdds = 20;
    static constexpr uint32_t kBroadcastOutdatedOdds = 50;
    static constexpr size_t kCheckAfterPos = 4;
    static constexpr size_t kCheckQueued = 5;
    // Before the first delivery a late packet may move the stream's start
    // back by at most this many frames (reordering, not a new stream): the
    // sender controls the numbers, and a start far back would make every
    // frame in between a gap to ask for.
    static constexpr int kMaxRewindFrames = 16;
    // Frames never seen that the queue asks for at once, and the steps one
    // pass walks over gaps: fixed windows whatever the sequence numbers.
    static constexpr size_t kMaxMissingFrames = 256;
    static constexpr int kMaxGapSteps = kSpreadSlack;
    // What the slot of a frame never seen holds on the queue's account: the
    // frame object and its entry in the table.
    static constexpr size_t kMissingSlotBytes = VRLFecFrame::kFrameBytes + 64;
    // Retransmission requests per stream and second (whole frames and symbols).
    static constexpr uint32_t kMaxNacksPerSecond = 100;
    static constexpr int64_t kNackBudgetMs = 1000;

    // Makes the queue and starts its retransmission cycle.
    static std::shared_ptr<VRLDataQueueIn> init(std::shared_ptr<VRLMetrix> metrix, long long uid,
                                                std::shared_ptr<VRLDataQueueInDelegate> delegate,
                                                boost::asio::io_context& ctx,
                                                std::shared_ptr<VRLReceiveBudget> budget = nullptr);
    VRLDataQueueIn(std::shared_ptr<VRLMetrix> metrix, long long uid, std::shared_ptr<VRLDataQueueInDelegate> delegate,
                   boost::asio::io_context& ctx, std::shared_ptr<VRLReceiveBudget> budget = nullptr);
    ~VRLDataQueueIn();

    // Strand only.
    void processDataPayload(const shared_const_buffer& payload, bool unicast);
    void processDataPayload(const shared_const_buffer& payload) { processDataPayload(payload, false); }
    void postDataPayload(const shared_const_buffer& payload, bool unicast);
    void checkUnicastInQueue();
    void checkInQueue(size_t pos);
    void checkIfNeedNack();
    void timerNack();
    // Stops the timers (the session's close); the queue stays usable.
    void stop();

    boost::asio::strand<boost::asio::io_context::executor_type>& strand() { return strand_; }
    long long uid() const { return uid_; }
    // Strand-only views for tests.
    size_t queuedFramesForTesting(bool unicast) const { return unicast ? unicastInQueue_.size() : inQueue_.size(); }
    int16_t lastSeqid(bool unicast) const { return unicast ? lastUnicastSeqid_ : lastSeqid_; }
    bool waiting(bool unicast) const { return unicast ? waitingForUnicastData_ : waitingForData_; }
    size_t missingCountForTesting() const { return missingFrames_.size(); }
    size_t heldBytesForTesting() const;
    // Any thread: whether a frame was ever handed over, and when the last
    // one was (when the queue was made if never; steady ms).
    bool hasDelivered() const { return account_->delivered(); }
    int64_t lastDeliveryMs() const { return account_->lastDeliveryMs(); }

    // Wait before request number t + 1 of a frame (unit 100 or 200 ms).
    static int64_t nackWaitMs(int t, int unit);

private:
    using FrameQueue = std::deque<std::shared_ptr<VRLDataFrame>>;
    enum class Delivery { kDelivered, kFailed };
    Delivery decodeAndDeliver(VRLDataFrame& frame);
    void processUnicast(const std::shared_ptr<VRLRaptorPacket>& packet);
    void processBroadcast(const std::shared_ptr<VRLRaptorPacket>& packet);
    // Places a packet of a newer frame; the index of the frame that took it,
    // or npos when it was refused.
    size_t place(FrameQueue& q, const std::shared_ptr<VRLRaptorPacket>& packet, bool unicast, bool committed,
                 int16_t last);
    void armDelay(bool unicast);
    bool due(const VRLDataFrame& f, int64_t now, int unit) const;
    void askFrame(VRLDataFrame& f, bool unicast, int64_t now);
    void logAsk(const VRLDataFrame& f, const VRLNackPacket& nack, bool unicast) const;
    // Whether the stream's request budget, and the session's, admit one
    // more request now.
    bool nackAllowed(bool unicast, int64_t now);
    // Drops the oldest incomplete frames other than `keep` (those of the
    // packet's own stream first) until n more bytes fit the budget; false
    // when they still do not.
    bool makeRoom(size_t n, const VRLDataFrame& keep, bool unicast);

    const long long uid_;
    const std::shared_ptr<VRLDataQueueInDelegate> delegate_;
    const std::shared_ptr<VRLReceiveBudget> budget_;
    const std::shared_ptr<VRLReceiveBudget::Account> account_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    // Strand only.
    FrameQueue inQueue_;
    FrameQueue unicastInQueue_;
    int16_t lastSeqid_ = 0;
    int16_t lastUnicastSeqid_ = 0;
    bool waitingForData_ = true;
    bool waitingForUnicastData_ = true;
    int64_t lastNewerTime_ = 0;
    int64_t lastNewerUnicastTime_ = 0;
    bool committed_ = false;
    bool unicastCommitted_ = false;
    int64_t leftWaitingTime_ = 0;
    int64_t unicastLeftWaitingTime_ = 0;
    int16_t firstSeqid_ = 0;
    int16_t firstUnicastSeqid_ = 0;
    bool delayArmed_ = false;
    bool stopped_ = false;
    bool unicastDelayArmed_ = false;
    std::unordered_map<int16_t, std::shared_ptr<VRLDataFrame>> missingFrames_;
    VRLRateWindow broadcastNacks_{kMaxNacksPerSecond, kNackBudgetMs};
    VRLRateWindow unicastNacks_{kMaxNacksPerSecond, kNackBudgetMs};
    uint64_t farRewinds_ = 0;
    std::shared_ptr<vrl::SteadyTimer> nackTimer_;
    std::shared_ptr<vrl::SteadyTimer> delayTimer_;
    std::shared_ptr<vrl::SteadyTimer> unicastDelayTimer_;
};
