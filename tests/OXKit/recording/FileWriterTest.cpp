// The file writer with real libx264 and AAC packets: what ffprobe and the
// ffmpeg decoder read back from MP4, MKV and FLV, the paths it refuses, and
// the failures a finished-looking file must not hide.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OXKit/ScreenRecorder/muxer/ffmpeg_audio_encode.h"
#include "OXKit/ScreenRecorder/muxer/ffmpeg_mux.h"
#include "OXKit/ffmpeg_native/NALUnitUtil.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/OXKit/recording/ScopedFileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"

namespace {

constexpr int kW = 320;
constexpr int kH = 240;
constexpr int kFps = 30;
constexpr int kFrames = 90;  // 3 s
constexpr int kRate = 48000;

// One encoded frame as the writer takes it. feed passes ms as both the presentation and the
// decoding time.
struct Packet {
    std::string bytes;
    int64_t ms;
    bool key;
};

struct Media {
    std::vector<Packet> video;
    std::vector<Packet> audio;  // ADTS-framed
    std::string extradata;
};

// Encodes the shared clip on the first call and keeps it for the rest of the process. Callers get
// a const reference, so pointers into the packets stay valid and no test changes the clip for
// another.
const Media& media() {
    static const Media m = [] {
        Media out;
        vrltest::TestDataDir dir;
        vrltest::makeStream(dir.file("v.264"), "libx264", kW, kH, kFrames, kFps);
        // Frame times are cut to whole milliseconds: frames 0, 1, 2 and 3 get 0, 33, 66 and 100.
        int i = 0;
        for (const vrltest::AccessUnit& au : vrltest::readAccessUnits(dir.file("v.264")))
            out.video.push_back({au.bytes, static_cast<int64_t>(i++) * 1000 / kFps, au.key});
        // The writer is given the codec configuration when it is opened, before any frame. It is
        // taken from the first access unit, which therefore has to carry the parameter sets.
        HEVC_CSD0_Info info;
        if (!out.video.empty())
            NALUnitUtil::splitInfoFromIFrame(reinterpret_cast<const uint8_t*>(out.video[0].bytes.data()),
                                             out.video[0].bytes.size(), info);
        out.extradata = info.combined();
        int rate = kRate, channels = 1, format = 1, frame = 480;
        void* enc = user_inter_init_ffmpeg_audio_encode(cclass_ffmpeg_audio_encode::kAacCodecId, &rate, &channels,
                                                        &format, &frame, 128000);
        std::vector<int16_t> chunk(480);
        // 90 frames at 30 per second are 3 s, or 300 chunks of 10 ms. The phase runs on over c *
        // 480 + s, so the tone has no jump between chunks.
        for (int c = 0; c < kFrames * 100 / kFps; ++c) {
            for (int s = 0; s < 480; ++s)
                chunk[static_cast<size_t>(s)] =
                    static_cast<int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * (c * 480 + s) / kRate));
            int64_t pts = c * 10, dts = pts;
            char buf[1024];
            int n = sizeof(buf);
            // A result of 1 means that a packet came out, and pts then holds the packet's time.
            // Other calls merely fill the encoder's frame, which is longer than one chunk.
            if (user_inter_ffmpeg_audio_encode(enc, reinterpret_cast<char*>(chunk.data()), 960, &pts, &dts, 480, buf,
                                               &n) == 1)
                out.audio.push_back({std::string(buf, static_cast<size_t>(n)), pts, true});
        }
        user_inter_uinit_ffmpeg_audio_encode(enc);
        return out;
    }();
    return m;
}

// Opens a writer for the shared clip. Null means that the destination or the format was refused. A
// writer that did open must go to user_inter_uinit_mux, which finishes the file and answers 1 or 0
// for the recording as a whole. The cast is there because the flat interface takes the
// configuration through a non-const pointer.
void* openWriter(const std::string& path, int audioCodec = cclass_ffmpeg_mux::kAac) {
    const Media& m = media();
    return user_inter_init_mux(path.c_str(), kW, kH, kFps, cclass_ffmpeg_mux::kH264, 0, 400000,
                               const_cast<char*>(m.extradata.data()), static_cast<int>(m.extradata.size()), 1, 1,
                               kRate, audioCodec, 1024, 128000);
}

// Feeds the whole clip in time order; returns how many calls wrote something.
int feed(void* writer) {
    const Media& m = media();
    size_t a = 0, v = 0;
    int written = 0;
    while (a < m.audio.size() || v < m.video.size()) {
        // Merges the two lists by time, with audio first on a tie. Once one list is used up, the
        // other is drained. The size checks come before the comparison, so neither list is read
        // past its end.
        const bool audioNext = v >= m.video.size() || (a < m.audio.size() && m.audio[a].ms <= m.video[v].ms);
        if (audioNext) {
            const Packet& p = m.audio[a++];
            // A call carries one kind of packet; the other kind is passed as a null pointer with
            // length 0. The results are added up, so a refused packet, which answers 0, is missing
            // from the count.
            written += user_inter_write_frame_mux(writer, nullptr, 0, 0, 0, 0, p.bytes.data(),
                                                  static_cast<int>(p.bytes.size()), p.ms, p.ms);
        } else {
            const Packet& p = m.video[v++];
            written += user_inter_write_frame_mux(writer, p.bytes.data(), static_cast<int>(p.bytes.size()), p.ms,
                                                  p.ms, p.key ? 1 : 0, nullptr, 0, 0, 0);
        }
    }
    return written;
}

// Blank lines are dropped, so the size of the result is the number of records that ffprobe
// printed.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace

TEST(RecordingFileWriter, ContainersReadBackWithBothStreams) {
    // Without these checks an encoder that produced nothing would leave empty lists, and
    // comparisons against their sizes would prove little.
    ASSERT_FALSE(media().video.empty());
    ASSERT_FALSE(media().audio.empty());
    ASSERT_FALSE(media().extradata.empty());
    for (const char* ext : {".mp4", ".mkv", ".flv", ".mov"}) {
        SCOPED_TRACE(ext);
        vrltest::TestDataDir dir;
        const std::string path = dir.file(std::string("rec") + ext);
        void* writer = openWriter(path);
        ASSERT_NE(writer, nullptr);
        // The sum reaches the number of packets only if none was refused.
        EXPECT_EQ(feed(writer), static_cast<int>(media().audio.size() + media().video.size()));
        EXPECT_EQ(user_inter_uinit_mux(writer), 1);
        // Audio is stream 0 and video stream 1, each with its configuration.
        const std::vector<std::string> streams = lines(vrltest::runFfprobe(
            {"-show_entries", "stream=index,codec_name,extradata_size", "-of", "csv=p=0", path}));
        ASSERT_EQ(streams.size(), 2u);
        // A line has the form index,codec,size. The last field is the size of the stream's
        // configuration, which the loop below requires to be other than 0.
        EXPECT_EQ(streams[0].substr(0, 6), "0,aac,");
        EXPECT_EQ(streams[1].substr(0, 7), "1,h264,");
        for (const std::string& s : streams) EXPECT_NE(s.substr(s.rfind(',') + 1), "0") << s;
        // Strictly increasing times per stream, in file order.
        std::vector<double> last = {-1e9, -1e9};
        // last starts at -1e9 because a first time can be below zero, for instance where a
        // container accounts for the encoder's delay.
        int packets[2] = {0, 0};
        for (const std::string& p : lines(vrltest::runFfprobe(
                 {"-show_entries", "packet=stream_index,dts_time", "-of", "csv=p=0", path}))) {
            const size_t comma = p.find(',');
            ASSERT_NE(comma, std::string::npos);
            const int index = std::stoi(p.substr(0, comma));
            const double t = std::stod(p.substr(comma + 1));
            // Has to come before last and packets are indexed, as both have two entries.
            ASSERT_TRUE(index == 0 || index == 1);
            EXPECT_GT(t, last[static_cast<size_t>(index)]) << p;
            last[static_cast<size_t>(index)] = t;
            ++packets[index];
        }
        EXPECT_EQ(packets[0], static_cast<int>(media().audio.size()));
        EXPECT_EQ(packets[1], kFrames);
        std::string errors;
        // Decoding into the null muxer reads the file to its end, and at this log level whatever
        // is printed is an error.
        EXPECT_TRUE(vrltest::runFfmpeg({"-v", "error", "-i", path, "-f", "null", "-"}, &errors));
        EXPECT_EQ(errors, "");
    }
}

TEST(RecordingFileWriter, PathsAndFormats) {
    vrltest::TestDataDir dir;
    struct Case {
        std::string name;
        bool opens;
        const char* log;
    } cases[] = {
        {"rec_flv_stream", true, "Could not deduce output format"},  // no extension, named flv
        {"rec.txt", false, "输出格式暂不支持"},
        {"noext", false, "输出格式暂不支持"},
        {"rec.webm", false, "输出格式暂不支持"},   // a muxer outside the allowed ones
        {"missing/rec.mp4", false, "Could not open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vrltest::LogCapture log;
        void* writer = openWriter(dir.file(c.name));
        EXPECT_EQ(writer != nullptr, c.opens);
        // The path that opens must leave its message too: the missing extension is logged first,
        // and FLV is used afterwards.
        EXPECT_TRUE(log.contains(c.log));
        if (writer != nullptr) {
            feed(writer);
            EXPECT_EQ(user_inter_uinit_mux(writer), 1);
            // The name has no extension to go by, so the format that ffprobe reports comes from
            // the content.
            EXPECT_NE(vrltest::runFfprobe({"-show_entries", "format=format_name", "-of", "csv=p=0", dir.file(c.name)})
                          .find("flv"),
                      std::string::npos);
        }
    }
    // Protocol names in the path are file names, never FFmpeg protocols.
    EXPECT_EQ(openWriter("concat:" + dir.file("a.mp4") + "|" + dir.file("b.mp4")), nullptr);
    // The flat entry always makes the audio stream AAC.
    void* writer = openWriter(dir.file("any.mkv"), 0);
    ASSERT_NE(writer, nullptr);
    feed(writer);
    EXPECT_EQ(user_inter_uinit_mux(writer), 1);
    EXPECT_EQ(lines(vrltest::runFfprobe({"-show_entries", "stream=codec_name", "-of", "csv=p=0", dir.file("any.mkv")})),
              (std::vector<std::string>{"aac", "h264"}));
    // The flat functions accept a null writer and answer 0.
    EXPECT_EQ(user_inter_write_frame_mux(nullptr, "x", 1, 0, 0, 1, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(user_inter_uinit_mux(nullptr), 0);
}

TEST(RecordingFileWriter, TimesStayStrictlyIncreasing) {
    vrltest::TestDataDir dir;
    void* writer = openWriter(dir.file("t.mkv"));
    ASSERT_NE(writer, nullptr);
    // The same packet serves for the three calls, as only the times matter. The first 100 is kept,
    // the second becomes 101, and 90 would go back, so it becomes 102.
    const Packet& a = media().audio[0];
    // Two audio packets with the same millisecond, then one earlier.
    for (int64_t t : {100, 100, 90})
        EXPECT_EQ(user_inter_write_frame_mux(writer, nullptr, 0, 0, 0, 0, a.bytes.data(), static_cast<int>(a.bytes.size()),
                                             t, t),
                  1);
    // With neither audio nor video there is nothing to write, which counts as 0.
    EXPECT_EQ(user_inter_write_frame_mux(writer, nullptr, 0, 0, 0, 0, nullptr, 0, 0, 0), 0);
    const Packet& v = media().video[0];
    user_inter_write_frame_mux(writer, v.bytes.data(), static_cast<int>(v.bytes.size()), 100, 100, 1, nullptr, 0, 0, 0);
    EXPECT_EQ(user_inter_uinit_mux(writer), 1);
    // Matroska counts milliseconds: t, t + 1, t + 2.
    EXPECT_EQ(lines(vrltest::runFfprobe({"-select_streams", "a", "-show_entries", "packet=pts", "-of", "csv=p=0",
                                         dir.file("t.mkv")})),
              (std::vector<std::string>{"100", "101", "102"}));
}

TEST(RecordingFileWriter, FailedWritesAreReportedAsFailure) {
    vrltest::TestDataDir dir;
    // A file the file system stops taking (at its size limit: EFBIG, as a
    // full disk gives ENOSPC).
    {
        // Has its own scope, so the limit is lifted before the second half writes its file. The
        // clip is larger than 16 KiB, so the limit is met on the way.
        recordingcheck::ScopedFileSizeLimit limit(16 * 1024);
        ASSERT_TRUE(limit.ok());
        void* writer = openWriter(dir.file("full.flv"));
        ASSERT_NE(writer, nullptr);
        feed(writer);
        // The failure is known while the file is written, not only at its end.
        EXPECT_EQ(user_inter_write_error_mux(writer), EFBIG);
        EXPECT_EQ(user_inter_uinit_mux(writer), 0);
    }
    // The directory is removed while the recording runs.
    ASSERT_EQ(mkdir(dir.file("gone").c_str(), 0700), 0);
    void* writer = openWriter(dir.file("gone/rec.mp4"));
    ASSERT_NE(writer, nullptr);
    feed(writer);
    EXPECT_EQ(user_inter_write_error_mux(writer), 0);
    // On Linux an open file can still be written after its name is removed, so the writes
    // themselves report nothing. Finishing has to look for the path to notice the loss. The file
    // goes first because rmdir takes only an empty directory.
    ASSERT_EQ(unlink(dir.file("gone/rec.mp4").c_str()), 0);
    ASSERT_EQ(rmdir(dir.file("gone").c_str()), 0);
    vrltest::LogCapture log;
    EXPECT_EQ(user_inter_uinit_mux(writer), 0);
    EXPECT_TRUE(log.contains("is gone"));
}

// The destination is opened without following a link at its own name;
// links among its folders are followed, and an existing file is replaced.
TEST(RecordingFileWriter, ADestinationThatIsALinkIsRefused) {
    vrltest::TestDataDir dir;
    const std::string userData = "user data that must survive";
    const std::string victim = dir.file("victim.mp4");
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("folderlink").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), dir.file("link.mp4").c_str()), 0);
    // An ordinary creating open would follow this link and make its target. The last check in the
    // loop therefore looks for nowhere.mp4.
    ASSERT_EQ(symlink(dir.file("nowhere.mp4").c_str(), dir.file("dangling.mp4").c_str()), 0);
    struct Case {
        const char* what;
        std::string path;
        std::string written;  // where the recording lands; empty: refused
    };
    const Case cases[] = {
        {"a link to an existing file", dir.file("link.mp4"), ""},
        {"a dangling link", dir.file("dangling.mp4"), ""},
        {"a link named as a file: address", "file:" + dir.file("link.mp4"), ""},
        {"an existing file", victim, victim},
        {"a new path", dir.file("new.mp4"), dir.file("new.mp4")},
        {"a file in a linked folder", dir.file("folderlink/in.mp4"), dir.file("real/in.mp4")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Written afresh for each case, because one of them replaces the file. The inner scope
            // closes the stream, so the data is in the file before the writer opens.
            std::ofstream out(victim, std::ios::binary | std::ios::trunc);
            out << userData;
        }
        vrltest::LogCapture log;
        void* writer = openWriter(c.path);
        EXPECT_EQ(writer != nullptr, !c.written.empty());
        if (writer != nullptr) {
            feed(writer);
            EXPECT_EQ(user_inter_uinit_mux(writer), 1);
            // Probes the place where the recording must land and not the path that was opened:
            // folderlink/in.mp4 has to appear as real/in.mp4.
            EXPECT_EQ(lines(vrltest::runFfprobe({"-show_entries", "stream=codec_name", "-of", "csv=p=0", c.written})),
                      (std::vector<std::string>{"aac", "h264"}));
        } else {
            EXPECT_TRUE(log.contains("Could not open"));
        }
        // Left out for the one case that replaces victim.mp4 on purpose.
        if (c.written != victim) {
            std::ifstream in(victim, std::ios::binary);
            const std::string now(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
            EXPECT_TRUE(now == userData) << "the linked file now holds " << now.size() << " bytes";
        }
        EXPECT_NE(access(dir.file("nowhere.mp4").c_str(), F_OK), 0);
    }
}

TEST(RecordingFileWriter, FullTmpfsInAPrivateMountNamespace) {
    vrltest::TestDataDir dir;
    int finished = -1;
    bool mounted = false;
    // The mount lives in this thread's own namespace and goes with it.
    std::thread([&] {
        // unshare gives this one thread its own mount table. The tree is made private before the
        // tmpfs is mounted, as the mount could otherwise spread back to the parent namespace. If
        // one of the three steps fails, mounted stays false and the test is skipped.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0)
            return;
        mounted = true;
        void* writer = openWriter(dir.file("small.mp4"));
        // finished stays -1 here, so a writer that did not open fails the check at the end.
        if (writer == nullptr) return;
        feed(writer);
        finished = user_inter_uinit_mux(writer);
        // A detaching unmount succeeds even if something still has a file open there.
        umount2(dir.path().c_str(), MNT_DETACH);
    }).join();
    // The thread sets mounted and finished through references, so they are read only after the
    // join.
    if (!mounted) GTEST_SKIP() << "no private mount namespace here (needs CAP_SYS_ADMIN)";
    EXPECT_EQ(finished, 0);
}

TEST(RecordingFileWriter, FrameProbe) {
    // Start at -1 so that a value the call does not write is noticed; 0 is a result checked below.
    int w = -1, h = -1, fmt = -1;
    const Packet& key = media().video[0];
    EXPECT_EQ(user_inter_parser_videoinfo(key.bytes.data(), static_cast<int>(key.bytes.size()), 27, &w, &h, &fmt), 1);
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    EXPECT_EQ(fmt, 0);
    EXPECT_EQ(user_inter_parser_videoinfo(key.bytes.data(), static_cast<int>(key.bytes.size()), 86018, &w, &h, &fmt), 0);
    // w held 320 from the first probe, so 0 shows that a failed probe clears the width and does
    // not leave the old one.
    EXPECT_EQ(w, 0);
    // A length of 0 is refused although the pointer and the codec number are the ones that worked
    // above.
    EXPECT_EQ(user_inter_parser_videoinfo(key.bytes.data(), 0, 27, &w, &h, &fmt), 0);
}
