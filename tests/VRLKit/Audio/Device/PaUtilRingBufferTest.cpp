/*
 * Tests a ring buffer of fixed-size elements laid over storage the caller provides. Data moves
 * either through copying read and write calls or by asking for up to two regions of the storage,
 * using them directly, and then advancing the index by the count obtained. The tests go from
 * set-up and a single wrap, through random operations checked against a deque, to a transfer
 * between two threads. The storage has to outlive the record, since the regions point straight
 * into it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "VRLKit/Audio/Device/PaUtilRingBuffer.h"

namespace {

TEST(PaUtilRingBuffer, InitialisationWantsAPowerOfTwo) {
    std::vector<int16_t> storage(4096);
    RingBufferRecord rb;
    EXPECT_EQ(PaUtil_InitializeRingBuffer(&rb, sizeof(int16_t), 4096, storage.data()), 0);
    EXPECT_EQ(PaUtil_GetRingBufferReadAvailable(&rb), 0);
    EXPECT_EQ(PaUtil_GetRingBufferWriteAvailable(&rb), 4096);
    // Zero deserves its own case, because the usual bit test n & (n - 1) gives 0 for it just as
    // for a power of two.
    for (const int bad : {1000, 0, -8, 3}) {
        EXPECT_EQ(PaUtil_InitializeRingBuffer(&rb, sizeof(int16_t), bad, storage.data()), -1) << bad;
    }
}

TEST(PaUtilRingBuffer, WriteAcrossTheEndSplitsIntoTwoRegions) {
    int32_t storage[8] = {};
    RingBufferRecord rb;
    ASSERT_EQ(PaUtil_InitializeRingBuffer(&rb, sizeof(int32_t), 8, storage), 0);
    const int32_t six[6] = {0, 0, 0, 0, 0, 0};
    // Writing and then reading six elements leaves the ring empty with both positions at slot 6,
    // two slots before the end.
    ASSERT_EQ(PaUtil_WriteRingBuffer(&rb, six, 6), 6);
    int32_t sink[6];
    ASSERT_EQ(PaUtil_ReadRingBuffer(&rb, sink, 6), 6);

    void* p1;
    void* p2;
    ring_buffer_size_t n1;
    ring_buffer_size_t n2;
    // Five elements from slot 6 take slots 6 and 7, then 0 to 2. Asking for regions does not move
    // the write index, so the write below lands in these same slots.
    ASSERT_EQ(PaUtil_GetRingBufferWriteRegions(&rb, 5, &p1, &n1, &p2, &n2), 5);
    EXPECT_EQ(p1, &storage[6]);
    EXPECT_EQ(n1, 2);
    EXPECT_EQ(p2, &storage[0]);
    EXPECT_EQ(n2, 3);

    const int32_t five[5] = {11, 12, 13, 14, 15};
    ASSERT_EQ(PaUtil_WriteRingBuffer(&rb, five, 5), 5);
    EXPECT_EQ(storage[6], 11);
    EXPECT_EQ(storage[7], 12);
    EXPECT_EQ(storage[0], 13);
    EXPECT_EQ(storage[2], 15);

    // A run that does not wrap leaves the second region empty.
    ASSERT_EQ(PaUtil_GetRingBufferReadRegions(&rb, 2, &p1, &n1, &p2, &n2), 2);
    EXPECT_EQ(p1, &storage[6]);
    EXPECT_EQ(n1, 2);
    EXPECT_EQ(p2, nullptr);
    EXPECT_EQ(n2, 0);

    int32_t out[5] = {};
    // All five are still there, because the region request above was not followed by an advance.
    ASSERT_EQ(PaUtil_ReadRingBuffer(&rb, out, 5), 5);
    EXPECT_EQ(std::vector<int32_t>(out, out + 5), std::vector<int32_t>(five, five + 5));
}

TEST(PaUtilRingBuffer, FullRingTakesNothingMore) {
    int16_t storage[16];
    RingBufferRecord rb;
    ASSERT_EQ(PaUtil_InitializeRingBuffer(&rb, sizeof(int16_t), 16, storage), 0);
    std::vector<int16_t> src(20, 7);
    // An oversized write is cut to the space left: 20 offered, 16 taken. All 16 slots are usable,
    // with none kept free to tell full from empty.
    EXPECT_EQ(PaUtil_WriteRingBuffer(&rb, src.data(), 20), 16);
    EXPECT_EQ(PaUtil_GetRingBufferWriteAvailable(&rb), 0);
    EXPECT_EQ(PaUtil_GetRingBufferReadAvailable(&rb), 16);
    EXPECT_EQ(PaUtil_WriteRingBuffer(&rb, src.data(), 1), 0);

    PaUtil_FlushRingBuffer(&rb);
    EXPECT_EQ(PaUtil_GetRingBufferReadAvailable(&rb), 0);
    EXPECT_EQ(PaUtil_GetRingBufferWriteAvailable(&rb), 16);
}

// Random writes, reads and region-style transfers against a deque model; the
// indices wrap over twice the capacity many times.
TEST(PaUtilRingBuffer, BehavesLikeADequeUnderRandomOperations) {
    constexpr int kCapacity = 32;
    int16_t storage[kCapacity];
    RingBufferRecord rb;
    ASSERT_EQ(PaUtil_InitializeRingBuffer(&rb, sizeof(int16_t), kCapacity, storage), 0);
    std::deque<int16_t> model;
    // The fixed seed makes a failing sequence repeatable.
    std::mt19937 rng(12345);
    int16_t next = 0;
    for (int step = 0; step < 200000; ++step) {
        const int op = static_cast<int>(rng() % 4);
        // Counts run from 0 to 39, so empty requests and requests above the capacity of 32 both
        // occur.
        const int count = static_cast<int>(rng() % (kCapacity + 8));
        if (op == 0) {
            std::vector<int16_t> src(count);
            for (auto& v : src) v = next++;
            const int n = PaUtil_WriteRingBuffer(&rb, src.data(), count);
            ASSERT_EQ(n, std::min<int>(count, kCapacity - static_cast<int>(model.size())));
            // Only the first n samples entered the ring. The rejected values are skipped for good,
            // which is harmless because reads are compared with the model and not with a running
            // count.
            model.insert(model.end(), src.begin(), src.begin() + n);
        } else if (op == 1) {
            std::vector<int16_t> dst(count);
            const int n = PaUtil_ReadRingBuffer(&rb, dst.data(), count);
            ASSERT_EQ(n, std::min<int>(count, static_cast<int>(model.size())));
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(dst[i], model.front());
                model.pop_front();
            }
        } else if (op == 2) {
            void* p[2];
            ring_buffer_size_t n[2];
            const int got = PaUtil_GetRingBufferWriteRegions(&rb, count, &p[0], &n[0], &p[1], &n[1]);
            ASSERT_EQ(got, n[0] + n[1]);
            for (int r = 0; r < 2; ++r) {
                // An unused second region has a count of 0, so its null pointer is never
                // dereferenced.
                for (int i = 0; i < n[r]; ++i) {
                    static_cast<int16_t*>(p[r])[i] = next;
                    model.push_back(next++);
                }
            }
            // Must follow the filling: advancing the index is what makes the new elements
            // readable.
            PaUtil_AdvanceRingBufferWriteIndex(&rb, got);
        } else {
            void* p[2];
            ring_buffer_size_t n[2];
            const int got = PaUtil_GetRingBufferReadRegions(&rb, count, &p[0], &n[0], &p[1], &n[1]);
            ASSERT_EQ(got, std::min<int>(count, static_cast<int>(model.size())));
            for (int r = 0; r < 2; ++r) {
                for (int i = 0; i < n[r]; ++i) {
                    ASSERT_EQ(static_cast<int16_t*>(p[r])[i], model.front());
                    model.pop_front();
                }
            }
            // Frees the slots for writing, so it comes after the last access to the regions.
            PaUtil_AdvanceRingBufferReadIndex(&rb, got);
        }
        ASSERT_EQ(PaUtil_GetRingBufferReadAvailable(&rb), static_cast<int>(model.size()));
        ASSERT_EQ(PaUtil_GetRingBufferWriteAvailable(&rb), kCapacity - static_cast<int>(model.size()));
    }
}

// One writer and one reader thread move 10^7 samples in random chunk sizes;
// the reader checks the order sample by sample and both sides agree on a sum.
TEST(PaUtilRingBuffer, TwoThreadStressKeepsEverySampleInOrder) {
    constexpr int64_t kSamples = 10000000;
    constexpr int kCapacity = 1024;
    constexpr int kMaxChunk = 300;
    std::vector<int32_t> storage(kCapacity);
    RingBufferRecord rb;
    ASSERT_EQ(PaUtil_InitializeRingBuffer(&rb, sizeof(int32_t), kCapacity, storage.data()), 0);

    // Needs no atomic: only the writer thread changes it, and it is read after the join.
    uint64_t writtenSum = 0;
    std::thread writer([&] {
        std::mt19937 rng(1);
        std::vector<int32_t> chunk(kMaxChunk);
        int64_t sent = 0;
        while (sent < kSamples) {
            // Between 1 and 300, capped by what remains, so sent ends exactly on kSamples.
            const int want = static_cast<int>(std::min<int64_t>(1 + rng() % kMaxChunk, kSamples - sent));
            // Each value is computed from its position, so the reader can check order without
            // sharing data. The multiplier is odd, so positions within the run give distinct
            // 32-bit values.
            for (int i = 0; i < want; ++i) chunk[i] = static_cast<int32_t>((sent + i) * 2654435761u);
            const int n = PaUtil_WriteRingBuffer(&rb, chunk.data(), want);
            for (int i = 0; i < n; ++i) writtenSum += static_cast<uint32_t>(chunk[i]);
            // After a partial write only n samples count; the next round rebuilds the rest from
            // the new position.
            sent += n;
            if (n == 0) std::this_thread::yield();
        }
    });

    uint64_t readSum = 0;
    int64_t received = 0;
    // Mismatches are counted, not asserted, because an early return would destroy the joinable
    // writer thread and terminate the program.
    int64_t outOfOrder = 0;
    std::mt19937 rng(2);
    std::vector<int32_t> chunk(kMaxChunk);
    while (received < kSamples) {
        // May ask for more than is available or left; the read returns only what the ring holds.
        const int n = PaUtil_ReadRingBuffer(&rb, chunk.data(), 1 + static_cast<int>(rng() % kMaxChunk));
        for (int i = 0; i < n; ++i) {
            if (chunk[i] != static_cast<int32_t>((received + i) * 2654435761u)) ++outOfOrder;
            readSum += static_cast<uint32_t>(chunk[i]);
        }
        received += n;
        if (n == 0) std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(received, kSamples);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(readSum, writtenSum);
    EXPECT_EQ(PaUtil_GetRingBufferReadAvailable(&rb), 0);
}

}  // namespace
