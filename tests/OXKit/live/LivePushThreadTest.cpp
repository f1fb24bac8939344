// The push thread against a real RTMP server: what an outside client pulls,
// what the log shows of the address, a server that dies and comes back, a
// server that is not there at all, what waits before a connection, and how
// long a stop takes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OXKit/LiveBroadcast/LivePushThread.h"
#include "tests/OXKit/live/LivePushTestKit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NginxRtmpServer.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"

namespace {

using livetest::Feeder;
using livetest::RecordingEvents;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 30;
constexpr std::chrono::milliseconds kConnectWait{15000};
// A pull that has not got its pictures by then (in stream time) ends.
constexpr int kPullLimitSeconds = 30;
// A GOP much longer than a pull of one second of picture.
constexpr int kLongGopFrames = 4 * kFps;
// The TLS front is a Python process: on a busy two-core machine its start
// alone took from 16 to 48 s. The wait ends at once if the front exits
// instead, so the long limit only catches a front that hangs.
constexpr std::chrono::milliseconds kFrontStartWait{120000};

// The push thread, started, with a feeder looping the test stream into it;
// `beforeStart` sees the thread before it starts.
class FedPush {
public:
    FedPush(MuxerImpl& writer, RecordingEvents& events, const std::vector<vrltest::AccessUnit>& units,
            const std::function<void(LivePushThread&)>& beforeStart = {})
        : push(writer, events), feeder(push, units) {
        if (beforeStart) beforeStart(push);
        feeder.start();
        push.start(false);
    }
    void stop() {
        push.stop();
        feeder.stop();
    }
    LivePushThread push;
    Feeder feeder;
};

class LivePush : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vrltest::nginxRtmpAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
        ASSERT_TRUE(vrltest::makeStream(dir_.file("in.264"), "libx264", kWidth, kHeight, 90, kFps));
        units_ = vrltest::readAccessUnits(dir_.file("in.264"));
        ASSERT_FALSE(units_.empty());
        writer_.SetAudioFormat(AudioFormat(1, 48000));
        writer_.SetVideoFormat(VideoFormat(0, kWidth, kHeight, kFps));
        writer_.SetAudioCodecId(MuxerImpl::kAacCodecId);
        writer_.SetVideoCodecId(MuxerImpl::kH264CodecId);
        writer_.SetAudioBitrate(64000);
        writer_.SetvideoBitrate(500000);
        writer_.SetSPSPPS(reinterpret_cast<const uint8_t*>(units_[0].bytes.data()), units_[0].bytes.size());
        // A unique stream key, to look for in the logs.
        key_ = "sk" + std::to_string(getpid()) + "x" + std::to_string(++serial_);
    }

    // Pulls the live stream into a file as an outside player would, until it
    // holds `seconds` of picture, and returns ffprobe's view of its streams.
    // The server hands a client that joins the picture from the next key
    // frame on but the sound at once, so a pull of `seconds` counted from its
    // first packet may hold sound only: a video stream without a picture
    // size. The pull is counted in pictures instead; its time limit only ends
    // one that never gets a picture.
    std::string pull(const std::string& url, int seconds) {
        const std::string out = dir_.file("pulled" + std::to_string(++pulls_) + ".flv");
        std::string output;
        vrltest::runCommand({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-rw_timeout", "10000000", "-i",
                             url, "-frames:v", std::to_string(seconds * kFps), "-t", std::to_string(kPullLimitSeconds),
                             "-c", "copy", out},
                            &output);
        return vrltest::runFfprobe({"-v", "error", "-show_entries", "stream=codec_name,sample_rate,width,height",
                                    "-of", "csv=p=0", out});
    }

    vrltest::TestDataDir dir_;
    std::vector<vrltest::AccessUnit> units_;
    MuxerImpl writer_;
    RecordingEvents events_;
    std::string key_;
    int pulls_ = 0;
    static inline int serial_ = 0;
};

TEST_F(LivePush, AnOutsideClientPullsH264AndAac48kAndTheKeyIsNeverLogged) {
    vrltest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ok());
    vrltest::LogCapture log;
    writer_.SetUrl(nginx.url(key_).c_str());
    FedPush fed(writer_, events_, units_);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return events_.states(0) == 1; }, kConnectWait));
    const std::string probe = pull(nginx.url(key_), 2);
    EXPECT_NE(probe.find("h264,320,240"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac,48000"), std::string::npos) << probe;
    fed.stop();

    EXPECT_EQ(events_.count("report", "LIVE_PUSH_START", 0), 1);
    EXPECT_EQ(events_.count("status", "INLIVE", 0), 1);
    EXPECT_EQ(events_.count("status", "SUSPEND", 0), 1);
    EXPECT_EQ(events_.count("report", "LIVE_PUSH_STOP", 0), 1);
    EXPECT_EQ(events_.count("report", "LIVE_PUSH_BREAK", 624), 0);
    EXPECT_TRUE(log.contains("connect push url address rtmp://127.0.0.1:" + std::to_string(nginx.port()) + "/live/***"));
    EXPECT_EQ(log.count(key_), 0u);
}

// The service may write the scheme in capitals: the push reaches the server
// all the same.
TEST_F(LivePush, AnAddressWithItsSchemeInCapitalsReachesTheServer) {
    vrltest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ok());
    const std::string url = nginx.url(key_);
    writer_.SetUrl(("RTMP" + url.substr(url.find(':'))).c_str());
    FedPush fed(writer_, events_, units_);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return events_.states(0) == 1; }, kConnectWait));
    const std::string probe = pull(url, 1);
    EXPECT_NE(probe.find("h264,320,240"), std::string::npos) << probe;
    fed.stop();
    EXPECT_EQ(events_.states(LivePushThread::kConnectFailed), 0);
}

// The server hands a client that joins the picture from the next key frame
// on, and the sound at once: a client that comes just after a key frame of
// a long GOP gets seconds of sound before any picture, and still pulls both.
TEST_F(LivePush, AClientJoiningJustAfterAKeyFramePullsThePictureFromTheNextOne) {
    ASSERT_TRUE(vrltest::makeStream(dir_.file("long.264"), "libx264", kWidth, kHeight, kLongGopFrames, kLongGopFrames));
    units_ = vrltest::readAccessUnits(dir_.file("long.264"));
    ASSERT_EQ(units_.size(), static_cast<size_t>(kLongGopFrames));
    ASSERT_TRUE(writer_.SetSPSPPS(reinterpret_cast<const uint8_t*>(units_[0].bytes.data()), units_[0].bytes.size()));
    vrltest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ok());
    writer_.SetUrl(nginx.url(key_).c_str());
    FedPush fed(writer_, events_, units_);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return events_.states(0) == 1; }, kConnectWait));
    // The feeder loops the units, so its key frames are kLongGopFrames apart.
    const int keyFramesFed = fed.feeder.framesFed() / kLongGopFrames + 1;
    ASSERT_TRUE(vrl::test::waitUntil([&] { return fed.feeder.framesFed() > keyFramesFed * kLongGopFrames; },
                                     kConnectWait));
    const std::string probe = pull(nginx.url(key_), 1);
    EXPECT_NE(probe.find("h264,320,240"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac,48000"), std::string::npos) << probe;
    fed.stop();
}

TEST_F(LivePush, AServerKilledAndRestartedBreaksThePushWhichResumes) {
    vrltest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ok());
    vrltest::LogCapture log;
    // Each state comes after its own attempt's address line: the attempts
    // logged so far number it.
    events_.setStamp([&log] { return static_cast<int64_t>(log.count("connect push url address")); });
    writer_.SetUrl(nginx.url(key_).c_str());
    std::mutex workersMutex;
    std::vector<std::string> workerStarts;
    FedPush fed(writer_, events_, units_, [&](LivePushThread& push) {
        push.setWorkerStartObserverForTesting([&](const std::string& name) {
            std::lock_guard<std::mutex> lock(workersMutex);
            workerStarts.push_back(name);
        });
    });
    ASSERT_TRUE(vrl::test::waitUntil([&] { return events_.states(0) == 1; }, kConnectWait));
    nginx.kill();
    // The next write finds the connection gone; then the fast attempts and
    // the slow ones, until the server is back: two failed attempts that
    // should each be told (the sixth and the seventh). A 624 that never
    // comes, or comes once only, ends the test here.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return events_.count("url", "", 0) == 1; }, kConnectWait));
    ASSERT_TRUE(vrl::test::waitUntil([&] { return events_.states(LivePushThread::kConnectFailed) >= 2; },
                                     kConnectWait));
    ASSERT_TRUE(nginx.restart());
    ASSERT_TRUE(vrl::test::waitUntil([&] { return events_.states(0) == 2; }, kConnectWait));
    const std::string probe = pull(nginx.url(key_), 1);
    EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac,48000"), std::string::npos) << probe;
    fed.stop();

    int breaks = 0;
    for (const auto& e : events_.events())
        if (e.kind == "report" && e.name == "LIVE_PUSH_BREAK") {
            ++breaks;
            EXPECT_LT(e.code, 0) << "the writer's own error code";
        }
    EXPECT_EQ(breaks, 1);
    EXPECT_EQ(events_.count("report", "LIVE_PUSH_START", 0), 2);
    // Reconnection attempts are numbered from 0 after the first connection's
    // attempts. The application hears nothing for attempts 0 to 4, one 624
    // for each failed attempt from 5 on, and 0 for the one that succeeds.
    int64_t firstPhase = -1;
    int64_t reconnectedAt = -1;
    std::vector<int64_t> failed;
    for (const auto& e : events_.events()) {
        if (e.kind != "state" || e.code == LivePushThread::kConnectionLost) continue;
        if (firstPhase < 0) {
            if (e.code == 0) firstPhase = e.at;
            continue;
        }
        const int64_t attempt = e.at - firstPhase - 1;
        if (e.code == LivePushThread::kConnectFailed) {
            failed.push_back(attempt);
        } else {
            EXPECT_EQ(reconnectedAt, -1) << "one reconnection";
            reconnectedAt = attempt;
        }
    }
    ASSERT_GE(reconnectedAt, LivePushThread::kFastAttempts) << "the server was back only after a 624";
    std::vector<int64_t> expected;
    for (int64_t n = LivePushThread::kFastAttempts - 1; n < reconnectedAt; ++n) expected.push_back(n);
    EXPECT_EQ(failed, expected);
    EXPECT_TRUE(log.contains("connect server success, start now,reqcount " + std::to_string(reconnectedAt + 1)));
    // The first connection starts the video worker first; the reconnection
    // starts the audio one first.
    std::lock_guard<std::mutex> lock(workersMutex);
    EXPECT_EQ(workerStarts, (std::vector<std::string>{"liveVideoWorkProc", "liveAudioWorkProc", "liveAudioWorkProc",
                                                      "liveVideoWorkProc"}));
}

TEST_F(LivePush, AServerThatIsNotThereIsRetriedWithoutAFloodOfReports) {
    vrltest::LogCapture log;
    const int port = vrltest::freeLoopbackPort();
    writer_.SetUrl(("rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + key_).c_str());
    LivePushThread push(writer_, events_);
    push.start(false);
    // Six fast attempts and a few slow ones.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return log.count("start ffpemg push failed") >= 9; },
                                     std::chrono::seconds(30)));
    push.stop();
    EXPECT_EQ(events_.states(LivePushThread::kConnectFailed), 1);
    EXPECT_EQ(events_.count("report", "LIVE_PUSH_BREAK", LivePushThread::kConnectFailed), 1);
    EXPECT_EQ(events_.count("status", "INLIVE", 0), 1);
    EXPECT_EQ(events_.states(0), 0);
    EXPECT_EQ(log.count(key_), 0u);
}

TEST_F(LivePush, WhatWaitsForTheFirstConnectionIsBoundedOldestFirst) {
    vrltest::LogCapture log;
    LivePushThread push(writer_, events_);
    for (size_t i = 0; i < LivePushThread::kMaxQueuedPcm + 5; ++i) {
        push.pushPcm({std::vector<uint8_t>(livetest::kChunkSamples * 2, 0), static_cast<int64_t>(i) * 10});
    }
    for (size_t i = 0; i < LivePushThread::kMaxQueuedFrames + 5; ++i) {
        push.pushFrame({shared_const_buffer(units_[i % units_.size()].bytes), static_cast<int64_t>(i), false});
    }
    EXPECT_EQ(push.queuedPcmForTesting(), LivePushThread::kMaxQueuedPcm);
    EXPECT_EQ(push.queuedFramesForTesting(), LivePushThread::kMaxQueuedFrames);
    EXPECT_TRUE(log.contains("live pcm queue full"));
    EXPECT_TRUE(log.contains("live frame queue full"));
}

TEST_F(LivePush, StopEndsAConnectHeldUpByASilentServerAtOnce) {
    // A listener that never accepts, with the kit's default ten-second
    // time-outs: the stop must not wait for them.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    vrltest::LogCapture log;
    writer_.SetUrl(("rtmp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/live/" + key_).c_str());
    LivePushThread push(writer_, events_);
    push.start(false);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return log.contains("connect push url address"); }));
    auto stopped = std::async(std::launch::async, [&] { push.stop(); });
    // Well below the connect time-out: only a stop that waits for it fails.
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    stopped.wait();
    close(fd);
    EXPECT_FALSE(push.running());
    EXPECT_EQ(events_.count("report", "LIVE_PUSH_STOP", 0), 1);
}

// rtmps through a TLS front of the tests' own (the server's certificate from
// `cert`), with the tests' CA as the only one the writer trusts.
class LivePushTls : public LivePush {
protected:
    void pushThroughFront(vrltest::NginxRtmpServer& nginx, const std::string& cert, const std::string& key) {
        front_ = vrltest::ChildProcess({"python3", std::string(VRL_TEST_SOURCE_DIR) + "/OXKit/live/tls_front.py", cert,
                                        key, std::to_string(nginx.port())});
        const std::string port = front_.waitForLine("listening ", vrl::test::scaledTimeout(kFrontStartWait));
        writer_.SetUrl(("rtmps://127.0.0.1:" + port + "/live/" + key_).c_str());
        writer_.SetTlsCaFile(vrltest::TestCertificates::shared().caCert());
    }
    vrltest::ChildProcess front_;
};

TEST_F(LivePushTls, AFrontWithTheTrustedCasCertificatePassesThePushThrough) {
    vrltest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ok());
    const auto& certs = vrltest::TestCertificates::shared();
    pushThroughFront(nginx, certs.serverCert(), certs.serverKey());
    FedPush fed(writer_, events_, units_);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return events_.states(0) == 1; }, kConnectWait));
    const std::string probe = pull(nginx.url(key_), 1);
    EXPECT_NE(probe.find("h264,320,240"), std::string::npos) << probe;
    fed.stop();
    EXPECT_EQ(events_.states(LivePushThread::kConnectFailed), 0);
}

TEST_F(LivePushTls, ACertificateFromAnotherCaFailsTheConnection) {
    vrltest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ok());
    const auto& certs = vrltest::TestCertificates::shared();
    pushThroughFront(nginx, certs.untrustedCert(), certs.untrustedKey());
    FedPush fed(writer_, events_, units_);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return events_.states(LivePushThread::kConnectFailed) >= 1; },
                                     kConnectWait));
    fed.stop();
    EXPECT_EQ(events_.states(0), 0) << "no connection through a front the writer cannot trust";
    EXPECT_EQ(events_.count("report", "LIVE_PUSH_START", 0), 0);
}

// A writer with the push's formats whose output is a local file.
void describeLocalWriter(MuxerImpl& writer, const std::string& file) {
    writer.SetAudioFormat(AudioFormat(1, 48000));
    writer.SetVideoFormat(VideoFormat(0, kWidth, kHeight, kFps));
    writer.SetAudioCodecId(MuxerImpl::kAacCodecId);
    writer.SetVideoCodecId(MuxerImpl::kH264CodecId);
    writer.SetAudioBitrate(64000);
    writer.SetUrl(file.c_str());
}

// Audio and video far apart in the stream are warned of, a packet in 50 at
// random, from 1,001 ms apart on; a thousand pairs make a missing warning
// (or one on every packet) practically impossible by chance.
TEST(LivePushMeasure, AudioAndVideoMoreThanASecondApartAreWarnedOfNowAndThen) {
    constexpr int kPairs = 1000;
    constexpr int kFrameSamples = 1024;
    // One encoder frame of 48 kHz audio, to the millisecond below.
    constexpr int kStepMs = kFrameSamples * 1000 / 48000;
    constexpr int kUnitBytes = 64;
    struct Case {
        int64_t videoAheadMs;
        bool warned;
    };
    // The sound's encoder holds a frame or two back: a few tens of ms.
    const Case cases[] = {{0, false}, {900, false}, {3000, true}, {-3000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.videoAheadMs);
        vrltest::TestDataDir dir;
        MuxerImpl writer;
        describeLocalWriter(writer, dir.file("gap.flv"));
        RecordingEvents events;
        LivePushThread push(writer, events);
        vrltest::LogCapture log;
        push.start(true);
        ASSERT_TRUE(vrl::test::waitUntil([&] { return events.states(0) == 1; }, kConnectWait));
        const std::vector<uint8_t> unit(kUnitBytes, 0);
        const std::vector<uint8_t> silence(kFrameSamples * 2, 0);
        const int64_t base = c.videoAheadMs < 0 ? -c.videoAheadMs : 0;
        for (int i = 0; i < kPairs; ++i) {
            ASSERT_TRUE(writer.WriteRawAudio(silence.data(), static_cast<int>(silence.size()), base + i * kStepMs));
            ASSERT_TRUE(writer.WriteVideo(unit.data(), kUnitBytes, base + i * kStepMs + c.videoAheadMs, 0));
        }
        ASSERT_TRUE(vrl::test::waitUntil([&] { return writer.QueuedPackets() == 0; }));
        push.stop();
        const size_t warnings = log.count("lastaduio");
        if (c.warned) {
            EXPECT_GT(warnings, 0u);
            EXPECT_LT(warnings, static_cast<size_t>(kPairs));
        } else {
            EXPECT_EQ(warnings, 0u);
        }
    }
}

// Packets queued in an open writer before its push thread starts: the push
// thread finds them waiting, as after a stall, and drains them one by one.
void queueVideo(MuxerImpl& writer, int packets, int64_t fromMs, int64_t stepMs, int bytes) {
    const std::vector<uint8_t> unit(static_cast<size_t>(bytes), 0);
    for (int i = 0; i < packets; ++i) ASSERT_TRUE(writer.WriteVideo(unit.data(), bytes, fromMs + i * stepMs, 0));
}

// Records reports with the writer's queue depth, and can act on the alarm
// before the push thread goes on.
class AlarmEvents : public RecordingEvents {
public:
    explicit AlarmEvents(MuxerImpl& writer) {
        setStamp([&writer] { return static_cast<int64_t>(writer.QueuedPackets()); });
    }
    void ReportPushException(const std::string& event, int code, const std::string& message) override {
        RecordingEvents::ReportPushException(event, code, message);
        if (event == "LIVE_PUSH_HIGHDELAY" && onHighDelay) onHighDelay();
    }
    // Set before the push starts.
    std::function<void()> onHighDelay;
    // The depth each report of `name` came at.
    std::vector<int64_t> depths(const std::string& name) const {
        std::vector<int64_t> at;
        for (const auto& e : events())
            if (e.kind == "report" && e.name == name) at.push_back(e.at);
        return at;
    }
};

constexpr int kAlarmPacketBytes = 16;
constexpr int64_t kAlarmStepMs = 40;

// More than 400 packets waiting behind the one being sent raise the
// high-delay alarm once; it is cleared once, at 99 or fewer.
TEST(LivePushAlarm, HighDelayIsRaisedAbove400WaitingAndClearedAt99) {
    struct Case {
        int queued;
        std::vector<int64_t> raisedAt;
        std::vector<int64_t> clearedAt;
    };
    const Case cases[] = {{401, {}, {}}, {402, {401}, {99}}, {1000, {999}, {99}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queued);
        vrltest::TestDataDir dir;
        MuxerImpl writer;
        describeLocalWriter(writer, dir.file("alarm.flv"));
        ASSERT_TRUE(writer.Start());
        AlarmEvents events(writer);
        LivePushThread push(writer, events);
        queueVideo(writer, c.queued, 0, kAlarmStepMs, kAlarmPacketBytes);
        push.start(true);
        ASSERT_TRUE(vrl::test::waitUntil([&] { return writer.WrittenPacketsForTesting() == c.queued; }));
        push.stop();
        EXPECT_EQ(events.depths("LIVE_PUSH_HIGHDELAY"), c.raisedAt);
        EXPECT_EQ(events.depths("LIVE_PUSH_HIGHDELAYRECOVER"), c.clearedAt);
        for (const auto& e : events.events()) {
            if (e.name == "LIVE_PUSH_HIGHDELAY" || e.name == "LIVE_PUSH_HIGHDELAYRECOVER") {
                EXPECT_EQ(e.code, 0);
            }
        }
    }
}

// A push stopped while its alarm is raised leaves none to the next push,
// which raises its own.
TEST(LivePushAlarm, APushStoppedDuringTheAlarmLeavesNoneToTheNext) {
    constexpr int kQueued = 402;
    vrltest::TestDataDir dir;
    MuxerImpl writer;
    describeLocalWriter(writer, dir.file("alarm.flv"));
    AlarmEvents events(writer);
    std::atomic<bool> firstPush{true};
    // The first push loses its queue as the alarm rises, so it ends with the
    // alarm still raised.
    events.onHighDelay = [&] {
        if (firstPush.load()) writer.clearFrame();
    };
    LivePushThread push(writer, events);
    ASSERT_TRUE(writer.Start());
    queueVideo(writer, kQueued, 0, kAlarmStepMs, kAlarmPacketBytes);
    push.start(true);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return events.depths("LIVE_PUSH_HIGHDELAY").size() == 1; }));
    push.stop();
    firstPush.store(false);
    const int64_t written = writer.WrittenPacketsForTesting();

    ASSERT_TRUE(writer.Start());
    queueVideo(writer, kQueued, 0, kAlarmStepMs, kAlarmPacketBytes);
    push.start(true);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return writer.WrittenPacketsForTesting() == written + kQueued; }));
    push.stop();
    EXPECT_EQ(events.depths("LIVE_PUSH_HIGHDELAY"), (std::vector<int64_t>{kQueued - 1, kQueued - 1}));
    EXPECT_EQ(events.depths("LIVE_PUSH_HIGHDELAYRECOVER"), std::vector<int64_t>{99});
}

// One minute of the stream, on the kit's manual clock: the packet that comes
// 60 s after the window opened closes it. It counts as a packet of the
// closed window but its bytes count toward none.
TEST(LivePushMeasure, EachMinuteIsReportedWithItsRatesDelaysAndTraffic) {
    constexpr int kAudioPackets = 300;
    constexpr int kAudioBytes = 400;
    constexpr int64_t kAudioStepMs = 20;
    constexpr int kVideoPackets = 179;
    constexpr int kVideoBytes = 8000;
    constexpr int64_t kVideoStepMs = 40;
    constexpr int64_t kMinuteMs = 60000;
    vrl::ScopedManualClock clock;
    vrltest::TestDataDir dir;
    MuxerImpl writer;
    describeLocalWriter(writer, dir.file("minute.flv"));
    ASSERT_TRUE(writer.Start());
    RecordingEvents events;
    LivePushThread push(writer, events);
    const int64_t wall0 = vrl::KitClock::wallMs();
    const int64_t server0 = vrl::KitClock::serverMs();
    const std::vector<uint8_t> audio(kAudioBytes, 0);
    for (int i = 0; i < kAudioPackets; ++i) {
        ASSERT_TRUE(writer.WriteAudio(audio.data(), kAudioBytes, wall0 + i * kAudioStepMs));
    }
    queueVideo(writer, kVideoPackets, wall0, kVideoStepMs, kVideoBytes);
    push.start(true);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return writer.WrittenPacketsForTesting() == kAudioPackets + kVideoPackets; }));
    vrl::KitClock::advanceMsForTesting(kMinuteMs);
    queueVideo(writer, 1, wall0 + kMinuteMs, 0, kVideoBytes);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return events.windows().size() == 1; }));
    const LivePushWindow w = events.windows()[0];
    EXPECT_EQ(w.startServerMs, server0);
    EXPECT_EQ(w.endServerMs, server0 + kMinuteMs);
    // Bytes / 7,500 is kbit/s over a minute.
    EXPECT_EQ(w.audioKbps, kAudioPackets * kAudioBytes / 7500);
    EXPECT_EQ(w.videoKbps, kVideoPackets * kVideoBytes / 7500);
    // Packets a second, the closing packet included.
    EXPECT_EQ(w.audioFps, kAudioPackets / 60);
    EXPECT_EQ(w.videoFps, (kVideoPackets + 1) / 60);
    // How far behind the clock each stream's latest packet is; a latest
    // packet not behind it at all counts as 10 ms.
    EXPECT_EQ(w.audioDelayMs, kMinuteMs - (kAudioPackets - 1) * kAudioStepMs);
    EXPECT_EQ(w.videoDelayMs, 10);
    EXPECT_EQ(w.trafficMiB, (kAudioPackets * kAudioBytes + kVideoPackets * kVideoBytes) / 1048576);
    push.stop();

    // The next push, half a minute into what would have been the second
    // window, measures from its own start.
    vrl::KitClock::advanceMsForTesting(kMinuteMs / 2);
    const int64_t wall1 = vrl::KitClock::wallMs();
    const int64_t server1 = vrl::KitClock::serverMs();
    ASSERT_TRUE(writer.Start());
    const int64_t written = writer.WrittenPacketsForTesting();
    queueVideo(writer, 1, wall1, 0, kVideoBytes);
    push.start(true);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return writer.WrittenPacketsForTesting() == written + 1; }));
    vrl::KitClock::advanceMsForTesting(kMinuteMs - 1);
    queueVideo(writer, 1, wall1 + kMinuteMs - 1, 0, kVideoBytes);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return writer.WrittenPacketsForTesting() == written + 2; }));
    EXPECT_EQ(events.windows().size(), 1u);
    vrl::KitClock::advanceMsForTesting(1);
    queueVideo(writer, 1, wall1 + kMinuteMs, 0, kVideoBytes);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return events.windows().size() == 2; }));
    push.stop();
    const LivePushWindow second = events.windows()[1];
    EXPECT_EQ(second.startServerMs, server1);
    EXPECT_EQ(second.videoKbps, kVideoBytes * 2 / 7500);
    EXPECT_EQ(second.videoFps, 0);
}

}  // namespace
