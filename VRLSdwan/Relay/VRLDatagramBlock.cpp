/*
 * Packs a reference count and a payload into one operator new: allocate_shared asks TailAllocator
 * for its control block, the allocator adds the tail bytes and reports their address through
 * tailOut, and the returned pointer aliases them.
 */
#include "VRLSdwan/Relay/VRLDatagramBlock.h"

#include <cstddef>
#include <new>

namespace {

struct BlockHead {};

// Allocator that places `tail` extra bytes behind whatever allocate_shared
// puts in the block (the control block with its empty object).
template <class T>
struct TailAllocator {
    using value_type = T;

    TailAllocator(size_t t, uint8_t** out) : tail(t), tailOut(out) {}
    // allocate_shared rebinds the allocator to its own control block type, so the conversion must
    // carry both fields.
    template <class U>
    TailAllocator(const TailAllocator<U>& o) : tail(o.tail), tailOut(o.tailOut) {}

    T* allocate(size_t n) {
        constexpr size_t kAlign = alignof(std::max_align_t);
        // Rounds up so the tail starts at maximal alignment: with kAlign 16, 24 bytes become 32
        // and 32 stay 32.
        const size_t head = (n * sizeof(T) + kAlign - 1) & ~(kAlign - 1);
        auto* p = static_cast<uint8_t*>(::operator new(head + tail));
        if (tailOut) *tailOut = p + head;
        return reinterpret_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { ::operator delete(static_cast<void*>(p)); }

    template <class U>
    bool operator==(const TailAllocator<U>& o) const noexcept {
        return tail == o.tail;
    }
    template <class U>
    bool operator!=(const TailAllocator<U>& o) const noexcept {
        return !(*this == o);
    }

    size_t tail;
    // Points at a local of VRLDatagramBlock::allocate, so it may be used only during that call;
    // deallocate does not touch it.
    uint8_t** tailOut;
};

}  // namespace

std::shared_ptr<const void> VRLDatagramBlock::allocate(size_t n, uint8_t*& bytes) {
    uint8_t* tail = nullptr;
    auto head = std::allocate_shared<BlockHead>(TailAllocator<BlockHead>(n, &tail));
    bytes = tail;
    return std::shared_ptr<const void>(head, tail);
}
