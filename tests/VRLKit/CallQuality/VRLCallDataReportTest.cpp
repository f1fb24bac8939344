// The call-data report documents: a start and an end report of one scripted
// call against golden files, checked as the service's side writes JSON, and
// the peer-to-peer record's periods.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/VRLKit/CallQuality/QualityTestSupport.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace vrltest {
namespace {

constexpr int64_t kLocal = 1001;
constexpr int64_t kPeer = 2002;
// Takes the quiet part in the scripted call: it is started and enabled like kPeer but gets no
// media figures, and its round-trip samples are all -1.
constexpr int64_t kOther = 3003;
// Rounds down to a whole minute, so offsets added to it are offsets within a minute. The number is
// already 30,000,000 minutes exactly: the remainder is 0 and nothing is taken off.
constexpr int64_t kMinute = 1'800'000'000'000 - 1'800'000'000'000 % 60000;

// Indent -1 puts the document on one line, `false` leaves UTF-8 unescaped, and `replace` turns
// invalid bytes into U+FFFD where dump() would otherwise throw.
std::string compact(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string goldenPath(const std::string& name) {
    return std::string(VRL_TEST_SOURCE_DIR) + "/VRLKit/CallQuality/golden/" + name;
}

// The document as Python writes it (compact, sorted keys, UTF-8 unescaped).
std::string pythonReserialised(const std::string& text) {
    TestDataDir dir;
    writeFile(dir.file("doc.json"), text);
    std::string out;
    const int rc = runCommand(
        {"/usr/bin/python3", std::string(VRL_TEST_SOURCE_DIR) + "/VRLKit/CallQuality/reserialize.py", dir.file("doc.json")},
        &out);
    EXPECT_EQ(rc, 0) << out;
    return out;
}

void expectGolden(const std::string& text, const std::string& name) {
    // Setting the variable to any value, even an empty one, rewrites the golden file first, so the
    // comparison below is then made against the text just written. The Python check still tests
    // the document in such a run.
    if (std::getenv("VRL_UPDATE_GOLDEN") != nullptr) writeFile(goldenPath(name), text + "\n");
    std::string golden = readFile(goldenPath(name));
    // Takes off the one newline that the update above appends; a second one would count as a
    // difference.
    if (!golden.empty() && golden.back() == '\n') golden.pop_back();
    EXPECT_EQ(text, golden) << name;
    EXPECT_EQ(pythonReserialised(text), text) << name;
}

// Builds report documents from a collector whose input and clock are both scripted, so that the
// same bytes come out on each run. runCall() feeds in a whole call, and startReport() and
// endReport() put the documents together in the order of parts that the tests expect.
class CallDataReportTest : public CollectorTest {
protected:
    void SetUp() override {
        CollectorTest::SetUp();
        // Follows the base SetUp(), which saves the old clock offset for TearDown(). Starting 10 s
        // past the minute, the 70 steps of runCall() end at 80 s and so cross one minute boundary;
        // the end report is expected to hold two detail entries.
        setWallMs(kMinute + 10'000);
        gDeltaOfTimestampWithServer() = 0;
    }
    int64_t now() const { return vrl::KitClock::wallMs(); }
    // Moves the clock before it saves samples and ticks the models, so each tick sees the new
    // second. A test that needs time to pass for the models has to come through here, as advancing
    // the clock alone does not tick them.
    void second() {
        vrl::KitClock::advanceMsForTesting(1000);
        // 2002 is 7 * 286, so the remainder is 0 and kPeer gets 500 each second; changing kPeer's
        // id can switch this to 120 and alter the golden report.
        q_->rttModel.saveRTT(kPeer % 7 == 0 ? 500 : 120, kPeer);
        q_->rttModel.saveRTT(-1, kOther);
        q_->rttModel.tick();
        q_->audioCatonModel.tick();
        q_->videoCatonModel.tick();
    }

    nlohmann::json startReport() {
        q_->calCallData();
        nlohmann::json doc = nlohmann::json::object();
        q_->reportCalDesData(doc, true);
        return doc;
    }
    // Adds the core, important and detail parts to the same object that holds the description.
    // calCallData() comes first, ahead of the functions that write the parts.
    nlohmann::json endReport() {
        q_->calCallData();
        nlohmann::json doc = nlohmann::json::object();
        q_->reportCalDesData(doc, false);
        q_->reportCalCoreData(doc);
        q_->reportCalImpData(doc);
        q_->reportCalDetailData(doc);
        return doc;
    }

    // One call with two remote members, as the call manager and the engines
    // drive it.
    void runCall() {
        // The two join moments lie 850 ms apart, although the manual clock stands still between
        // the calls.
        q_->setBeginTimeToJoinSessionIndicators(now() - 850);
        q_->setCostTimeToJoinSessionIndicators(now());
        q_->setToCallDescript("appA", "CN", kLocal, kLocal, 100, 1, 0);
        q_->setUuid("0f8fad5b-d9cb-469f-a165-70867728950e");
        q_->setSidToCallDescript(880001);
        q_->setToCallDescript(VIDEO_CODEC_H264, {"127.0.0.1:7001", "127.0.0.1:7002"});
        q_->p2pInfo()->start(now());
        auto members = std::make_shared<std::unordered_map<int64_t, int32_t>>();
        (*members)[kLocal] = 1;
        (*members)[kPeer] = 1;
        (*members)[kOther] = 1;
        q_->reportActiveParticipants(members, kLocal);
        for (const int64_t uid : {kPeer, kOther}) {
            q_->startTime(now(), uid);
            q_->rttModel.startAudio(true, now(), uid);
            q_->audioCatonModel.setEnable(true, now(), uid);
            q_->videoCatonModel.setEnable(true, now(), uid);
        }
        q_->reportAudioVolume(kPeer, 800);
        q_->setJitterLength(60, kPeer);
        q_->setJitterLength(80, kPeer);
        q_->setJitterButterRate(3, kPeer);
        q_->setSkipFrameData(2, 30, kPeer);
        q_->setVideoResolution(kPeer, 640, 360);
        q_->setVideoResolution(kPeer, 1280, 720);
        q_->setLocalVideoResolution(1280, 720, false);
        q_->setLocalVideoResolution(320, 180, true);

        // second() closes each pass, so pass s runs s * 1000 ms after the start. The varying
        // inputs keep minimum, maximum and average apart: 1200 + s climbs from 1200 to 1269, and
        // 90 - s % 20 falls from 90 to 71 and starts over.
        for (int s = 0; s < 70; ++s) {
            q_->audioCatonModel.start(now(), kPeer);
            q_->videoCatonModel.start(now(), kPeer);
            q_->setLocalNetIndicator(1200 + s, 2400, 40 + s % 5, 45, s % 3, -1);
            q_->reportNetQuality(90 - s % 20);
            q_->reportAudioSessionDuration(kPeer, 1000);
            if (s == 20) {
                for (int i = 0; i < 4; ++i) q_->reportAudioCatonDuration(kPeer, 40, VRLAudioCatonFrameConcealed);
                q_->reportAudioValidFrame(kPeer);
                // The repeated start falls on the same instant as the first. The single
                // endFreeze() comes at s = 23, after three calls of second(), so the freeze spans
                // 3000 ms.
                q_->audioCatonModel.startFreeze(now(), kPeer);
                q_->audioCatonModel.startFreeze(now(), kPeer);
            }
            if (s == 23) q_->audioCatonModel.endFreeze(now(), kPeer);
            if (s == 30 || s == 35) {
                q_->reportVideoCatonDuration(kPeer, 700);
                q_->videoCatonModel.setFreezeDuration(700, kPeer);
            }
            // Gives seven stretches of 5 s, from 0 to 5, 10 to 15 and so on up to 60 to 65. The
            // last 5 s before end() follow a pause.
            if (s % 10 == 0) q_->p2pInfo()->begin(now());
            if (s % 10 == 5) q_->p2pInfo()->pause(now());
            second();
        }
        VRLPublicIndicator bitrate;
        bitrate.median = 48000;
        bitrate.average = 47000;
        bitrate.minimum = 20000;
        bitrate.maximum = 64000;
        bitrate.count = 70;
        // Kept equal to average times count, 3,290,000, so the indicator agrees with itself.
        bitrate.sum = 47000 * 70;
        bitrate.unset = false;
        q_->setLocalAudioOutput(bitrate);
        q_->setAudioOutput(kPeer, bitrate);
        VRLPublicIndicator fps;
        fps.median = 0;  // reported as the average
        fps.average = 24.5;
        fps.minimum = 15;
        fps.maximum = 30;
        fps.count = 70;
        fps.unset = false;
        q_->setLocalVideoOutput(fps, bitrate, false);
        q_->setVideoOutput(kPeer, fps, bitrate);
        q_->setEncodeCostDuration(fps, false);
        q_->setDecodeCostDuration(fps, kPeer);
        q_->setDenoiseLevel(2);
        q_->setEndTimeToCallDescript();
        q_->setP2pTrafficToCoreIndicators(1000, 2000);
        q_->setTrafficIndicator(10, 20, 700000, 30, 40, 900000);
        // The open periods are closed at the 70 s mark, before endReport() does its sums.
        q_->p2pInfo()->end(now());
        q_->audioCatonModel.endAllWithTime(now());
        q_->videoCatonModel.endAllWithTime(now());
    }
};

TEST_F(CallDataReportTest, StartAndEndReportsMatchTheGoldenDocuments) {
    q_->setToCallDescript("appA", "CN", kLocal, kLocal, 100, 1, 0);
    q_->setUuid("0f8fad5b-d9cb-469f-a165-70867728950e");
    q_->setSidToCallDescript(880001);
    const auto start = startReport();
    EXPECT_EQ(start.size(), 3u);  // condition, report_position, report_time
    expectGolden(compact(start), "start_report.json");

    runCall();
    const auto end = endReport();
    expectGolden(compact(end), "end_report.json");
    EXPECT_EQ(end["detail"].size(), 2u);
    // FixedDevice reports a CPU load of 0 unless a test sets one, so no second of the call counts
    // as busy.
    EXPECT_EQ(end["important"]["cpu_usage"]["ratio_80"], 0);
}

// Pins down the different forms of "no data" on a fresh collector: network quality is written as
// zeros, traffic as -1, and the detail part is left out altogether.
TEST_F(CallDataReportTest, IndicatorsNeverFilledAndEmptySeries) {
    const auto end = endReport();
    const nlohmann::json zeros = {{"average", 0.0}, {"max", 0.0}, {"median", 0.0}, {"min", 0.0}};
    EXPECT_EQ(end["core"]["network_quality"], nlohmann::json({{"total", zeros}}));
    EXPECT_EQ(end["core"]["traffic"]["in"], nlohmann::json({{"average", -1}, {"max", -1}, {"total", -1}}));
    EXPECT_FALSE(end.contains("detail"));
    EXPECT_EQ(end["important"]["p2pInfo"]["usageTimeRatio"], 0);
}

// The busy-CPU ratio keeps its seconds-over-milliseconds scale; a session
// without a positive length has none.
TEST_F(CallDataReportTest, CpuRatio) {
    struct Case {
        int64_t secondsOver80;
        int64_t sessionMs;
        nlohmann::json expected;
    };
    // The third value is 12 * 100 / 600000 = 0.002. The others expect an integer 0, either for no
    // busy seconds or for a session without length.
    const Case cases[] = {{0, 600000, 0}, {12, 600000, 0.002}, {12, 0, 0}, {12, -5, 0}};
    for (const auto& c : cases) {
        auto q = std::make_shared<VRLCallQuality>();
        q->setDeviceInfoForTesting(device_);
        q->setToCallDescript("a", "", 1, 1, 0, 0, 0);
        vrl::KitClock::advanceMsForTesting(c.sessionMs > 0 ? c.sessionMs : 0);
        // Zero leaves the end time unset. A negative value does not move the clock either; it
        // selects the path where the call is described again after its end time was set.
        if (c.sessionMs != 0) q->setEndTimeToCallDescript();
        if (c.sessionMs < 0) q->setToCallDescript("a", "", 1, 1, 0, 0, 0);
        nlohmann::json o = nlohmann::json::object();
        q->reportCpuGreater80(o, c.secondsOver80);
        EXPECT_EQ(o["ratio_80"], c.expected) << c.secondsOver80 << " " << c.sessionMs;
        // The JSON library holds 0 and 0.0 to be equal, so the number's type needs a check of its
        // own.
        EXPECT_EQ(o["ratio_80"].is_number_integer(), c.expected.is_number_integer());
    }
}

// Time before a begin() or after a pause() goes to the relay list, the rest to the p2p list, which
// opens with -1 here. For `a` that is 2000 + 2000 ms against 5000 + 10000 ms: 15000 of 19000 is
// 78.9 percent, reported as 78, cut off and not rounded.
TEST(CorP2PInfoTest, Periods) {
    CorP2PInfo a;
    a.start(1000);
    a.begin(3000);
    a.pause(8000);
    a.begin(10000);
    a.end(20000);
    EXPECT_EQ(a.relayPeriodsForTesting(), (std::vector<int64_t>{2000, 2000}));
    EXPECT_EQ(a.p2pPeriodsForTesting(), (std::vector<int64_t>{-1, 5000, 10000}));
    nlohmann::json j;
    to_json(j, a);
    EXPECT_EQ(j["usageTimeRatio"], 78);

    // With no begin() between start and end, the whole 3000 ms is one interval, the duration list
    // holds only its -1, and the ratio is 0.
    CorP2PInfo b;
    b.start(1000);
    b.end(4000);
    to_json(j, b);
    EXPECT_EQ(j["interval"], nlohmann::json({3000}));
    EXPECT_EQ(j["duration"], nlohmann::json({-1}));
    EXPECT_EQ(j["usageTimeRatio"], 0);
    EXPECT_EQ(j["isRelayBeginTime"], -1);
    EXPECT_EQ(j["unsuccessfullList"], nlohmann::json::object());

    CorP2PInfo none;  // no period and no start: 0, not a division by zero
    none.end(5000);
    to_json(j, none);
    EXPECT_EQ(j["usageTimeRatio"], 0);
}

}  // namespace
}  // namespace vrltest
