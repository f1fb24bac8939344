// Engine-like threads feed one collector at once while the call manager's
// side ticks the models and the collector builds reports on its queue: run
// under ThreadSanitizer in CI.

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>
#include <vector>

#include "tests/VRLKit/CallQuality/QualityTestSupport.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"

namespace vrltest {
namespace {

// Runs three threads against one shared collector: one feeds audio, one feeds video, and one
// changes the member list, ticks the models and requests reports. They are not synchronised with
// each other, so their calls interleave differently from run to run. For that reason the checks
// come after all threads have joined and the queue is idle, and they cover only results that do
// not depend on the interleaving.
constexpr int kRounds = 1500;
constexpr int64_t kLocal = 1;
const std::vector<int64_t> kMembers = {11, 12, 13};

TEST(CallQualityThreadsTest, ConcurrentFeedersTicksAndReports) {
    startDispatch();
    FixedDevice device;
    auto q = std::make_shared<VRLCallQuality>();
    q->setDeviceInfoForTesting(device);
    q->setToCallDescript("A1", "CN", kLocal, kLocal, 100, 1, 0);
    q->setSidToCallDescript(99);
    q->setUuid("threads");
    // Never initialised: every post completes at once, so report building
    // runs in full without a network.
    VRLOption option("A1", "s");
    auto api = std::make_shared<VRLHttpApi>(option);
    const VRLAccount account(kLocal);

    const auto now = [] { return vrl::KitClock::wallMs(); };
    std::thread audio([&] {
        for (int i = 0; i < kRounds; ++i) {
            for (const auto uid : kMembers) {
                q->reportAudioVolume(uid, i % 3 == 0 ? 0 : 300);
                // Cycles through the frame types 1 to 4, while the volume above drops to 0 every
                // third round, so silent and audible handling alternate.
                q->reportAudioCatonDuration(uid, 20, static_cast<VRLAudioCatonFrameType>(1 + i % 4));
                if (i % 5 == 0) q->reportAudioValidFrame(uid);
                q->reportAudioSessionDuration(uid, 20);
                q->audioCatonModel.start(now(), uid);
                q->audioCatonModel.startFreeze(now(), uid);
                if (i % 7 == 0) q->audioCatonModel.endFreeze(now(), uid);
                if (i % 50 == 0) q->setJitterLength(i % 200, uid);
                if (i % 100 == 0) q->setJitterButterRate(i % 10, uid);
            }
            if (i % 300 == 0) q->reportAudioSeqs(kMembers[0], "audio frames");
        }
    });
    std::thread video([&] {
        for (int i = 0; i < kRounds; ++i) {
            for (const auto uid : kMembers) {
                // Steps through 640x360, 960x540 and 1280x720, so the size keeps growing and
                // shrinking.
                q->setVideoResolution(uid, 640 + i % 3 * 320, 360 + i % 3 * 180);
                q->videoCatonModel.start(now(), uid);
                if (i % 40 == 0) {
                    q->reportVideoCatonDuration(uid, 200);
                    q->videoCatonModel.setFreezeDuration(700, uid);
                    q->reportIFrame(uid);
                    q->setSkipFrameData(i % 3, 30, uid);
                }
            }
            q->setLocalVideoResolution(1280, 720, i % 2 == 0);
        }
        VRLPublicIndicator cost;
        cost.average = 3;
        cost.unset = false;
        q->setEncodeCostDuration(cost, false);
        q->setDecodeCostDuration(cost, kMembers[1]);
    });
    std::thread manager([&] {
        // 150 rounds, a tenth of what the feeders do, since each one ticks every model.
        for (int i = 0; i < kRounds / 10; ++i) {
            // A new map each round, so none is modified after it has been handed to the collector.
            auto members = std::make_shared<std::unordered_map<int64_t, int32_t>>();
            (*members)[kLocal] = 1;
            for (const auto uid : kMembers) {
                // The third member is present for ten rounds and absent for the next ten, so its
                // records are closed and reopened while the other threads still feed them.
                if (uid != kMembers[2] || i % 20 < 10) (*members)[uid] = 1;
            }
            q->reportActiveParticipants(members, kLocal);
            for (const auto uid : kMembers) {
                q->startTime(now(), uid);
                q->rttModel.startAudio(true, now(), uid);
                q->audioCatonModel.setEnable(true, now(), uid);
                q->videoCatonModel.setEnable(i % 30 != 0, now(), uid);
                q->rttModel.saveRTT(i % 5 == 0 ? 450 : 80, uid);
            }
            q->setLocalNetIndicator(1000 + i, 2000, 30, 40, 1, -1);
            q->reportNetQuality(70 + i % 30);
            q->p2pInfo()->begin(now());
            q->realTimeReport->reportCallStatus(VRLRealTimeCallStatusSample{});
            q->realTimeReport->reportCpuStatus(20, 5, 20);
            q->rttModel.tick();
            q->audioCatonModel.tick();
            q->videoCatonModel.tick();
            q->realTimeReport->tick();
            // Start reports are requested in rounds 0, 50 and 100, so they can be built while the
            // records are changing.
            if (i % 50 == 0) q->reportCallDataToServer(api, account, true);
        }
    });
    // The lambdas use locals by reference, and destroying a thread that is still joinable ends the
    // process. Joining here also means nothing feeds the call once it is being closed.
    audio.join();
    video.join();
    manager.join();

    // The end time and the model ends go in before the end report, because that report clears the
    // call's data.
    q->setEndTimeToCallDescript();
    q->audioCatonModel.endAllWithTime(now());
    q->videoCatonModel.endAllWithTime(now());
    q->reportCallDataToServer(api, account, false);
    q->reportFrameDataToServer(api, account);
    ASSERT_TRUE(waitIdle(*q));
    // The second wait covers work that was queued while the first was draining.
    ASSERT_TRUE(waitIdle(*q));
    // The end report cleared the call; pending reports stay for the next one.
    EXPECT_EQ(q->sessionId(), 0);
    // Three start reports and one end report were made under this uuid, and a single entry is
    // expected for it.
    EXPECT_EQ(q->pendingReports().count("threads"), 1u);
    // The audio thread added five texts, in rounds 0, 300, 600, 900 and 1200, all for one member;
    // they end up in one document.
    EXPECT_EQ(q->frameDataDocumentsForTesting().size(), 1u);
    EXPECT_NE(access("calldata_1.log", F_OK), 0);  // no data directory: no file anywhere
}

}  // namespace
}  // namespace vrltest
