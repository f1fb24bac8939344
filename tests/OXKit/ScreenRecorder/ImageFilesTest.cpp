/*
 * Saves generated pictures through image_files and judges the outcome from outside: ffprobe names
 * the codec and size of what was written, and return values show what was refused. Each test works
 * in its own temporary directory. The last test does its write in a forked child, because the file
 * size limit it needs would otherwise stay on the whole test process. Running these tests needs
 * ffprobe on the path.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "OXKit/ScreenRecorder/screen/ImageFiles.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace {

constexpr int kBytes = 4;

// Tightly packed noise, w * 4 bytes per row. The fixed seed gives the same bytes on each run, and
// noise hardly compresses, which keeps the 256 x 256 files well above the 1024 byte limit used
// below.
std::vector<uint8_t> Picture(int w, int h) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * kBytes);
    std::mt19937 rng(7);
    for (auto& b : px) b = static_cast<uint8_t>(rng());
    return px;
}

// The codec ffprobe finds in a file; "" when it cannot read one.
std::string CodecOf(const std::string& path) {
    std::string out;
    // The csv form prints one line such as "png,64,48", so codec and size are checked with a
    // single comparison once the line end is stripped.
    if (vrltest::runCommand({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                             "csv=p=0", path},
                            &out) != 0)
        return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

TEST(ImageFiles, FormatFollowsTheExtension) {
    vrltest::TestDataDir dir;
    auto px = Picture(64, 48);
    // The names pin down the rule: case does not matter, only the last extension counts, and
    // whatever is not jpg becomes PNG, including "jpeg" and no extension at all.
    struct Case {
        const char* name;
        const char* codec;
    } cases[] = {
        {"a.JPG", "mjpeg,64,48"}, {"b.jpg", "mjpeg,64,48"}, {"c.png", "png,64,48"},
        {"d.jpeg", "png,64,48"},  {"e", "png,64,48"},       {"f.dir.jpg", "mjpeg,64,48"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/" + c.name;
        ASSERT_TRUE(image_files::SaveImage(path, px.data(), 64 * kBytes, DesktopSize(64, 48)));
        EXPECT_EQ(CodecOf(path), c.codec);
    }
    // Scaled on the way.
    const std::string scaled = dir.path() + "/scaled.png";
    // The target size comes first, then the source size. 32 x 20 does not have the 4:3 shape of
    // the source, so the file must take exactly the size asked for.
    ASSERT_TRUE(image_files::SaveScaledImage(scaled, {32, 20}, {64, 48}, px.data(), 64 * kBytes));
    EXPECT_EQ(CodecOf(scaled), "png,32,20");
}

TEST(ImageFiles, RefusedArgumentsAndPaths) {
    vrltest::TestDataDir dir;
    auto px = Picture(16, 16);
    const std::string target = dir.path() + "/target.png";
    { std::ofstream(target) << "keep"; }
    const std::string link = dir.path() + "/link.png";
    // The link points at an existing regular file, so a save that followed it would overwrite
    // "keep" and the check after the loop would notice.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string sub = dir.path() + "/sub.png";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    // Each case breaks one thing and leaves the rest valid. A row of 16 pixels takes 16 * 4 = 64
    // bytes, so a stride of 63 is one byte short.
    struct Case {
        const char* what;
        std::string path;
        const uint8_t* data;
        int stride;
        DesktopSize size;
    } cases[] = {
        {"link", link, px.data(), 64, DesktopSize(16, 16)},
        {"directory", sub, px.data(), 64, DesktopSize(16, 16)},
        {"missing directory", dir.path() + "/no/such.png", px.data(), 64, DesktopSize(16, 16)},
        {"character device", "/dev/null", px.data(), 64, DesktopSize(16, 16)},
        {"empty path", "", px.data(), 64, DesktopSize(16, 16)},
        {"null data", dir.path() + "/x.png", nullptr, 64, DesktopSize(16, 16)},
        {"stride shorter than a row", dir.path() + "/y.png", px.data(), 63, DesktopSize(16, 16)},
        {"zero size", dir.path() + "/z.png", px.data(), 64, DesktopSize(0, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(image_files::SaveImage(c.path, c.data, c.stride, c.size));
    }
    std::ifstream in(target);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
    EXPECT_FALSE(image_files::SaveScaledImage(dir.path() + "/s.png", {0, 0}, {16, 16}, px.data(), 64));
    // One zero dimension is enough for refusal, even when the other is valid.
    EXPECT_FALSE(image_files::SaveScaledImage(dir.path() + "/s.png", {640, 0}, {16, 16}, px.data(), 64));
}

// A write the disk cannot take is a failure, not a success (file size
// limit in a child process, so only that child is affected).
TEST(ImageFiles, FailedWriteReturnsFalse) {
    vrltest::TestDataDir dir;
    auto px = Picture(256, 256);
    for (const char* name : {"full.png", "full.jpg"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.path() + "/" + name;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // By default SIGXFSZ kills a process that writes past the limit. Ignoring it makes the
            // write fail with an error instead, which is what SaveImage has to notice.
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{1024, 1024};
            setrlimit(RLIMIT_FSIZE, &limit);
            // The exit code is inverted: 0 means SaveImage reported the failure. _exit runs no
            // destructors, so the child does not clean up the directory that the parent still
            // uses.
            _exit(image_files::SaveImage(path, px.data(), 256 * kBytes, DesktopSize(256, 256)) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child that was killed by a signal has no exit code, so a crash in the save fails here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the truncated write was reported as success";
    }
}
