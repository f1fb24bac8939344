#pragma once
// What the decoders of one process may hold together: the bytes of their
// pictures, counted as each decoder's own bound counts them (see
// DecoderPictureAccount: what its parameter sets announce, or what it really
// holds when that is more). Each remote member sends one stream, so the bound of
// one decoder alone leaves the process's memory to the number of members.
//
// A context holds a Share for as long as it lives; the share goes back when
// it is released or destroyed. Taking or changing a share is one atomic step
// against the total, so decoders that meet at the limit on several threads
// never take more than it together. The ledger itself is trivially
// destructible and constant-initialized: a decoder destroyed by an exit hook
// or a static destructor still finds it whole.

#include <atomic>
#include <cstdint>

namespace vrl {
namespace decoder {

class HeldPictureLedger {
public:
    class Share {
    public:
        Share() = default;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        Share(Share&& other) noexcept;
        Share& operator=(Share&& other) noexcept;
        ~Share() { release(); }

        uint64_t bytes() const { return bytes_; }
        // Gives the bytes back; a share that holds none gives nothing.
        void release();

    private:
        friend class HeldPictureLedger;
        HeldPictureLedger* ledger_ = nullptr;
        uint64_t bytes_ = 0;
    };

    constexpr explicit HeldPictureLedger(uint64_t total) : total_(total) {}
    HeldPictureLedger(const HeldPictureLedger&) = delete;
    HeldPictureLedger& operator=(const HeldPictureLedger&) = delete;

    // The one every decoder of the process counts in.
    static HeldPictureLedger& process();

    // Makes `share` hold `bytes` in place of what it holds now, when the
    // others' shares leave room for them (a share that shrinks always
    // does); false, with `share` unchanged, otherwise. A share of another
    // ledger gives its bytes back there first.
    bool hold(Share& share, uint64_t bytes);
    // Whether hold(share, bytes) would find room now.
    bool hasRoomFor(const Share& share, uint64_t bytes) const;

    uint64_t held() const { return held_.load(); }
    uint64_t total() const { return total_.load(); }
    // Shares already held stay; only what is taken afterwards sees it.
    void setTotalForTesting(uint64_t total) { total_.store(total); }

private:
    void giveBack(uint64_t bytes);

    std::atomic<uint64_t> held_{0};
    std::atomic<uint64_t> total_;
};

}  // namespace decoder
}  // namespace vrl
