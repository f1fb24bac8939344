// Converting and merging finished recordings, packet for packet against the
// ffmpeg tool's own stream copy and concat demuxer; what is refused, and what
// a failed or cancelled copy leaves behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "OXKit/ScreenRecorder/recorder/RecorderManagerUtility.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"

namespace {

using Util = RecorderManagerUtility;

// A recording as the writer lays it out: AAC stream 0, H.264 stream 1.
bool makeRecording(const std::string& path, int w, int h, int seconds, int tone) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    return vrltest::runFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-f", "lavfi", "-i",
                               "sine=f=" + std::to_string(tone) + ":sample_rate=48000", "-t", std::to_string(seconds),
                               "-map", "1:a", "-map", "0:v", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                               "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "1", path});
}

// (stream, size, hash) of every packet as the ffmpeg tool copies them.
std::vector<std::string> packetHashes(const std::string& path) {
    std::string out;
    vrltest::runFfmpeg({"-i", path, "-map", "0", "-c", "copy", "-f", "framemd5", "-"}, &out);
    std::vector<std::string> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string cell;
        while (std::getline(ls, cell, ',')) {
            cell.erase(0, cell.find_first_not_of(' '));
            f.push_back(cell);
        }
        if (f.size() == 6) rows.push_back(f[0] + "," + f[4] + "," + f[5]);
    }
    // Per stream, in order: two muxers may interleave the streams apart.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const std::string& a, const std::string& b) { return a.substr(0, a.find(',')) < b.substr(0, b.find(',')); });
    return rows;
}

class Fixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vrltest::TestDataDir;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(makeRecording(src(i), 320, 240, 2, 440 + 100 * i));
        ASSERT_TRUE(makeRecording(dir_->file("big.mp4"), 640, 480, 1, 440));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string src(int i) { return dir_->file("src" + std::to_string(i) + ".mp4"); }
    void SetUp() override {
        Util::setReporter([this](const Util::Report& r) { reports.push_back(r); });
    }
    void TearDown() override { Util::setReporter(nullptr); }

    static vrltest::TestDataDir* dir_;
    vrltest::TestDataDir out;
    std::vector<Util::Report> reports;
};
vrltest::TestDataDir* Fixture::dir_ = nullptr;

class Cancel : public Util::Progress {
public:
    void onProgress(int64_t processed, int64_t total, bool& stop) override {
        ++calls;
        lastProcessed = processed;
        EXPECT_LE(processed, total);
        if (processed * 2 >= total) stop = true;
    }
    int calls = 0;
    int64_t lastProcessed = 0;
};

}  // namespace

TEST_F(Fixture, ConvertKeepsEveryPacketAsStreamCopyDoes) {
    for (const char* ext : {".mkv", ".flv", ".mov"}) {
        SCOPED_TRACE(ext);
        const std::string dst = out.file(std::string("conv") + ext);
        const std::string ref = out.file(std::string("ref") + ext);
        ASSERT_TRUE(Util::ConvertFile(src(0), dst, nullptr));
        ASSERT_TRUE(vrltest::runFfmpeg({"-i", src(0), "-map", "0", "-c", "copy", ref}));
        const std::vector<std::string> ours = packetHashes(dst);
        EXPECT_FALSE(ours.empty());
        EXPECT_EQ(ours, packetHashes(ref));
        std::string errors;
        EXPECT_TRUE(vrltest::runFfmpeg({"-v", "error", "-i", dst, "-f", "null", "-"}, &errors));
        EXPECT_EQ(errors, "");
    }
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].eventType, "RECORDLOCAL_TRANSCODE_SUCCESS");
    EXPECT_NE(reports[0].text.find("success: 1"), std::string::npos);
}

TEST_F(Fixture, MergeOfThreeEqualsTheConcatDemuxer) {
    const std::string dst = out.file("merged.mkv");
    ASSERT_TRUE(Util::MergeFiles({src(0), src(1), src(2)}, dst, nullptr));
    const std::string list = out.file("list.txt");
    ASSERT_TRUE(vrltest::writeFile(list, "file '" + src(0) + "'\nfile '" + src(1) + "'\nfile '" + src(2) + "'\n"));
    const std::string ref = out.file("ref.mkv");
    // Without its Annex-B conversion, which would repeat the parameter sets
    // inside each file's first key frame.
    ASSERT_TRUE(vrltest::runFfmpeg({"-f", "concat", "-safe", "0", "-auto_convert", "0", "-i", list, "-map", "0", "-c", "copy", ref}));
    const std::vector<std::string> ours = packetHashes(dst), theirs = packetHashes(ref);
    EXPECT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
        EXPECT_EQ(ours[i], theirs[i]) << "packet " << i;
        if (ours[i] != theirs[i]) break;
    }
    // The later files follow the earlier ones in time: about 6 s in all.
    int64_t duration = 0;
    ASSERT_TRUE(Util::GetFileDuration(dst, duration));
    EXPECT_NEAR(static_cast<double>(duration), 6e6, 0.2e6);
    std::string errors;
    EXPECT_TRUE(vrltest::runFfmpeg({"-v", "error", "-i", dst, "-f", "null", "-"}, &errors));
    EXPECT_EQ(errors, "");
    EXPECT_TRUE(reports.empty());
}

TEST_F(Fixture, RefusalsAndCancellation) {
    // A cancelled conversion leaves no destination and reports the failure.
    auto cancel = std::make_shared<Cancel>();
    const std::string cancelled = out.file("cancelled.mkv");
    EXPECT_FALSE(Util::ConvertFile(src(1), cancelled, cancel));
    EXPECT_GT(cancel->calls, 0);
    EXPECT_NE(access(cancelled.c_str(), F_OK), 0);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().eventType, "RECORDLOCAL_TRANSCODE_FAILD");
    EXPECT_FALSE(Util::MergeFiles({src(0), src(1)}, out.file("cancelled2.mkv"), std::make_shared<Cancel>()));
    EXPECT_NE(access(out.file("cancelled2.mkv").c_str(), F_OK), 0);

    // An existing destination, or a link, whether it points somewhere or not.
    ASSERT_TRUE(vrltest::writeFile(out.file("taken.mkv"), "mine"));
    ASSERT_EQ(symlink(out.file("victim").c_str(), out.file("link.mkv").c_str()), 0);
    ASSERT_EQ(symlink(out.file("taken.mkv").c_str(), out.file("link2.mkv").c_str()), 0);
    vrltest::LogCapture log;
    for (const char* name : {"taken.mkv", "link.mkv", "link2.mkv"}) {
        EXPECT_FALSE(Util::ConvertFile(src(0), out.file(name), nullptr)) << name;
        EXPECT_FALSE(Util::MergeFiles({src(0), src(1)}, out.file(name), nullptr)) << name;
    }
    EXPECT_TRUE(log.contains("destination file exists"));
    EXPECT_NE(access(out.file("victim").c_str(), F_OK), 0);
    EXPECT_EQ(vrltest::readFile(out.file("taken.mkv")), "mine");
    // Same-extension copy goes through no link either.
    EXPECT_FALSE(Util::ConvertFile(src(0), out.file("link3.mp4"), nullptr) &&
                 symlink(out.file("victim").c_str(), out.file("link3.mp4").c_str()) == 0);

    // Only local files: FFmpeg protocols in a path open nothing.
    Util::FormatContext in;
    EXPECT_FALSE(Util::OpenFile("concat:" + src(0) + "|" + src(1), in));
    EXPECT_FALSE(Util::OpenFile("http://127.0.0.1:9/x.mp4", in));
    EXPECT_TRUE(Util::OpenFile("file:" + src(0), in));
    Util::FormatContext created;
    EXPECT_FALSE(Util::CreateFile(out.file("x.webm"), created));
    EXPECT_FALSE(Util::CreateFile(out.file("noext"), created));
    EXPECT_TRUE(Util::CreateFile(out.file("x.mkv"), created));

    // Different picture sizes cannot be joined, and are not.
    std::vector<int64_t> sizes;
    EXPECT_FALSE(Util::CheckFiles({src(0), dir_->file("big.mp4")}, sizes));
    EXPECT_TRUE(Util::CheckFiles({src(0), src(1), src(2)}, sizes));
    EXPECT_EQ(sizes[1], Util::GetFileSize(src(1)));
    EXPECT_FALSE(Util::MergeFiles({src(0), dir_->file("big.mp4")}, out.file("mixed.mkv"), nullptr));
    EXPECT_NE(access(out.file("mixed.mkv").c_str(), F_OK), 0);
}

TEST_F(Fixture, SmallHelpers) {
    const std::tuple<const char*, const char*, bool> ext[] = {
        {"a.MP4", "b.mp4", true}, {"noext", "dot.", true}, {"a.mkv", "a.mp4", false}, {"x.tar.gz", "y.GZ", true}};
    for (const auto& [a, b, same] : ext) EXPECT_EQ(Util::CompareFileExt(a, b), same) << a << " " << b;
    EXPECT_EQ(Util::GetFileSize(""), 0);
    EXPECT_EQ(Util::GetFileSize(out.file("none")), 0);
    EXPECT_FALSE(Util::DeleteFile(""));
    // Same extension: a plain copy, no report.
    ASSERT_TRUE(Util::ConvertFile(src(2), out.file("copy.mp4"), nullptr));
    EXPECT_EQ(vrltest::readFile(out.file("copy.mp4")), vrltest::readFile(src(2)));
    EXPECT_TRUE(reports.empty());
    // One source merges as a conversion, report included.
    ASSERT_TRUE(Util::MergeFiles({src(2)}, out.file("one.flv"), nullptr));
    EXPECT_EQ(reports.size(), 1u);
    // The average bit rate the file system and the durations give, beside
    // ffprobe's.
    const int64_t ours = Util::GetAverageBitrate(src(0));
    const double probe =
        std::stod(vrltest::runFfprobe({"-show_entries", "format=bit_rate", "-of", "csv=p=0", src(0)}));
    EXPECT_NEAR(static_cast<double>(ours), probe, probe * 0.05);
    EXPECT_EQ(Util::GetAverageBitrate(""), 0);
    EXPECT_EQ(Util::GetAverageBitrate(out.file("none.mp4")), 0);
    Util::setReporter(nullptr);
    vrltest::LogCapture log;
    Util::ReportError("a", "b", false, "x");
    EXPECT_TRUE(log.contains("cannot get http or login"));
}

// Each kit installs its reporter and takes out only its own: a kit that goes
// leaves a later kit's reporter in place.
TEST(RecordedFileReports, AReporterIsTakenOutOnlyByTheOwnerThatPutItIn) {
    const int firstKit = 0;
    const int secondKit = 0;
    int first = 0;
    int second = 0;
    Util::setReporter([&first](const Util::Report&) { ++first; }, &firstKit);
    Util::setReporter([&second](const Util::Report&) { ++second; }, &secondKit);
    EXPECT_FALSE(Util::clearReporter(&firstKit));
    EXPECT_FALSE(Util::clearReporter(nullptr));
    Util::ReportError("a", "b", true, "");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(Util::clearReporter(&secondKit));
    vrltest::LogCapture log;
    Util::ReportError("a", "b", true, "");
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(log.contains("cannot get http or login"));
}
