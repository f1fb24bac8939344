#pragma once
// What the receive queues of one session may spend together on behalf of
// remote senders, whose ids cost a relay (and a member's headers cost the
// member) nothing to invent: retransmission and key-frame requests per
// second, and bytes held for reassembly. Each queue also has limits of its
// own.
//
// Bytes: a queue keeps an Account, shared with the frames it holds; a frame
// adds what it stores (its symbols and its own bookkeeping) and releases it
// when it goes. A queue may grow while the session as a whole stays within
// its limit, and beyond that only up to its share. A queue that may not grow
// gives up its own oldest incomplete frame first, so a sender that floods
// stays within its share while it sends, and a sender that comes later finds
// its share free.
//
// A share is never bought by something cheap:
// - Once the participant list is set, each listed sender's queue has an even
//   share, whatever it delivered, and the queues of all other ids share one
//   share among themselves.
// - Before the list, a share is earned by cost: a queue's share is the limit
//   in proportion to the bytes of complete frames it handed over within the
//   last few seconds, against those all queues handed over. Completing one
//   tiny frame buys next to nothing, and a delivery earns nothing once it is
//   a few seconds old. Queues that have never handed a frame over (what
//   invented ids send never completes) grow freely only within half of the
//   limit and share it among themselves, so however many there are they
//   neither fill the room of a queue that delivers nor shrink its share.
//
// Safe to share between threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "VRLSdwan/Queue/VRLRecentBytes.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLRateWindow.h"

class VRLRaptorPacket;

class VRLReceiveBudget {
public:
    // Requests of all queues together; a sender's own data stream allows 100.
    static constexpr uint32_t kMaxRequestsPerSecond = 500;
    static constexpr int64_t kRequestWindowMs = 1000;
    // Room for a few members' largest frames at once; typical frames are
    // a small fraction of this.
    static constexpr size_t kMaxSessionBytes = size_t{16} << 20;
    // Queues that have delivered nothing grow freely within the limit over this.
    static constexpr size_t kUndeliveredPart = 2;
    // What a held packet costs beside its symbol: the packet object, the
    // buffer's control block and the allocator's share.
    static constexpr size_t kPacketOverheadBytes = 160;
    // How long a delivered frame counts for its queue's share.
    static constexpr int64_t kEarningWindowMs = VRLRecentBytes::kWindowMs;

    // The participant list as the session holds it: member id to position.
    using Participants = std::unordered_map<long long, int>;

    explicit VRLReceiveBudget(size_t maxBytes = kMaxSessionBytes);

    // Whether one more request fits now (the kit's steady clock).
    bool takeRequest();
    size_t heldBytesForTesting() const;

    // The participant list; null or empty while there is none.
    void setParticipants(std::shared_ptr<const Participants> list);
    // Bytes of complete frames the queues of `uid` handed over within the
    // earning window before now (the kit's steady clock).
    uint64_t deliveredBytes(long long uid) const;

    static size_t packetBytes(const VRLRaptorPacket& p);

    // One queue's bytes, of the sender `uid`. Null session: the queue's own
    // limit alone.
    class Account {
    public:
        Account(std::shared_ptr<VRLReceiveBudget> session, long long uid, size_t maxBytes);
        ~Account();
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;

        // Whether n more bytes fit this queue's limit and its share of the session's.
        bool fits(size_t n) const;
        void add(size_t n);
        void release(size_t n);
        size_t held() const;
        // The queue handed over a complete frame of n bytes.
        void markDelivered(size_t n);
        // Whether it ever handed a frame over.
        bool delivered() const;
        // When it last handed a frame over, or when it was made if it never
        // did (the kit's steady clock).
        int64_t lastDeliveryMs() const;

    private:
        friend class VRLReceiveBudget;
        const std::shared_ptr<VRLReceiveBudget> session_;
        const size_t max_;
    };

    // The bytes one frame (or audio group) holds on its queue's account,
    // given back when the frame goes, however it goes. Without an account it
    // counts nothing.
    class Charge {
    public:
        Charge() = default;
        ~Charge();
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;

        // Set once, before anything is added.
        void attach(std::shared_ptr<Account> account) { account_ = std::move(account); }
        // Whether n more bytes fit the account (always without one).
        bool fits(size_t n) const { return !account_ || account_->fits(n); }
        void add(size_t n);

    private:
        std::shared_ptr<Account> account_;
        size_t bytes_ = 0;
    };

private:
    // Queues with a share of their own (listed, or before the list earning
    // by what they deliver), or those sharing one (unlisted, or before the
    // list those that never delivered).
    struct Group {
        size_t held = 0;
        // Accounts that hold anything.
        size_t holders = 0;
    };
    struct Entry {
        long long uid = 0;
        size_t held = 0;
        bool own = false;
        bool delivered = false;
        int64_t lastDeliveryMs = 0;
        VRLRecentBytes recent;
    };
    struct Sender {
        VRLRecentBytes recent;
        size_t queues = 0;
    };
    bool listed() const VRL_REQUIRES(mutex_) { return list_ && !list_->empty(); }
    // Whether an account of `uid` that has (or has not) delivered has a share of its own.
    bool ownShare(long long uid, bool delivered) const VRL_REQUIRES(mutex_);
    Group& groupOf(const Entry& e) VRL_REQUIRES(mutex_) { return e.own ? own_ : pooled_; }
    // Moves an account between the groups, with what it holds.
    void regroup(Entry& e, bool own) VRL_REQUIRES(mutex_);
    // The most an account may hold once the session is over its limit.
    size_t shareOf(const Entry& e, int64_t nowMs) const VRL_REQUIRES(mutex_);

    void open(const Account& a, long long uid);
    void close(const Account& a);
    bool fits(const Account& a, size_t n) const;
    void add(const Account& a, size_t n);
    void release(const Account& a, size_t n);
    void markDelivered(const Account& a, size_t n);
    size_t held(const Account& a) const;
    bool delivered(const Account& a) const;
    int64_t lastDeliveryMs(const Account& a) const;

    const size_t maxBytes_;
    const size_t maxUndeliveredBytes_;
    mutable vrl::Mutex mutex_;
    size_t held_ VRL_GUARDED_BY(mutex_) = 0;
    Group own_ VRL_GUARDED_BY(mutex_);
    Group pooled_ VRL_GUARDED_BY(mutex_);
    std::unordered_map<const Account*, Entry> accounts_ VRL_GUARDED_BY(mutex_);
    std::unordered_map<long long, Sender> senders_ VRL_GUARDED_BY(mutex_);
    // What all queues handed over within the earning window.
    VRLRecentBytes delivered_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<const Participants> list_ VRL_GUARDED_BY(mutex_);
    VRLRateWindow requests_{kMaxRequestsPerSecond, kRequestWindowMs};
};
