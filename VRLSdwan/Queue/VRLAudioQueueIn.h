#pragma once
// Receive side of one member's audio. Every source symbol is a whole frame,
// so a frame is handed over the moment its own symbol arrives; once a group
// holds as many packets as it has frames it is decoded, the frames that never
// arrived are handed over from the rebuilt transfer and the hitchhike block
// goes to the metrics. Recovered frames may therefore follow later ones; the
// jitter buffer puts them back in order.
//
// All work runs on the queue's strand; the session posts payloads there.

#include <cstdint>
#include <deque>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "VRLSdwan/Queue/VRLAudioGroup.h"
#include "VRLSdwan/Queue/VRLAudioQueueInDelegate.h"
#include "VRLSdwan/Queue/VRLReceiveBudget.h"
#include "VRLSdwan/Utils/shared_buffer.h"
#include "VRLSdwan/Utils/VRLStrandAssert.h"

class VRLMetrix;

class VRLAudioQueueIn : public std::enable_shared_from_this<VRLAudioQueueIn> {
public:
    // Bytes a member's audio groups may hold (symbols and their
    // bookkeeping). Fifty groups of the largest audio frames stay well below
    // it: a group takes nothing more once it has decoded. Beyond it (or
    // beyond the queue's part of the session's budget) the oldest group goes
    // first.
    static constexpr size_t kMaxHeldBytes = size_t{2} << 20;
    static constexpr size_t kMaxGroups = 50;
    static constexpr size_t kFullHeader = 4;
    static constexpr size_t kShortHeader = 2;

    VRLAudioQueueIn(std::shared_ptr<VRLMetrix> metrix, long long uid, std::shared_ptr<VRLAudioQueueInDelegate> delegate,
                    boost::asio::io_context& ctx, std::shared_ptr<VRLReceiveBudget> budget = nullptr);

    // Handles one received audio payload; must run on strand().
    void processAudioPayload(const shared_const_buffer& payload);
    // Posts processAudioPayload onto the strand, keeping the queue alive.
    void postAudioPayload(const shared_const_buffer& payload);

    boost::asio::strand<boost::asio::io_context::executor_type>& strand() { return strand_; }
    long long uid() const { return uid_; }
    // Strand-only views for tests.
    size_t groupCountForTesting() const {
        VRL_RUN_ON(onStrand_);
        return groups_.size();
    }
    size_t heldSymbolsForTesting() const;
    size_t heldBytesForTesting() const;
    // Any thread: whether a frame was ever handed over, and when the last
    // one was (when the queue was made if never; steady ms).
    bool hasDelivered() const { return account_->delivered(); }
    int64_t lastDeliveryMs() const { return account_->lastDeliveryMs(); }
    uint64_t decodeAttemptsForTesting() const {
        VRL_RUN_ON(onStrand_);
        return decodeAttempts_;
    }

private:
    struct Slot {
        size_t header = 0;
        uint16_t length = 0;
        shared_const_buffer context;
    };
    // Reads a slot header from n bytes; false when the length does not fit.
    static bool readSlot(const uint8_t* p, size_t n, Slot& slot);
    std::shared_ptr<VRLAudioGroup> placePacket(const std::shared_ptr<VRLRaptorPacket>& packet) VRL_REQUIRES(onStrand_);
    // Drops the oldest groups other than `keep` until n more bytes fit the
    // budget; false when they still do not.
    bool makeRoom(size_t n, const VRLAudioGroup& keep) VRL_REQUIRES(onStrand_);
    void recover(VRLAudioGroup& group, const VRLRaptorPacket& packet) VRL_REQUIRES(onStrand_);

    const std::shared_ptr<VRLMetrix> metrix_;
    const long long uid_;
    const std::shared_ptr<VRLAudioQueueInDelegate> delegate_;
    const std::shared_ptr<VRLReceiveBudget::Account> account_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    vrl::StrandChecker<boost::asio::strand<boost::asio::io_context::executor_type>> onStrand_{strand_,
                                                                                          "VRLAudioQueueIn::strand_"};
    std::deque<std::shared_ptr<VRLAudioGroup>> groups_ VRL_GUARDED_BY(onStrand_);
    uint64_t decodeAttempts_ VRL_GUARDED_BY(onStrand_) = 0;
};
