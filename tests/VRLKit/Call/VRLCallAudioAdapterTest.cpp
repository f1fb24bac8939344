// The call manager's audio port over the kit's audio engine: what the call
// flows set reaches the engine, what they read comes from it.
#include <gtest/gtest.h>

#include "VRLKit/Audio/VRLAudioEngine.h"
#include "VRLKit/Call/VRLCallAudioEngineAdapter.h"

TEST(VRLCallAudioEngineAdapter, PassesThroughToTheEngine) {
    auto engine = VRLAudioEngine::init();
    VRLCallAudioEngineAdapter port(engine);
    port.setCallMode(2);
    EXPECT_EQ(engine->callMode.load(), 2);
    port.setCallMediaType(2);
    EXPECT_EQ(engine->mediaType.load(), 2);
    port.setLastAudioTime(123456);
    EXPECT_EQ(engine->lastAudioReceiveTime.load(), 123456);
    EXPECT_EQ(port.getLastAudioTime(), 123456);
    port.setSpeaker(false);
    EXPECT_FALSE(engine->isSpeakerOn());
    port.setSpeaker(true);
    EXPECT_TRUE(engine->isSpeakerOn());
    EXPECT_EQ(port.getDenoiseLevel(), engine->getDenoiseLevel());
    EXPECT_EQ(port.getAudioQuality(), engine->getAudioQuality());
    // Not capturing: no voice, no device yet.
    EXPECT_EQ(port.getVoiceActivity(), 0);
    EXPECT_FALSE(port.hasAudioDevice());
    EXPECT_FALSE(port.createAudioDevice(false));
    EXPECT_FALSE(port.createAudioDevice(true));
    port.setDelegate(nullptr);
    EXPECT_EQ(engine->delegate, nullptr);
}
