/*
 * Drives the mixer with a delegate that returns fixed buffers and notes each size it was asked
 * for. The test and the mixer share the delegate, so its buffers can be changed between requests.
 * Output is usually prefilled with 'x' to reveal which bytes the mixer wrote.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "VRLKit/Audio/VRLAudioMixer.h"

namespace {

class ScriptedInputs : public VRLAudioMixerDelegate {
public:
    std::vector<shared_const_buffer> requestDataFromAudioInsOfSize(int bytes) override {
        asked.push_back(bytes);
        return buffers;
    }
    std::vector<shared_const_buffer> buffers;
    std::vector<int> asked;
};

shared_const_buffer pcm(std::vector<int16_t> samples) {
    return shared_const_buffer(samples.data(), samples.size() * sizeof(int16_t));
}

// Copies instead of casting the char pointer, which avoids alignment and aliasing trouble; bytes
// must hold at least 2 * n bytes.
std::vector<int16_t> samplesOf(const std::vector<char>& bytes, int n) {
    std::vector<int16_t> out(n);
    std::memcpy(out.data(), bytes.data(), n * sizeof(int16_t));
    return out;
}

TEST(VRLAudioMixer, SumsAndClampsSymmetrically) {
    auto inputs = std::make_shared<ScriptedInputs>();
    inputs->buffers = {pcm({20000, -20000, 100, 32767, -32768, 5}), pcm({20000, -20000, -300, 0, 0, -5})};
    VRLAudioMixer mixer(inputs);
    std::vector<char> out(12, 'x');
    EXPECT_TRUE(mixer.requestData(out.data(), 12));
    // The lower limit is -32767, not -32768: -20000 twice gives -40000 and is clamped to it, and
    // even -32768 plus 0 moves up by one.
    EXPECT_EQ(samplesOf(out, 6), (std::vector<int16_t>{32767, -32767, -200, 32767, -32767, 0}));
    EXPECT_EQ(inputs->asked, std::vector<int>{12});
}

TEST(VRLAudioMixer, NoBuffersGiveSilenceOverTheEvenPart) {
    auto inputs = std::make_shared<ScriptedInputs>();
    VRLAudioMixer mixer(inputs);
    std::vector<char> out(7, 'x');
    EXPECT_TRUE(mixer.requestData(out.data(), 7));
    // Seven bytes hold three whole samples, so six bytes are zeroed and the seventh keeps its 'x'.
    EXPECT_EQ(std::vector<char>(out.begin(), out.begin() + 6), std::vector<char>(6, '\0'));
    EXPECT_EQ(out[6], 'x');

    // An odd count with buffers also leaves the last byte alone.
    inputs->buffers = {pcm({1, 2, 3, 4})};
    std::vector<char> odd(7, 'x');
    mixer.requestData(odd.data(), 7);
    EXPECT_EQ(samplesOf(odd, 3), (std::vector<int16_t>{1, 2, 3}));
    EXPECT_EQ(odd[6], 'x');
}

TEST(VRLAudioMixer, TinyRequestsWriteNothing) {
    auto inputs = std::make_shared<ScriptedInputs>();
    inputs->buffers = {pcm({1000})};
    VRLAudioMixer mixer(inputs);
    for (const int bytes : {0, 1}) {
        char out[2] = {'x', 'x'};
        EXPECT_TRUE(mixer.requestData(out, bytes));
        EXPECT_EQ(out[0], 'x');
        EXPECT_EQ(out[1], 'x');
    }
    // The delegate is asked even when no whole sample fits, with the byte count passed on
    // unrounded.
    EXPECT_EQ(inputs->asked, (std::vector<int>{0, 1}));
}

TEST(VRLAudioMixer, ShortBufferAddsOnlyWhatItHolds) {
    auto inputs = std::make_shared<ScriptedInputs>();
    inputs->buffers = {pcm({10, 10, 10, 10}), pcm({1})};
    VRLAudioMixer mixer(inputs);
    std::vector<char> out(8);
    mixer.requestData(out.data(), 8);
    // The one-sample buffer adds 1 to the first sample, giving 11; past its end it counts as
    // silence and does not shorten the mix.
    EXPECT_EQ(samplesOf(out, 4), (std::vector<int16_t>{11, 10, 10, 10}));
}

}  // namespace
