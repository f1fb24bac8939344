#pragma once
// What the receive queues of one session may spend together on behalf of
// remote senders, whose ids cost a relay (and a member's headers cost the
// member) nothing to invent: retransmission and key-frame requests per
// second, and bytes held for reassembly. Each queue also has limits of its
// own.
//
// Bytes: a queue keeps an Account, shared with the frames it holds; a frame
// adds what it stores and releases it when it goes. A queue may grow while
// the session as a whole stays within its limit, and beyond that only up to
// its share (the limit over the queues that hold anything). A queue that may
// not grow gives up its own oldest incomplete frame first, so a sender that
// floods stays within its share while it sends, and a sender that comes
// later always finds its share free. The session then holds its limit plus
// the shares of the queues that filled up after it was reached: a few times
// the limit for hundreds of senders.
//
// Queues that have never handed a frame over (what invented ids send never
// completes) grow freely only within half of the limit, and count only
// among themselves for the shares: however many there are, they neither
// fill the room of a queue that has delivered nor shrink its share, so a
// member whose video was flowing keeps room for its next key frame.
//
// Safe to share between threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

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

    explicit VRLReceiveBudget(size_t maxBytes = kMaxSessionBytes);

    // Whether one more request fits now (the kit's steady clock).
    bool takeRequest();
    size_t heldBytesForTesting() const;

    static size_t packetBytes(const VRLRaptorPacket& p);

    // One queue's bytes. Null session: the queue's own limit alone.
    class Account {
    public:
        Account(std::shared_ptr<VRLReceiveBudget> session, size_t maxBytes);
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;

        // Whether n more bytes fit this queue's limit and its part of the session's.
        bool fits(size_t n) const;
        void add(size_t n);
        void release(size_t n);
        size_t held() const { return held_.load(); }
        // The queue handed a frame over; from then on it counts among the
        // queues that have.
        void markDelivered();
        bool delivered() const { return delivered_.load(); }

    private:
        friend class VRLReceiveBudget;
        const std::shared_ptr<VRLReceiveBudget> session_;
        const size_t max_;
        // Changed under the session's lock when there is a session.
        std::atomic<size_t> held_{0};
        std::atomic<bool> delivered_{false};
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
    // The queues that have delivered a frame, or those that have not.
    struct Group {
        size_t held = 0;
        // Accounts that hold anything.
        size_t holders = 0;
    };
    Group& groupOf(const Account& a) VRL_REQUIRES(mutex_) { return a.delivered_.load() ? delivered_ : undelivered_; }
    bool fits(const Account& a, size_t n) const;
    void add(Account& a, size_t n);
    void release(Account& a, size_t n);
    void markDelivered(Account& a);

    const size_t maxBytes_;
    const size_t maxUndeliveredBytes_;
    mutable vrl::Mutex mutex_;
    size_t held_ VRL_GUARDED_BY(mutex_) = 0;
    Group delivered_ VRL_GUARDED_BY(mutex_);
    Group undelivered_ VRL_GUARDED_BY(mutex_);
    VRLRateWindow requests_{kMaxRequestsPerSecond, kRequestWindowMs};
};
