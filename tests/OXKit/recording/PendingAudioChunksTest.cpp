// The audio a recording keeps until its file opens: bounded in bytes with the
// oldest going first, and handed over from the file's start on, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/muxer/PendingAudioChunks.h"

namespace {

constexpr size_t kChunkBytes = 960;

shared_const_buffer chunk(char fill) { return shared_const_buffer(std::vector<char>(kChunkBytes, fill)); }

}  // namespace

TEST(PendingAudioChunks, KeepsTheNewestWithinItsLimitAndHandsOverFromTheStart) {
    struct Case {
        const char* what;
        size_t maxBytes;
        int added;  // chunks stamped 100, 110, ... filled 'a', 'b', ...
        int64_t startMs;
        std::string taken;  // fills of the chunks handed over, in order
        int64_t dropped;
    } cases[] = {
        {"all kept, all from the start", 10 * kChunkBytes, 5, 100, "abcde", 0},
        {"those before the start left out", 10 * kChunkBytes, 5, 120, "cde", 0},
        {"a start between two stamps", 10 * kChunkBytes, 5, 115, "cde", 0},
        {"a start after all of them", 10 * kChunkBytes, 5, 200, "", 0},
        {"over the limit the oldest go", 3 * kChunkBytes, 5, 0, "cde", 2},
        {"a limit below one chunk keeps none", kChunkBytes - 1, 3, 0, "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PendingAudioChunks pending(c.maxBytes);
        for (int i = 0; i < c.added; ++i) pending.add(chunk(static_cast<char>('a' + i)), 100 + 10 * i);
        EXPECT_LE(pending.bytes(), c.maxBytes);
        EXPECT_EQ(pending.dropped(), c.dropped);
        std::string taken;
        int64_t last = -1;
        for (const PendingAudioChunks::Chunk& kept : pending.takeFrom(c.startMs)) {
            taken += kept.pcm.data()[0];
            EXPECT_GT(kept.ms, last);
            last = kept.ms;
        }
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(pending.count(), 0u);
        EXPECT_EQ(pending.bytes(), 0u);
    }
}
