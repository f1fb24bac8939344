// The live stream writer on its own: which addresses it opens, how it shows
// them in the log, what a local-file push writes, and how a server that
// accepts and then says nothing is given up on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OXKit/LiveBroadcast/LivePushUrl.h"
#include "OXKit/LiveBroadcast/MuxerImpl.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 30;

void configure(MuxerImpl& writer) {
    writer.SetAudioFormat(AudioFormat(1, 48000));
    writer.SetVideoFormat(VideoFormat(0, kWidth, kHeight, kFps));
    writer.SetAudioCodecId(MuxerImpl::kAacCodecId);
    writer.SetVideoCodecId(MuxerImpl::kH264CodecId);
    writer.SetAudioBitrate(64000);
    writer.SetvideoBitrate(500000);
}

TEST(LivePushUrl, OnlyRtmpRtmpsAndLocalFilesAndTheKeyNeverShows) {
    struct Case {
        const char* url;
        LivePushUrl::Kind kind;
        const char* shown;
    };
    const Case cases[] = {
        {"rtmp://live.example:1935/app/secretkey", LivePushUrl::Kind::Rtmp, "rtmp://live.example:1935/app/***"},
        {"RTMP://h/app/secretkey?token=secret", LivePushUrl::Kind::Rtmp, "RTMP://h/app/***"},
        {"rtmps://h/app/secretkey", LivePushUrl::Kind::Rtmps, "rtmps://h/app/***"},
        {"rtmp://user:secret@h/app/secretkey", LivePushUrl::Kind::Rtmp, "rtmp://h/app/***"},
        {"rtmp://h/app?secret", LivePushUrl::Kind::Rtmp, "rtmp://h/app/***"},
        {"rtmp://h?secret", LivePushUrl::Kind::Rtmp, "rtmp://h/***"},
        {"/data/live123.flv", LivePushUrl::Kind::File, "/data/live123.flv"},
        {"file:/data/live.flv", LivePushUrl::Kind::File, "file:/data/live.flv"},
        {"http://h/secret", LivePushUrl::Kind::Refused, "***"},
        {"tcp://h:1/secret", LivePushUrl::Kind::Refused, "***"},
        {"concat:/a.flv|/secret.flv", LivePushUrl::Kind::Refused, "***"},
        {"pipe:1", LivePushUrl::Kind::Refused, "***"},
        {"rtmpt://h/app/secret", LivePushUrl::Kind::Refused, "***"},
        {"rtmp:h/app/secret", LivePushUrl::Kind::Refused, "***"},
        {"", LivePushUrl::Kind::Refused, "***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(LivePushUrl::classify(c.url), c.kind);
        EXPECT_EQ(LivePushUrl::redact(c.url), c.shown);
    }
}

TEST(LiveStreamWriter, FormatsAndStreamsOfAnOutput) {
    EXPECT_TRUE(AudioFormat(1, 48000).IsValid());
    EXPECT_EQ(AudioFormat(1, 48000).bytes_per_frame, 2);
    EXPECT_EQ(AudioFormat(2, 44100).bytes_per_frame, 4);
    EXPECT_FALSE(AudioFormat(0, 48000).IsValid());
    EXPECT_FALSE(AudioFormat(-1, 1, 48000).IsValid());
    EXPECT_TRUE(VideoFormat(0, 1280, 720, 24).IsValid());
    EXPECT_FALSE(VideoFormat(0, 0, 0, 24).IsValid());
    EXPECT_FALSE(VideoFormat(0, 8193, 720, 24).IsValid());
    EXPECT_FALSE(VideoFormat(0, 1280, 720, 61).IsValid());

    vrltest::TestDataDir dir;
    vrltest::LogCapture log;
    MuxerImpl writer;
    EXPECT_FALSE(writer.SetUrl(""));
    ASSERT_TRUE(writer.SetUrl(dir.file("none.flv").c_str()));
    EXPECT_FALSE(writer.SetUrl(nullptr));
    EXPECT_EQ(writer.GetUrl(), dir.file("none.flv"));
    // Neither stream: nothing to open.
    EXPECT_FALSE(writer.Start());
    EXPECT_TRUE(log.contains("AddAudioStream or AddVideoStream failed"));
    // Before an output is open, encoded writes have no stream.
    EXPECT_FALSE(writer.WriteVideo(reinterpret_cast<const uint8_t*>("x"), 1, 0, 1));
}

TEST(LiveStreamWriter, RefusesEveryOtherProtocolWithoutShowingTheAddress) {
    vrltest::TestDataDir dir;
    const std::string secret = "k3y" + std::to_string(getpid());
    const std::string target = dir.file(secret + ".flv");
    const std::string urls[] = {"http://127.0.0.1:9/live/" + secret, "tcp://127.0.0.1:9/" + secret,
                                "concat:" + target, "pipe:1", "crypto:" + target};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        vrltest::LogCapture log;
        MuxerImpl writer;
        configure(writer);
        writer.SetUrl(url.c_str());
        EXPECT_FALSE(writer.Start());
        EXPECT_FALSE(writer.IsStarted());
        EXPECT_EQ(log.count(secret), 0u);
    }
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST(LiveStreamWriter, LocalFileModeWritesAFileTheProbeAccepts) {
    vrltest::TestDataDir dir;
    const std::string stream = dir.file("in.264");
    ASSERT_TRUE(vrltest::makeStream(stream, "libx264", kWidth, kHeight, 60, 30));
    const auto units = vrltest::readAccessUnits(stream);
    ASSERT_FALSE(units.empty());

    MuxerImpl writer;
    configure(writer);
    ASSERT_TRUE(writer.SetSPSPPS(reinterpret_cast<const uint8_t*>(units[0].bytes.data()), units[0].bytes.size()));
    const std::string out = dir.file("live1.flv");
    writer.SetUrl(out.c_str());
    ASSERT_TRUE(writer.Start());
    EXPECT_FALSE(writer.Start());
    EXPECT_FALSE(writer.SetSPSPPS(reinterpret_cast<const uint8_t*>(units[0].bytes.data()), units[0].bytes.size()));
    const int frameBytes = writer.GetAudioFormat().frame_samples * writer.GetAudioFormat().bytes_per_frame;
    ASSERT_GT(frameBytes, 0);
    // A chunk that is not one encoder frame is refused, not half-encoded.
    std::vector<uint8_t> pcm(static_cast<size_t>(frameBytes), 0);
    EXPECT_FALSE(writer.WriteRawAudio(pcm.data(), frameBytes - 2, 0));
    int64_t audioMs = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const int64_t ms = static_cast<int64_t>(i) * 1000 / kFps;
        ASSERT_TRUE(writer.WriteVideo(reinterpret_cast<const uint8_t*>(units[i].bytes.data()),
                                      static_cast<int>(units[i].bytes.size()), ms, units[i].key ? 1 : 0));
        for (; audioMs <= ms; audioMs += 1024 * 1000 / 48000) {
            ASSERT_TRUE(writer.WriteRawAudio(pcm.data(), frameBytes, audioMs));
        }
    }
    EXPECT_GE(writer.QueuedPackets(), units.size());
    writer.WakeConsumer();
    while (writer.QueuedPackets() > 0) {
        AVPacket* packet = writer.PopPacket();
        if (packet != nullptr) {
            EXPECT_EQ(writer.WritePopped(packet), 0);
        }
    }
    writer.Stop();
    const std::string probe = vrltest::runFfprobe(
        {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,width", "-of", "csv=p=0", out});
    EXPECT_NE(probe.find("aac,48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("h264,320"), std::string::npos) << probe;
}

// The push thread is woken at stop by a null packet. Into a full queue that
// drops the oldest packet, which is freed and no longer counted, as when any
// other packet fills the queue.
TEST(LiveStreamWriter, AWakeUpIntoAFullQueueFreesThePacketItDrops) {
    constexpr int kUnitBytes = 64;
    constexpr int64_t kFull = static_cast<int64_t>(MuxerImpl::kMaxQueuedPackets);
    vrltest::TestDataDir dir;
    MuxerImpl writer;
    configure(writer);
    writer.SetUrl(dir.file("full.flv").c_str());
    ASSERT_TRUE(writer.Start());
    const std::vector<uint8_t> unit(kUnitBytes, 0);
    for (int64_t i = 0; i < kFull; ++i) ASSERT_TRUE(writer.WriteVideo(unit.data(), kUnitBytes, i, 0));
    ASSERT_EQ(writer.QueuedBytes(), kFull * kUnitBytes);
    writer.WakeConsumer();
    EXPECT_EQ(writer.QueuedPackets(), MuxerImpl::kMaxQueuedPackets);
    EXPECT_EQ(writer.QueuedBytes(), (kFull - 1) * kUnitBytes) << "the dropped packet is still counted";
    writer.Stop();
    writer.clearFrame();
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Local files: the application's own address (SetUrl) may replace a file,
// the kit's own file (SetLocalFile) is only ever made new, and neither is
// opened through a link at its own name; links among its folders are
// followed.
TEST(LiveStreamWriter, LocalFilesAreNeverOpenedThroughALinkAndTheKitsOwnNeverOverAFile) {
    vrltest::TestDataDir dir;
    const std::string userData = "user data that must survive";
    const std::string victim = dir.file("victim.flv");
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("folderlink").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), dir.file("link.flv").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("nowhere.flv").c_str(), dir.file("dangling.flv").c_str()), 0);
    struct Case {
        const char* what;
        std::string url;
        bool own;      // SetLocalFile rather than SetUrl
        bool opens;
        std::string written;  // the file that holds the stream when it opens
    };
    const Case cases[] = {
        {"a new file", dir.file("new.flv"), false, true, dir.file("new.flv")},
        {"a new file named with file:", "file:" + dir.file("prefixed.flv"), false, true, dir.file("prefixed.flv")},
        {"an existing file of the application", victim, false, true, victim},
        {"a link to a file", dir.file("link.flv"), false, false, ""},
        {"a dangling link", dir.file("dangling.flv"), false, false, ""},
        {"a file in a linked folder", dir.file("folderlink/in.flv"), false, true, dir.file("real/in.flv")},
        {"the kit's own new file", dir.file("live1.flv"), true, true, dir.file("live1.flv")},
        {"the kit's own name taken by a file", victim, true, false, ""},
        {"the kit's own name taken by a link", dir.file("link.flv"), true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream out(victim, std::ios::binary | std::ios::trunc);
            out << userData;
        }
        MuxerImpl writer;
        configure(writer);
        ASSERT_TRUE(c.own ? writer.SetLocalFile(c.url) : writer.SetUrl(c.url.c_str()));
        EXPECT_EQ(writer.Start(), c.opens);
        writer.Stop();
        if (c.opens) {
            EXPECT_EQ(fileBytes(c.written).compare(0, 3, "FLV"), 0);
        }
        if (c.written != victim) {
            EXPECT_EQ(fileBytes(victim), userData);
        }
        EXPECT_NE(access(dir.file("nowhere.flv").c_str(), F_OK), 0);
    }
}

// A TCP listener that never accepts: the kernel completes the handshake and
// then nothing is ever said.
class SilentServer {
public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 4);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(LiveStreamWriter, AServerThatAcceptsAndStaysSilentFailsWithinTheTimeout) {
    SilentServer server;
    MuxerImpl writer;
    configure(writer);
    constexpr int kTimeoutUs = 1000000;
    writer.SetTimeouts(kTimeoutUs, kTimeoutUs);
    writer.SetUrl(("rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/silent").c_str());
    auto started = std::async(std::launch::async, [&] { return writer.Start(); });
    // Far beyond the time-out, so only a hang fails here.
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(started.get());
    EXPECT_FALSE(writer.IsOpened());
}

}  // namespace
