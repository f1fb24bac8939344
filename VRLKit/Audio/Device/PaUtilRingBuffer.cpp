/*
 * Moves fixed-size elements between one writing and one reading thread through caller-owned
 * storage, without ever blocking. Fill level comes from the difference of the two indices, and
 * slot positions from an index cut down to the capacity. The copying calls are built from the
 * region and advance calls: ask where elements fit or lie, copy up to two pieces, then publish the
 * moved index. A caller that uses the region calls directly must keep that same order.
 */
#include "VRLKit/Audio/Device/PaUtilRingBuffer.h"

#include <cstring>

namespace {

bool isPowerOfTwo(ring_buffer_size_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Each side reads its own index relaxed (only it writes that index) and the
// other side's index with acquire, pairing with the release in the advances.
ring_buffer_size_t readAvailable(const RingBufferRecord* rbuf) {
    const ring_buffer_size_t w = rbuf->writeIndex.load(std::memory_order_acquire);
    const ring_buffer_size_t r = rbuf->readIndex.load(std::memory_order_acquire);
    // Masking keeps the difference right after the write index has wrapped: with capacity 8
    // (bigMask 15), write 2 and read 14 give -12 & 15 = 4 elements.
    return (w - r) & rbuf->bigMask;
}

ring_buffer_size_t describeRegions(const RingBufferRecord* rbuf, ring_buffer_size_t index,
                                   ring_buffer_size_t count, void** dataPtr1, ring_buffer_size_t* sizePtr1,
                                   void** dataPtr2, ring_buffer_size_t* sizePtr2) {
    const ring_buffer_size_t start = index & rbuf->smallMask;
    // With capacity 8, index 14 and count 5, start is 6 and the run splits into 2 elements at the
    // end and 3 at the beginning. A run ending exactly at the end of storage stays in one region.
    if (start + count > rbuf->bufferSize) {
        const ring_buffer_size_t first = rbuf->bufferSize - start;
        *dataPtr1 = rbuf->buffer + start * rbuf->elementSizeBytes;
        *sizePtr1 = first;
        *dataPtr2 = rbuf->buffer;
        *sizePtr2 = count - first;
    } else {
        *dataPtr1 = rbuf->buffer + start * rbuf->elementSizeBytes;
        *sizePtr1 = count;
        *dataPtr2 = nullptr;
        *sizePtr2 = 0;
    }
    return count;
}

}  // namespace

extern "C" {

ring_buffer_size_t PaUtil_InitializeRingBuffer(RingBufferRecord* rbuf, ring_buffer_size_t elementSizeBytes,
                                               ring_buffer_size_t elementCount, void* dataPtr) {
    // The masks only work as a modulo for powers of two; on refusal the record is left untouched.
    if (!isPowerOfTwo(elementCount)) return -1;
    rbuf->bufferSize = elementCount;
    rbuf->buffer = static_cast<char*>(dataPtr);
    rbuf->bigMask = elementCount * 2 - 1;
    rbuf->smallMask = elementCount - 1;
    rbuf->elementSizeBytes = elementSizeBytes;
    PaUtil_FlushRingBuffer(rbuf);
    return 0;
}

void PaUtil_FlushRingBuffer(RingBufferRecord* rbuf) {
    // The two stores are not one step: with capacity 8, write 5 and read 3, a reader between them
    // would compute (0 - 3) & 15 = 13 elements, more than the ring holds.
    rbuf->writeIndex.store(0, std::memory_order_release);
    rbuf->readIndex.store(0, std::memory_order_release);
}

ring_buffer_size_t PaUtil_GetRingBufferReadAvailable(const RingBufferRecord* rbuf) { return readAvailable(rbuf); }

ring_buffer_size_t PaUtil_GetRingBufferWriteAvailable(const RingBufferRecord* rbuf) {
    // For the writer this can be too low but not too high, since the reader only ever frees more
    // space.
    return rbuf->bufferSize - readAvailable(rbuf);
}

ring_buffer_size_t PaUtil_GetRingBufferWriteRegions(RingBufferRecord* rbuf, ring_buffer_size_t elementCount,
                                                    void** dataPtr1, ring_buffer_size_t* sizePtr1,
                                                    void** dataPtr2, ring_buffer_size_t* sizePtr2) {
    const ring_buffer_size_t available = PaUtil_GetRingBufferWriteAvailable(rbuf);
    if (elementCount > available) elementCount = available;
    // A negative request becomes an empty one, so the index cannot be moved backwards by the
    // copying calls.
    if (elementCount < 0) elementCount = 0;
    return describeRegions(rbuf, rbuf->writeIndex.load(std::memory_order_relaxed), elementCount, dataPtr1,
                           sizePtr1, dataPtr2, sizePtr2);
}

// The count is not checked against the free space here, so it must not exceed what the region call
// returned.
ring_buffer_size_t PaUtil_AdvanceRingBufferWriteIndex(RingBufferRecord* rbuf, ring_buffer_size_t elementCount) {
    const ring_buffer_size_t next =
        (rbuf->writeIndex.load(std::memory_order_relaxed) + elementCount) & rbuf->bigMask;
    // Release makes the elements written before this call visible to a reader that sees the new
    // index.
    rbuf->writeIndex.store(next, std::memory_order_release);
    return next;
}

ring_buffer_size_t PaUtil_GetRingBufferReadRegions(RingBufferRecord* rbuf, ring_buffer_size_t elementCount,
                                                   void** dataPtr1, ring_buffer_size_t* sizePtr1,
                                                   void** dataPtr2, ring_buffer_size_t* sizePtr2) {
    const ring_buffer_size_t available = PaUtil_GetRingBufferReadAvailable(rbuf);
    if (elementCount > available) elementCount = available;
    if (elementCount < 0) elementCount = 0;
    return describeRegions(rbuf, rbuf->readIndex.load(std::memory_order_relaxed), elementCount, dataPtr1,
                           sizePtr1, dataPtr2, sizePtr2);
}

ring_buffer_size_t PaUtil_AdvanceRingBufferReadIndex(RingBufferRecord* rbuf, ring_buffer_size_t elementCount) {
    const ring_buffer_size_t next = (rbuf->readIndex.load(std::memory_order_relaxed) + elementCount) & rbuf->bigMask;
    // Release here keeps the writer from reusing these slots until the reader's copying out is
    // done.
    rbuf->readIndex.store(next, std::memory_order_release);
    return next;
}

// When space is short only the first n elements are taken; the caller has to keep the rest and
// offer it again.
ring_buffer_size_t PaUtil_WriteRingBuffer(RingBufferRecord* rbuf, const void* data, ring_buffer_size_t elementCount) {
    void* p1;
    void* p2;
    ring_buffer_size_t n1;
    ring_buffer_size_t n2;
    const ring_buffer_size_t n = PaUtil_GetRingBufferWriteRegions(rbuf, elementCount, &p1, &n1, &p2, &n2);
    const char* src = static_cast<const char*>(data);
    const size_t bytes1 = static_cast<size_t>(n1) * rbuf->elementSizeBytes;
    if (n1 > 0) std::memcpy(p1, src, bytes1);
    // The second piece continues in the source where the first stopped; the size check also keeps
    // a null p2 away from memcpy.
    if (n2 > 0) std::memcpy(p2, src + bytes1, static_cast<size_t>(n2) * rbuf->elementSizeBytes);
    PaUtil_AdvanceRingBufferWriteIndex(rbuf, n);
    return n;
}

ring_buffer_size_t PaUtil_ReadRingBuffer(RingBufferRecord* rbuf, void* data, ring_buffer_size_t elementCount) {
    void* p1;
    void* p2;
    ring_buffer_size_t n1;
    ring_buffer_size_t n2;
    const ring_buffer_size_t n = PaUtil_GetRingBufferReadRegions(rbuf, elementCount, &p1, &n1, &p2, &n2);
    char* dst = static_cast<char*>(data);
    const size_t bytes1 = static_cast<size_t>(n1) * rbuf->elementSizeBytes;
    if (n1 > 0) std::memcpy(dst, p1, bytes1);
    if (n2 > 0) std::memcpy(dst + bytes1, p2, static_cast<size_t>(n2) * rbuf->elementSizeBytes);
    // Must follow both copies, because advancing hands the slots back to the writer.
    PaUtil_AdvanceRingBufferReadIndex(rbuf, n);
    return n;
}

}  // extern "C"
