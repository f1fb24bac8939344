// The capture filter chain: order, replacement, muting and changes from
// another thread while chunks pass.

#include "VRLKit/Audio/VRLAudioFilterChain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "VRLKit/Audio/VRLAudioFilterAEC3.h"
#include "VRLKit/Audio/VRLAudioFilterRnnoise.h"
#include "VRLKit/Audio/VRLAudioFilterSimpleGain.h"

// Each test builds its own chain, changes it with add and remove, and reads the result through
// filters, find and size or from the samples that process leaves in the buffer. Filters are
// matched by their numeric type: 1 is the noise suppressor, 4 the echo canceller and 5 the simple
// gain. The last test makes such changes while a second thread keeps calling process on the same
// chain.
TEST(VRLAudioFilterChain, EchoCancellerFirstSameTypeReplaced) {
    VRLAudioFilterChain chain;
    auto gain = std::make_shared<VRLAudioFilterSimpleGain>(48000);
    auto rnn = std::make_shared<VRLAudioFilterRnnoise>(48000);
    auto aec = std::make_shared<VRLAudioFilterAEC3>(48000);
    chain.add(gain);
    chain.add(rnn);
    chain.add(aec);
    auto list = chain.filters();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], aec);
    EXPECT_EQ(list[1], gain);
    EXPECT_EQ(chain.find(1), rnn);
    auto rnn2 = std::make_shared<VRLAudioFilterRnnoise>(48000);
    chain.add(rnn2);
    EXPECT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain.find(1), rnn2);
    EXPECT_TRUE(chain.remove(5));
    EXPECT_FALSE(chain.remove(5));
    EXPECT_EQ(chain.find(5), nullptr);
    // A null filter is ignored, so the size stays at two: the canceller and rnn2.
    chain.add(nullptr);
    EXPECT_EQ(chain.size(), 2u);
}

TEST(VRLAudioFilterChain, MutedPassesSkipTheFiltersThatAskForIt) {
    VRLAudioFilterChain chain;
    auto gain = std::make_shared<VRLAudioFilterSimpleGain>(48000);
    gain->setMode(VRLAudioFilterSimpleGain::kModeQuarterDown);
    chain.add(gain);
    std::vector<int16_t> x(480, 400);
    chain.process(reinterpret_cast<char*>(x.data()), 960, true);
    EXPECT_EQ(x[0], 400);
    chain.process(reinterpret_cast<char*>(x.data()), 960, false);
    // One quarter off 400 is 300. Had the muted pass run the filter as well, the value would be
    // 225.
    EXPECT_EQ(x[0], 300);
}

TEST(VRLAudioFilterChain, ChangesFromAnotherThreadDuringPasses) {
    VRLAudioFilterChain chain;
    chain.add(std::make_shared<VRLAudioFilterAEC3>(48000));
    std::atomic<bool> stop{false};
    std::thread capture([&] {
        std::vector<int16_t> x(960, 1000);
        while (!stop.load()) chain.process(reinterpret_cast<char*>(x.data()), 1920, false);
    });
    for (int i = 0; i < 30; ++i) {
        if (i % 2) {
            chain.add(std::make_shared<VRLAudioFilterRnnoise>(48000));
        } else {
            chain.remove(1);
        }
        chain.add(std::make_shared<VRLAudioFilterSimpleGain>(48000));
        // EXPECT rather than ASSERT: a return from here would destroy a thread that is still
        // joinable, which ends the process.
        EXPECT_NE(chain.find(4), nullptr);
    }
    stop.store(true);
    capture.join();
}
