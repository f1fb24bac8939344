#pragma once
// Single-producer, single-consumer ring of fixed-size elements over storage
// the caller owns; one writing and one reading thread share it without a lock.
//
// The two indices run over twice the capacity, so a full ring (difference
// equal to the size) and an empty one (difference 0) differ. Each index is
// an atomic published with release and read with acquire: the side that
// advances an index has finished with the data before the other side can see
// the new value, and the side that reads an index sees the data behind it.
//
// Flushing is only for moments when neither side runs.

#include <atomic>
#include <cstdint>

typedef int32_t ring_buffer_size_t;

struct RingBufferRecord {
    ring_buffer_size_t bufferSize;  // capacity in elements, a power of two
    std::atomic<ring_buffer_size_t> writeIndex;  // 0 .. 2 * bufferSize - 1
    std::atomic<ring_buffer_size_t> readIndex;   // 0 .. 2 * bufferSize - 1
    ring_buffer_size_t bigMask;    // 2 * bufferSize - 1
    ring_buffer_size_t smallMask;  // bufferSize - 1
    ring_buffer_size_t elementSizeBytes;
    char* buffer;  // bufferSize * elementSizeBytes bytes, owned by the caller
};

extern "C" {

// -1 when the element count is not a positive power of two; else fills the
// record with both indices 0 and returns 0.
ring_buffer_size_t PaUtil_InitializeRingBuffer(RingBufferRecord* rbuf, ring_buffer_size_t elementSizeBytes,
                                               ring_buffer_size_t elementCount, void* dataPtr);
void PaUtil_FlushRingBuffer(RingBufferRecord* rbuf);
ring_buffer_size_t PaUtil_GetRingBufferReadAvailable(const RingBufferRecord* rbuf);
ring_buffer_size_t PaUtil_GetRingBufferWriteAvailable(const RingBufferRecord* rbuf);

// Describe where min(elementCount, available) elements may be written (read):
// from the current position to the end of storage, then from its start when
// the run wraps. Without a wrap the second region is null with size 0.
ring_buffer_size_t PaUtil_GetRingBufferWriteRegions(RingBufferRecord* rbuf, ring_buffer_size_t elementCount,
                                                    void** dataPtr1, ring_buffer_size_t* sizePtr1,
                                                    void** dataPtr2, ring_buffer_size_t* sizePtr2);
ring_buffer_size_t PaUtil_AdvanceRingBufferWriteIndex(RingBufferRecord* rbuf, ring_buffer_size_t elementCount);
ring_buffer_size_t PaUtil_GetRingBufferReadRegions(RingBufferRecord* rbuf, ring_buffer_size_t elementCount,
                                                   void** dataPtr1, ring_buffer_size_t* sizePtr1,
                                                   void** dataPtr2, ring_buffer_size_t* sizePtr2);
ring_buffer_size_t PaUtil_AdvanceRingBufferReadIndex(RingBufferRecord* rbuf, ring_buffer_size_t elementCount);

// Copy min(elementCount, available) elements in (out) and publish (release)
// them; return the number copied.
ring_buffer_size_t PaUtil_WriteRingBuffer(RingBufferRecord* rbuf, const void* data, ring_buffer_size_t elementCount);
ring_buffer_size_t PaUtil_ReadRingBuffer(RingBufferRecord* rbuf, void* data, ring_buffer_size_t elementCount);

}  // extern "C"
