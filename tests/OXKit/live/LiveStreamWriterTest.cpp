// The live stream writer on its own: which addresses it opens, how it shows
// them in the log, what a local-file push writes, and how a server that
// accepts and then says nothing is given up on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "OXKit/LiveBroadcast/FFmpegHelpers.h"
#include "OXKit/LiveBroadcast/MuxerImpl.h"
#include "OXKit/LiveBroadcast/live_audio_fifo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace {

// These sizes are shared by the writer's settings, gradient() and convert(), so the pictures a
// test makes match the format the writer was given. The probe check for "h264,320" holds the width
// as text and has to change with kWidth. At 30 frames a second, frames 0 to 3 fall at 0, 33, 66
// and 100 ms after integer division.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 30;

// Sets up both streams and has to run before Start(). Tests that want just one stream call it
// first and then override the other format: zero channels leave the audio out, a 0x0 picture
// leaves the video out. Pixel format 0 is FFmpeg's AV_PIX_FMT_YUV420P.
void configure(MuxerImpl& writer) {
    writer.SetAudioFormat(AudioFormat(1, 48000));
    writer.SetVideoFormat(VideoFormat(0, kWidth, kHeight, kFps));
    writer.SetAudioCodecId(MuxerImpl::kAacCodecId);
    writer.SetVideoCodecId(MuxerImpl::kH264CodecId);
    writer.SetAudioBitrate(64000);
    writer.SetvideoBitrate(500000);
}

TEST(LiveStreamWriter, FormatsAndStreamsOfAnOutput) {
    EXPECT_TRUE(AudioFormat(1, 48000).IsValid());
    // A frame here is one sample on every channel: 16-bit samples give 1 * 2 = 2 bytes for mono
    // and 2 * 2 = 4 for stereo.
    EXPECT_EQ(AudioFormat(1, 48000).bytes_per_frame, 2);
    EXPECT_EQ(AudioFormat(2, 44100).bytes_per_frame, 4);
    EXPECT_FALSE(AudioFormat(0, 48000).IsValid());
    EXPECT_FALSE(AudioFormat(-1, 1, 48000).IsValid());
    EXPECT_TRUE(VideoFormat(0, 1280, 720, 24).IsValid());
    EXPECT_FALSE(VideoFormat(0, 0, 0, 24).IsValid());
    // Width 8193 and, below, 61 frames a second are each refused with the other values left in
    // range, so each check fails for one reason.
    EXPECT_FALSE(VideoFormat(0, 8193, 720, 24).IsValid());
    EXPECT_FALSE(VideoFormat(0, 1280, 720, 61).IsValid());

    vrltest::TestDataDir dir;
    vrltest::LogCapture log;
    MuxerImpl writer;
    EXPECT_FALSE(writer.SetUrl(""));
    ASSERT_TRUE(writer.SetUrl(dir.file("none.flv").c_str()));
    // The null address comes after an accepted one on purpose: GetUrl() then shows that a refused
    // SetUrl() leaves the earlier address in place.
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
    // The process id makes the marker unlikely to turn up in a log line by chance. It stands in
    // the path of the network addresses and in the file name that the concat: and crypto: forms
    // wrap, so a logged address of those kinds would be counted.
    const std::string secret = "k3y" + std::to_string(getpid());
    const std::string target = dir.file(secret + ".flv");
    const std::string urls[] = {"http://127.0.0.1:9/live/" + secret, "tcp://127.0.0.1:9/" + secret,
                                "concat:" + target, "pipe:1", "crypto:" + target};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        // Captured before the writer exists, so lines written while it is set up and given the
        // address are searched too, along with those from Start().
        vrltest::LogCapture log;
        MuxerImpl writer;
        configure(writer);
        writer.SetUrl(url.c_str());
        EXPECT_FALSE(writer.Start());
        EXPECT_FALSE(writer.IsStarted());
        EXPECT_EQ(log.count(secret), 0u);
    }
    // concat: and crypto: name a local file behind another protocol. A refusal that came after the
    // file was opened for writing would leave it behind, and access() would then return 0.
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
    // The first access unit carries the stream's parameter sets. They are handed over before
    // Start(); once the output is open the same call is refused, as checked below.
    ASSERT_TRUE(writer.SetSPSPPS(reinterpret_cast<const uint8_t*>(units[0].bytes.data()), units[0].bytes.size()));
    const std::string out = dir.file("live1.flv");
    writer.SetUrl(out.c_str());
    ASSERT_TRUE(writer.Start());
    EXPECT_FALSE(writer.Start());
    EXPECT_FALSE(writer.SetSPSPPS(reinterpret_cast<const uint8_t*>(units[0].bytes.data()), units[0].bytes.size()));
    // The size of one encoder frame in bytes, asked for once the output is open. With AAC's 1024
    // samples a frame and 2 bytes per mono sample it comes to 2048.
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
        // Audio is written up to the time of the picture just queued, which keeps the two streams
        // interleaved in the queue. The step is 1024 * 1000 / 48000 = 21 ms after truncation: the
        // picture at 0 ms brings audio 0, the one at 33 ms brings 21, the one at 66 ms brings 42
        // and 63.
        for (; audioMs <= ms; audioMs += 1024 * 1000 / 48000) {
            ASSERT_TRUE(writer.WriteRawAudio(pcm.data(), frameBytes, audioMs));
        }
    }
    // Only a lower bound: each picture gives one packet, while the number of audio packets depends
    // on how many frames the AAC encoder still holds back.
    EXPECT_GE(writer.QueuedPackets(), units.size());
    // The wake-up puts a null packet in the queue, and it counts in QueuedPackets(). The loop
    // therefore has to accept a null from PopPacket() and go on until the queue is empty.
    writer.WakeConsumer();
    while (writer.QueuedPackets() > 0) {
        AVPacket* packet = writer.PopPacket();
        if (packet != nullptr) {
            EXPECT_EQ(writer.WritePopped(packet), 0);
        }
    }
    // Stop() has to come before the probe, so that ffprobe reads a finished file rather than one
    // still open for writing.
    writer.Stop();
    const std::string probe = vrltest::runFfprobe(
        {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,width", "-of", "csv=p=0", out});
    // ffprobe prints for each stream just the fields that apply to it, so audio gives codec and
    // sample rate and video gives codec and width. Searching for each part keeps the check free of
    // the order of the streams.
    EXPECT_NE(probe.find("aac,48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("h264,320"), std::string::npos) << probe;
}

// The push thread is woken at stop by a null packet. Into a full queue that
// drops the oldest packet, which is freed and no longer counted, as when any
// other packet fills the queue.
TEST(LiveStreamWriter, AWakeUpIntoAFullQueueFreesThePacketItDrops) {
    constexpr int kUnitBytes = 64;
    // Signed, because it is multiplied and compared with the queue's byte count, which this test
    // checks together with the packet count.
    constexpr int64_t kFull = static_cast<int64_t>(MuxerImpl::kMaxQueuedPackets);
    vrltest::TestDataDir dir;
    MuxerImpl writer;
    configure(writer);
    writer.SetUrl(dir.file("full.flv").c_str());
    ASSERT_TRUE(writer.Start());
    // The content does not matter: these units are queued and counted but never popped to the
    // output.
    const std::vector<uint8_t> unit(kUnitBytes, 0);
    for (int64_t i = 0; i < kFull; ++i) ASSERT_TRUE(writer.WriteVideo(unit.data(), kUnitBytes, i, 0));
    ASSERT_EQ(writer.QueuedBytesForTesting(), kFull * kUnitBytes);
    writer.WakeConsumer();
    // The packet count stays at the maximum because the null packet takes the place of the dropped
    // one. The byte count below falls by 64, one unit, since the null packet adds no bytes.
    EXPECT_EQ(writer.QueuedPackets(), MuxerImpl::kMaxQueuedPackets);
    EXPECT_EQ(writer.QueuedBytesForTesting(), (kFull - 1) * kUnitBytes) << "the dropped packet is still counted";
    writer.Stop();
    // Nothing popped the queue, so the packets are still in it after Stop(); clearFrame() empties
    // it.
    writer.clearFrame();
}

std::string fileBytes(const std::string& path) {
    // A file that is missing or cannot be opened reads as an empty string. Comparing its first
    // three characters with "FLV" then fails as a normal mismatch, without an exception.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Local files: the application's own address (SetUrl) may replace a file,
// the kit's own file (SetLocalFile) is only ever made new, and neither is
// opened through a link at its own name; links among its folders are
// followed. A FIFO is refused at once: one nobody read held the start for
// good.
TEST(LiveStreamWriter, LocalFilesAreNeverOpenedThroughALinkAndTheKitsOwnNeverOverAFile) {
    vrltest::TestDataDir dir;
    const std::string userData = "user data that must survive";
    const std::string victim = dir.file("victim.flv");
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("folderlink").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), dir.file("link.flv").c_str()), 0);
    // The link's target does not exist. An open that followed the link would create nowhere.flv,
    // which is why its absence is checked after every case.
    ASSERT_EQ(symlink(dir.file("nowhere.flv").c_str(), dir.file("dangling.flv").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.flv").c_str(), 0600), 0);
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
        {"a FIFO that nobody reads", dir.file("fifo.flv"), false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Written anew for each case, because the case that opens the application's existing
            // file replaces its content. Without this the later cases would compare against a file
            // that is already overwritten.
            std::ofstream out(victim, std::ios::binary | std::ios::trunc);
            out << userData;
        }
        MuxerImpl writer;
        configure(writer);
        // Both setters are expected to accept every address in the table, links and the FIFO
        // included. Whether the file may be opened is decided in Start().
        ASSERT_TRUE(c.own ? writer.SetLocalFile(c.url) : writer.SetUrl(c.url.c_str()));
        EXPECT_EQ(writer.Start(), c.opens);
        // Called whether or not the start succeeded. Where it did, the output is closed before its
        // bytes are read, so the FLV signature is in the file even though no packet was written.
        writer.Stop();
        if (c.opens) {
            EXPECT_EQ(fileBytes(c.written).compare(0, 3, "FLV"), 0);
        }
        // The user's data must survive every case except the one that names the victim as its own
        // output. When the kit's own name is already taken by that file, `written` is empty, so
        // the data is checked there too.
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
        // The port is left at zero, which lets the kernel pick a free one; getsockname() reads it
        // back after the bind. Tests running side by side therefore do not compete for a fixed
        // port.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // A connection waits in the backlog since accept() is never called. The client's connect
        // succeeds and its first bytes are taken, so the wait that must time out is the one for
        // the server's answer.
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
    // The values are in microseconds, so 1000000 is one second.
    writer.SetTimeouts(kTimeoutUs, kTimeoutUs);
    writer.SetUrl(("rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/silent").c_str());
    // std::launch::async forces a separate thread. A deferred task would not run until get(), and
    // wait_for() would report it as deferred instead of measuring the start.
    auto started = std::async(std::launch::async, [&] { return writer.Start(); });
    // Far beyond the time-out, so only a hang fails here.
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(started.get());
    EXPECT_FALSE(writer.IsOpened());
}

}  // namespace

namespace {

// The pointer is good for as long as the vector lives. A temporary passed straight into a call,
// such as gradient(0), lasts until that call has returned.
const uint8_t* bytesOf(const std::vector<uint8_t>& v) { return v.data(); }

// What libavformat reads back from a written file.
struct ReadPacket {
    AVMediaType type;
    int64_t ms;
};

std::vector<ReadPacket> readPackets(const std::string& path) {
    std::vector<ReadPacket> packets;
    AVFormatContext* input = nullptr;
    // A file that cannot be opened gives an empty list. Callers compare the number of times with
    // what they wrote, so this shows up as a failed check and not as a pass.
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return packets;
    if (avformat_find_stream_info(input, nullptr) >= 0) {
        AVPacket* packet = av_packet_alloc();
        while (av_read_frame(input, packet) >= 0) {
            const AVStream* stream = input->streams[packet->stream_index];
            // Presentation times are converted from the stream's own time base to milliseconds.
            // The packets stay in file order, so the list also shows the order in which they were
            // written.
            packets.push_back({stream->codecpar->codec_type, av_rescale_q(packet->pts, stream->time_base, {1, 1000})});
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
    }
    avformat_close_input(&input);
    return packets;
}

std::vector<int64_t> timesOf(const std::vector<ReadPacket>& packets, AVMediaType type) {
    std::vector<int64_t> times;
    for (const auto& p : packets)
        if (p.type == type) times.push_back(p.ms);
    return times;
}

// The file's video pictures, decoded and packed.
std::vector<std::vector<uint8_t>> decodePictures(const std::string& path) {
    std::vector<std::vector<uint8_t>> pictures;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return pictures;
    AVCodecContext* decoder = nullptr;
    // Every failure on the way leads to an empty result: no video stream gives a negative index,
    // that gives no codec, and that gives no decoder. The two cleanup calls at the end run on all
    // these paths and accept a decoder that is still null.
    const int index = avformat_find_stream_info(input, nullptr) >= 0
                          ? av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                          : -1;
    const AVCodec* codec = index >= 0 ? avcodec_find_decoder(input->streams[index]->codecpar->codec_id) : nullptr;
    if (codec != nullptr) decoder = avcodec_alloc_context3(codec);
    if (decoder != nullptr && avcodec_parameters_to_context(decoder, input->streams[index]->codecpar) >= 0 &&
        avcodec_open2(decoder, codec, nullptr) >= 0) {
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        auto drain = [&] {
            // One packet may give no picture or several, because a decoder can hold pictures back.
            // The loop takes what is ready and ends when the decoder asks for more input or
            // reports its end.
            while (avcodec_receive_frame(decoder, frame) >= 0) {
                std::unique_ptr<uint8_t[]> packed;
                int size = 0;
                if (VideoFrameToBuffer(frame, packed, size)) pictures.emplace_back(packed.get(), packed.get() + size);
                av_frame_unref(frame);
            }
        };
        while (av_read_frame(input, packet) >= 0) {
            if (packet->stream_index == index && avcodec_send_packet(decoder, packet) >= 0) drain();
            av_packet_unref(packet);
        }
        // A null packet tells the decoder that the input is over, and the second drain() collects
        // the pictures it still held. Without it the last pictures could be missing and the count
        // would come out short.
        avcodec_send_packet(decoder, nullptr);
        drain();
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
    avcodec_free_context(&decoder);
    avformat_close_input(&input);
    return pictures;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Different sizes or empty images score 0, which fails any minimum a test sets. Identical
    // images have no error to divide by and score 100.
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    // For 8-bit samples a mean squared error of 1 gives about 48.1 dB, and the 40 dB asked for
    // below allows about 6.5. All planes of the packed image are averaged together, so luma weighs
    // most in I420.
    return mse == 0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Hands every queued packet to the output, as the push thread does.
void drain(MuxerImpl& writer) {
    // Wakes first and then empties the queue on the calling thread. The null packet is skipped,
    // and no free follows WritePopped(), unlike the direct WritePacket() test, which frees its
    // packets itself.
    writer.WakeConsumer();
    while (writer.QueuedPackets() > 0) {
        AVPacket* packet = writer.PopPacket();
        if (packet != nullptr) {
            EXPECT_EQ(writer.WritePopped(packet), 0);
        }
    }
}

// The gradient test picture of frame `index`, packed I420.
std::vector<uint8_t> gradient(int index) {
    AVFrame* frame = CreateVideoFrame(AV_PIX_FMT_YUV420P, kWidth, kHeight, 1);
    FillVideoFrame(frame, index);
    std::unique_ptr<uint8_t[]> packed;
    int size = 0;
    // The packed copy holds no row padding: 320 * 240 * 3 / 2 = 115200 bytes. A failed copy gives
    // an empty vector, which callers assert against.
    const bool ok = VideoFrameToBuffer(frame, packed, size);
    av_frame_free(&frame);
    return ok ? std::vector<uint8_t>(packed.get(), packed.get() + size) : std::vector<uint8_t>();
}

std::vector<uint8_t> convert(const std::vector<uint8_t>& in, AVPixelFormat from, AVPixelFormat to) {
    if (to == from) return in;
    // Alignment 1 means rows without padding, the layout gradient() produces and WriteRawVideo()
    // is given. A BGRA picture takes 320 * 240 * 4 = 307200 bytes. The input has to be exactly one
    // kWidth x kHeight picture in `from`.
    std::vector<uint8_t> out(static_cast<size_t>(av_image_get_buffer_size(to, kWidth, kHeight, 1)));
    uint8_t* src[4];
    int srcLines[4];
    uint8_t* dst[4];
    int dstLines[4];
    av_image_fill_arrays(src, srcLines, in.data(), from, kWidth, kHeight, 1);
    av_image_fill_arrays(dst, dstLines, out.data(), to, kWidth, kHeight, 1);
    SwsContext* sws =
        sws_getContext(kWidth, kHeight, from, kWidth, kHeight, to, SWS_BICUBIC, nullptr, nullptr, nullptr);
    sws_scale(sws, src, srcLines, 0, kHeight, dst, dstLines);
    sws_freeContext(sws);
    return out;
}

// FFmpeg's log callback and level, restored whatever the test did.
struct FFmpegLogRestore {
    // The level is read when the object is made, so it has to be declared before InitFFmpeg()
    // changes it. Both settings belong to the whole process and would otherwise carry over into
    // later tests. The callback goes back to FFmpeg's default.
    int level = av_log_get_level();
    ~FFmpegLogRestore() {
        av_log_set_callback(av_log_default_callback);
        av_log_set_level(level);
    }
};

// Exposes the open streams for direct packet writes.
class DirectWriter : public MuxerImpl {
public:
    using MuxerImpl::audio_;
    using MuxerImpl::video_;
};

TEST(LiveStreamWriter, RawImagesAreEncodedAndReadBackAsWritten) {
    constexpr int kFrames = 30;
    constexpr double kMinPsnr = 40.0;
    struct Case {
        const char* what;
        AVPixelFormat format;
    };
    const Case cases[] = {
        {"images in the encoder's own format", AV_PIX_FMT_YUV420P},
        {"images scaled into the encoder's format", AV_PIX_FMT_BGRA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vrltest::TestDataDir dir;
        MuxerImpl writer;
        configure(writer);
        writer.SetAudioFormat(AudioFormat(0, 48000));  // video only
        writer.SetVideoFormat(VideoFormat(c.format, kWidth, kHeight, kFps));
        const std::string out = dir.file("raw.flv");
        writer.SetUrl(out.c_str());
        ASSERT_TRUE(writer.Start());
        std::vector<int64_t> written;
        for (int i = 0; i < kFrames; ++i) {
            const std::vector<uint8_t> image = convert(gradient(i), AV_PIX_FMT_YUV420P, c.format);
            ASSERT_FALSE(image.empty());
            const int64_t ms = i * 1000 / kFps;
            // The short image comes first with the same time as the good one. That the good one is
            // then accepted shows that a refused write does not use up the frame's slot.
            EXPECT_FALSE(writer.WriteRawVideo(bytesOf(image), static_cast<int>(image.size()) - 1, ms))
                << "an image shorter than one frame";
            ASSERT_TRUE(writer.WriteRawVideo(bytesOf(image), static_cast<int>(image.size()), ms));
            written.push_back(ms);
            // Five milliseconds later is still nearest to the same frame: at 30 frames a second 33
            // ms is 0.99 frames and 38 ms is 1.14, both closest to frame 1.
            EXPECT_FALSE(writer.WriteRawVideo(bytesOf(image), static_cast<int>(image.size()), ms + 5))
                << "a second image in the same frame slot";
        }
        // A negative time is refused. For the I420 case the size is exactly one image, so there
        // the time is the only reason.
        EXPECT_FALSE(writer.WriteRawVideo(bytesOf(gradient(0)), kWidth * kHeight * 3 / 2, -1));
        // The flush has to come before drain(), so that pictures the encoder still holds reach the
        // queue and then the file.
        writer.WriteRawVideo(nullptr, 0, written.back());  // flush (ends with the encoder's end of stream)
        drain(writer);
        writer.Stop();

        const auto times = timesOf(readPackets(out), AVMEDIA_TYPE_VIDEO);
        // Equal counts also prove that none of the refused writes left a packet behind.
        ASSERT_EQ(times.size(), written.size());
        // A time counted in frames can come back 1 ms off: frame 2 was written at 66 ms, but 2/30
        // s is 66.67 ms and rounds to 67. As the times are in file order, pictures stored out of
        // order would fail here too.
        for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], written[i], 1) << "frame " << i;
        const auto pictures = decodePictures(out);
        ASSERT_EQ(pictures.size(), static_cast<size_t>(kFrames));
        for (int i = 0; i < kFrames; ++i) {
            // The gradient leaves the colours RGB can hold, so the reference
            // makes the same round trip the images made.
            const auto reference =
                convert(convert(gradient(i), AV_PIX_FMT_YUV420P, c.format), c.format, AV_PIX_FMT_YUV420P);
            EXPECT_GE(psnr(pictures[i], reference), kMinPsnr) << "frame " << i;
        }
    }
}

TEST(LiveStreamWriter, VideoEncoderThatCannotOpenFailsTheStartAndRawWritesWithoutVideoAreRefused) {
    vrltest::TestDataDir dir;
    {
        vrltest::LogCapture log;
        MuxerImpl writer;
        configure(writer);
        // 4:2:0 needs even sides.
        writer.SetVideoFormat(VideoFormat(AV_PIX_FMT_YUV420P, kWidth + 1, kHeight + 1, kFps));
        writer.SetUrl(dir.file("odd.flv").c_str());
        EXPECT_FALSE(writer.Start());
        EXPECT_FALSE(writer.IsOpened());
        EXPECT_TRUE(log.contains("avcodec_open2 failed ...."));
        EXPECT_TRUE(log.contains("open video encoder failed...."));
    }
    MuxerImpl writer;
    configure(writer);
    writer.SetVideoFormat(VideoFormat(AV_PIX_FMT_YUV420P, 0, 0, kFps));  // audio only
    writer.SetUrl(dir.file("audio.flv").c_str());
    ASSERT_TRUE(writer.Start());
    const std::vector<uint8_t> image = gradient(0);
    // The image is complete and its time valid, so the refusal comes from the missing video stream
    // alone.
    EXPECT_FALSE(writer.WriteRawVideo(bytesOf(image), static_cast<int>(image.size()), 0));
    writer.Stop();
    writer.clearFrame();
}

// Encoded audio is written at the times it was given.
TEST(LiveStreamWriter, EncodedAudioKeepsItsTimes) {
    // The first four times follow the natural AAC spacing of 1024 / 48000 s, about 21.3 ms; the
    // jumps to 1000 and 2500 leave gaps. The list is compared exactly, so a writer that closed the
    // gaps or counted frames for itself would fail.
    const int64_t input[] = {0, 21, 43, 64, 1000, 2500};
    const std::vector<uint8_t> frame(16, 0x21);
    vrltest::TestDataDir dir;
    MuxerImpl writer;
    configure(writer);
    writer.SetVideoFormat(VideoFormat(AV_PIX_FMT_YUV420P, 0, 0, kFps));  // audio only
    const std::string out = dir.file("encoded.flv");
    writer.SetUrl(out.c_str());
    ASSERT_TRUE(writer.Start());
    for (int64_t ms : input) ASSERT_TRUE(writer.WriteAudio(frame.data(), static_cast<int>(frame.size()), ms));
    drain(writer);
    writer.Stop();
    EXPECT_EQ(timesOf(readPackets(out), AVMEDIA_TYPE_AUDIO), std::vector<int64_t>(std::begin(input), std::end(input)));
}

TEST(LiveStreamWriter, AGrowingQueueWarnsNowAndThenAndAlarmsFrom200MiBWithoutDropping) {
    constexpr int kQuietPackets = static_cast<int>(MuxerImpl::kQueueWarnPackets);
    constexpr int kWarnedPackets = 2000;
    const std::string warning = "(1/100)warning muxer av packet queue full. now size ";
    vrltest::TestDataDir dir;
    MuxerImpl writer;
    configure(writer);
    writer.SetUrl(dir.file("queue.flv").c_str());
    ASSERT_TRUE(writer.Start());
    vrltest::LogCapture log;
    const uint8_t unit[] = {0, 0, 0, 1, 0x41};
    // Runs on through both rounds and the alarm part, since the lambda takes it by reference. Each
    // packet is thus later than the one before, even after the queue was emptied.
    int64_t ms = 0;
    // The writes are sampled from the kit's seedable random source: under
    // one seed a run warns at the same queue sizes as the one before.
    constexpr uint32_t kSeed = 2027;
    const auto warnedSizes = [&] {
        std::vector<unsigned long> sizes;
        log.clear();
        // The seed is set at the start of each round. Random::state() still equal to it after the
        // first writes proves that no number was drawn.
        vrl::Random::seed(kSeed);
        // Up to 50 queued packets are normal: those writes draw no sample at
        // all (a sampled warning would show only now and then).
        for (int i = 0; i <= kQuietPackets; ++i) EXPECT_TRUE(writer.WriteVideo(unit, sizeof unit, ms++, 0));
        EXPECT_EQ(log.count(warning), 0u);
        EXPECT_EQ(vrl::Random::state(), kSeed) << "a write that found 50 or fewer queued packets drew";
        for (int i = 1; i < kWarnedPackets; ++i) EXPECT_TRUE(writer.WriteVideo(unit, sizeof unit, ms++, 0));
        for (const auto& record : log.records()) {
            const size_t at = record.text.find(warning);
            if (at == std::string::npos) continue;
            EXPECT_EQ(record.priority, VRL_LOG_WARN);
            // The number follows the warning text directly; std::stoul stops at the first
            // character that is not a digit.
            sizes.push_back(std::stoul(record.text.substr(at + warning.size())));
            EXPECT_GT(sizes.back(), MuxerImpl::kQueueWarnPackets);
        }
        EXPECT_EQ(writer.QueuedPackets(), static_cast<size_t>(kQuietPackets + kWarnedPackets));
        // The second round has to start from an empty queue as well as from the same seed;
        // otherwise its sizes would be shifted and could not equal the first round's.
        writer.clearFrame();
        return sizes;
    };
    const std::vector<unsigned long> first = warnedSizes();
    EXPECT_EQ(warnedSizes(), first);
    // One write in a hundred on average: 2000 draws give none with a chance
    // of 2e-9, and a quarter of them never in practice.
    EXPECT_GE(first.size(), 1u);
    EXPECT_LT(first.size(), static_cast<size_t>(kWarnedPackets / 4));

    log.clear();
    // Two halves of the alarm level, one byte short, then that byte.
    const int64_t half = MuxerImpl::kQueueAlarmBytes / 2;
    std::vector<uint8_t> big(static_cast<size_t>(half), 0);
    ASSERT_TRUE(writer.WriteVideo(big.data(), static_cast<int>(half), ms++, 0));
    ASSERT_TRUE(writer.WriteVideo(big.data(), static_cast<int>(half - 1), ms++, 0));
    big.clear();
    big.shrink_to_fit();
    EXPECT_EQ(log.count(", queue size: "), 0u);
    ASSERT_TRUE(writer.WriteVideo(unit, 1, ms++, 0));
    ASSERT_TRUE(writer.WriteVideo(unit, 1, ms++, 0));
    char alarm[96];
    std::snprintf(alarm, sizeof alarm, "this: %p, queue size: %llu", static_cast<void*>(&writer),
                  static_cast<unsigned long long>(MuxerImpl::kQueueAlarmBytes));
    EXPECT_EQ(log.count(alarm), 1u);
    EXPECT_EQ(log.count(", queue size: "), 2u) << "every packet from the alarm level on";
    EXPECT_EQ(writer.QueuedPackets(), 4u) << "nothing is dropped";
    EXPECT_EQ(writer.QueuedBytesForTesting(), MuxerImpl::kQueueAlarmBytes + 1);
    writer.Stop();
    writer.clearFrame();
}

TEST(LiveStreamWriter, DirectPacketWritesAreInterleavedAndLogged) {
    constexpr int kFrames = 12;
    FFmpegLogRestore restore;
    vrltest::TestDataDir dir;
    DirectWriter writer;
    configure(writer);
    writer.SetVideoFormat(VideoFormat(AV_PIX_FMT_YUV420P, 0, 0, kFps));  // audio only
    const std::string out = dir.file("direct.flv");
    writer.SetUrl(out.c_str());
    ASSERT_TRUE(writer.Start());
    const int frameBytes = writer.GetAudioFormat().frame_samples * writer.GetAudioFormat().bytes_per_frame;
    ASSERT_GT(frameBytes, 0);
    std::vector<uint8_t> pcm(static_cast<size_t>(frameBytes), 0);
    for (int i = 0; i < kFrames; ++i) {
        // The time is taken from the running sample count, 48 samples to a millisecond: 0, 21, 42,
        // 64. Truncation does not add up, as it would with a fixed step of 21.
        ASSERT_TRUE(writer.WriteRawAudio(pcm.data(), frameBytes, i * writer.GetAudioFormat().frame_samples / 48));
    }
    ASSERT_TRUE(InitFFmpeg());
    vrltest::LogCapture log;
    std::vector<int64_t> expected;
    std::unique_ptr<MediaStream> none;
    while (writer.QueuedPackets() > 0) {
        AVPacket* packet = writer.PopPacket();
        // There was no WakeConsumer() here, so every entry in the queue is a real packet and a
        // null would be an error.
        ASSERT_NE(packet, nullptr);
        // Without a stream the write is refused and the packet stays usable, since the same one is
        // written next. The refused call logs no packet line either, or the counts below would be
        // higher than one per packet.
        EXPECT_FALSE(writer.WritePacket(none, packet));
        // The time is read before the write, because libavformat's interleaved write takes over a
        // packet's contents and may leave it blank.
        expected.push_back(writer.PacketTimeMs(packet));
        EXPECT_TRUE(writer.WritePacket(writer.audio_, packet));
        av_packet_free(&packet);
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(log.count("stream_index:0"), expected.size());
    EXPECT_EQ(log.count(" pts_time:"), expected.size());
    writer.Stop();
    auto times = timesOf(readPackets(out), AVMEDIA_TYPE_AUDIO);
    ASSERT_EQ(times.size(), expected.size());
    // The muxer may shift the whole stream (the encoder's priming makes the
    // first time negative); the spacing is what must survive.
    for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i] - times[0], expected[i] - expected[0], 1);
}

TEST(LiveFFmpegHelpers, FFmpegLinesReachTheKitLogAtTheirPriority) {
    FFmpegLogRestore restore;
    ASSERT_TRUE(InitFFmpeg());
    // The quiet level does not stop the lines below: av_log() hands each line to the installed
    // callback, and filtering by level is that callback's own work. The mapping in the table is
    // therefore what decides.
    EXPECT_EQ(av_log_get_level(), AV_LOG_QUIET);
    struct Case {
        int level;
        int priority;  // 0: not written
    };
    const Case cases[] = {
        {AV_LOG_PANIC, VRL_LOG_ERROR}, {AV_LOG_FATAL, VRL_LOG_ERROR}, {AV_LOG_ERROR, VRL_LOG_ERROR},
        {AV_LOG_WARNING, VRL_LOG_WARN}, {AV_LOG_INFO, VRL_LOG_INFO},  {AV_LOG_VERBOSE, 0},
        {AV_LOG_DEBUG, VRL_LOG_DEBUG}, {AV_LOG_TRACE, VRL_LOG_DEBUG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        vrltest::LogCapture log;
        const std::string text = "ffmpeg line " + std::to_string(c.level);
        av_log(nullptr, c.level, "ffmpeg line %d\n", c.level);
        std::vector<int> priorities;
        for (const auto& record : log.records())
            if (record.text.find(text) != std::string::npos) priorities.push_back(record.priority);
        if (c.priority == VRL_LOG_DEBUG) {
            // The kit's log may leave debug lines out; never at a higher priority.
            EXPECT_TRUE(std::all_of(priorities.begin(), priorities.end(), [](int p) { return p == VRL_LOG_DEBUG; }));
        } else {
            // The whole list is compared, so a line logged twice fails just as one that is missing
            // or has the wrong priority.
            EXPECT_EQ(priorities, c.priority == 0 ? std::vector<int>() : std::vector<int>{c.priority});
        }
    }
    EXPECT_EQ(AVErrorToString(AVERROR(ENOENT)), "No such file or directory");
    EXPECT_EQ(AVErrorToString(AVERROR_EOF), "End of file");
}

TEST(LiveFFmpegHelpers, FramesTestPatternsAndPackedImages) {
    // Odd sides and a wide alignment: the packed copy must drop the padding.
    constexpr int kW = 33;
    constexpr int kH = 17;
    constexpr int kIndex = 2;
    AVFrame* frame = CreateVideoFrame(AV_PIX_FMT_YUV420P, kW, kH, 32);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->key_frame, 0);
    EXPECT_EQ(CreateVideoFrame(nullptr, AV_PIX_FMT_YUV420P, 32), nullptr);
    FillVideoFrame(frame, kIndex);
    std::unique_ptr<uint8_t[]> packed;
    int size = 0;
    ASSERT_TRUE(VideoFrameToBuffer(frame, packed, size));
    // Chroma sides are rounded up, so the odd last column and row keep their colour: 33 x 17 gives
    // planes of 17 x 9, and the packed size is 561 + 2 * 153 = 867 bytes.
    constexpr int kCw = (kW + 1) / 2;
    constexpr int kCh = (kH + 1) / 2;
    ASSERT_EQ(size, kW * kH + 2 * kCw * kCh);
    const uint8_t* y = packed.get();
    const uint8_t* cb = y + kW * kH;
    const uint8_t* cr = cb + kCw * kCh;
    // The pattern moves with the frame index: for index 2 the first luma, Cb and Cr samples are 6,
    // 132 and 74. Each plane depends on position differently, so swapped planes or leftover row
    // padding would show.
    for (int row = 0; row < kH; ++row)
        for (int col = 0; col < kW; ++col) ASSERT_EQ(y[row * kW + col], (col + row + 3 * kIndex) % 256);
    for (int row = 0; row < kCh; ++row) {
        for (int col = 0; col < kCw; ++col) {
            ASSERT_EQ(cb[row * kCw + col], (128 + row + 2 * kIndex) % 256);
            ASSERT_EQ(cr[row * kCw + col], (64 + col + 5 * kIndex) % 256);
        }
    }
    // Pointing a frame into the packed image: no copy, and nothing shorter
    // than one image.
    AVFrame* view = av_frame_alloc();
    // Format and size have to be set first, as the plane pointers are worked out from them. The
    // frame then points into `packed` and does not own it, so the buffer has to outlive it and
    // av_frame_free() leaves it alone.
    view->format = AV_PIX_FMT_YUV420P;
    view->width = kW;
    view->height = kH;
    EXPECT_FALSE(VideoFrameFromBuffer(view, packed.get(), size - 1));
    EXPECT_FALSE(VideoFrameFromBuffer(view, nullptr, size));
    ASSERT_TRUE(VideoFrameFromBuffer(view, packed.get(), size));
    EXPECT_EQ(view->data[0], packed.get());
    EXPECT_EQ(view->data[2], cr);
    EXPECT_EQ(view->linesize[0], kW);
    std::unique_ptr<uint8_t[]> unused;
    // A video frame given to the audio helpers is refused in both directions.
    EXPECT_FALSE(AudioFrameToBuffer(frame, unused, size));
    EXPECT_FALSE(AudioFrameFromBuffer(frame, packed.get(), size));
    av_frame_free(&view);
    av_frame_free(&frame);

    // The tone: its phase runs on from one frame to the next.
    constexpr int kSamples = 100;
    EXPECT_EQ(CreateAudioFrame(AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_MONO, 44100, 0), nullptr);
    EXPECT_EQ(CreateAudioFrame(nullptr, kSamples), nullptr);
    AVFrame* first = CreateAudioFrame(AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_STEREO, 44100, kSamples);
    AVFrame* second = CreateAudioFrame(AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_STEREO, 44100, kSamples);
    AVFrame* surround = CreateAudioFrame(AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_5POINT1, 44100, kSamples);
    ASSERT_TRUE(first != nullptr && second != nullptr && surround != nullptr);
    EXPECT_EQ(first->ch_layout.nb_channels, 2);
    FillAudioFrame(first);
    FillAudioFrame(second);
    // A new frame's samples are not initialised. They are set to zero so that the check below can
    // tell that FillAudioFrame() leaves a layout of six channels untouched.
    av_samples_set_silence(surround->data, 0, kSamples, 6, AV_SAMPLE_FMT_S16);
    FillAudioFrame(surround);
    std::vector<int16_t> left;
    std::vector<int16_t> right;
    // The interleaved samples of both frames are joined into one run of 200 per channel, so a
    // phase jump between the frames appears as a mismatch in the middle.
    for (AVFrame* f : {first, second}) {
        const auto* s = reinterpret_cast<const int16_t*>(f->data[0]);
        for (int i = 0; i < kSamples; ++i) {
            left.push_back(s[2 * i]);
            right.push_back(s[2 * i + 1]);
        }
    }
    const auto* untouched = reinterpret_cast<const int16_t*>(surround->data[0]);
    EXPECT_TRUE(std::all_of(untouched, untouched + kSamples * 6, [](int16_t v) { return v == 0; }));
    av_frame_free(&first);
    av_frame_free(&second);
    av_frame_free(&surround);
    auto tone = [](double hz, int n) {
        return static_cast<int16_t>(std::sin(6.283185307179586 * hz * n / 44100.0) * 2032.0);
    };
    // The process-wide clock stood anywhere: some start must fit every
    // sample of both frames, on both channels.
    constexpr int kWrap = 441000;
    auto fits = [&](int start) {
        for (int i = 0; i < 2 * kSamples; ++i) {
            const int n = (start + i) % kWrap;
            if (left[i] != tone(344, n) || right[i] != tone(466, n)) return false;
        }
        return true;
    };
    bool found = false;
    // Tries every possible start. fits() gives up at the first sample that differs, which keeps
    // the search short.
    for (int start = 0; start < kWrap && !found; ++start) found = fits(start);
    EXPECT_TRUE(found) << "the tone's phase jumps between frames, or a channel has the wrong tone";
}

TEST(LiveAudioFifo, CutsPcmIntoWholeFramesAndReportsWhatItCannotDo) {
    constexpr int kFrame = 1024;
    vrltest::LogCapture log;
    live_audio_fifo fifo;
    EXPECT_FALSE(fifo.init_ffmpeg_audio_fifo(0, 1, 1));
    EXPECT_TRUE(log.contains("av_audio_fifo_alloc error"));
    ASSERT_TRUE(fifo.init_ffmpeg_audio_fifo(1, 1, 1));
    // A rising ramp, so each sample tells its position. The 2047 samples are written as 1023 and
    // then 1024, neither cut matching a whole read of 1024.
    std::vector<int16_t> in(2 * kFrame - 1);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i);
    std::vector<int16_t> out(kFrame);
    char* first[] = {reinterpret_cast<char*>(in.data())};
    char* rest[] = {reinterpret_cast<char*>(in.data() + kFrame - 1)};
    char* to[] = {reinterpret_cast<char*>(out.data())};
    ASSERT_TRUE(fifo.ffmpeg_audio_fifo_write(first, kFrame - 1));
    log.clear();
    EXPECT_FALSE(fifo.ffmpeg_audio_fifo_read(to, kFrame)) << "one sample short";
    // Too few samples is the normal wait for more input, so it is not logged, and the 1023 samples
    // stay in the fifo, as the size after the next write shows.
    EXPECT_TRUE(log.records().empty());
    ASSERT_TRUE(fifo.ffmpeg_audio_fifo_write(rest, kFrame));
    EXPECT_EQ(fifo.size(), 2 * kFrame - 1);
    ASSERT_TRUE(fifo.ffmpeg_audio_fifo_read(to, kFrame));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
    EXPECT_EQ(fifo.size(), kFrame - 1);
    EXPECT_FALSE(fifo.ffmpeg_audio_fifo_write(rest, 0));
    EXPECT_TRUE(log.contains("error av_audio_fifo_write"));
    // Growing the fifo must keep what it holds, and the refused negative size must not harm it:
    // the read that follows still returns samples 1024 to 2046.
    EXPECT_EQ(fifo.realloc_ffmpeg_audio_fifo(4 * kFrame), 0);
    EXPECT_LT(fifo.realloc_ffmpeg_audio_fifo(-1), 0);
    ASSERT_TRUE(fifo.ffmpeg_audio_fifo_read(to, kFrame - 1));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + kFrame - 1, in.begin() + kFrame));
    // After this the fifo is empty but may still be called: size() gives 0, and writing or
    // resizing reports failure.
    fifo.uinit_ffmpeg_audio_fifo();
    EXPECT_EQ(fifo.size(), 0);
    EXPECT_FALSE(fifo.ffmpeg_audio_fifo_write(first, 1));
    EXPECT_LT(fifo.realloc_ffmpeg_audio_fifo(1), 0);
}

}  // namespace
