// The selection file against images that Python's struct module builds from
// the field layout, its atomic replacement and its reading of damaged files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "VRLKit/DeviceUtil/OXDeviceConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace {

using vrltest::TestDataDir;

// Images of the six fields packed by Python, one per entry, in one run:
// struct.pack('200s' * 6, ...) pads with zeros (the texts are given cut to
// the 199 bytes the writer keeps).
std::vector<std::string> pythonImages(const std::vector<std::vector<std::string>>& images) {
    // Each field is passed as hex, so quotes, newlines and bytes that are not valid text reach
    // Python unchanged inside the script.
    static const char* hex = "0123456789abcdef";
    std::string script = "import struct,sys\n";
    for (const auto& fields : images) {
        script += "f=[";
        for (const auto& f : fields) {
            script += "bytes.fromhex('";
            // The cut to 199 leaves at least one zero byte in each 200-byte field. The loop
            // variable is unsigned because a negative char would give a negative index into the
            // digits.
            for (unsigned char c : f.substr(0, 199)) {
                script += hex[c >> 4];
                script += hex[c & 15];
            }
            script += "'),";
        }
        // Each image is printed as one line of 2400 hex digits, and the newline separates it from
        // the next.
        script += "]\nprint(struct.pack('200s200s200s200s200s200s',*f).hex())\n";
    }
    std::string out;
    // A non-fatal check is needed here, since the fatal gtest macros cannot be used in a function
    // that returns a value.
    EXPECT_EQ(vrltest::runCommand({"python3", "-c", script}, &out), 0);
    std::vector<std::string> result(1);
    // Two digits make one byte, and a newline starts the next image. The bound i + 1 keeps each
    // pair inside the text and also skips the final newline, so no extra empty image is added.
    for (size_t i = 0; i + 1 < out.size();) {
        if (out[i] == '\n') {
            result.emplace_back();
            ++i;
            continue;
        }
        result.back().push_back(static_cast<char>(std::stoi(out.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    // If Python fails or prints too little, the remaining images become empty strings. Callers can
    // then still index by case, and their comparison fails instead of reading out of range.
    result.resize(images.size());
    return result;
}

std::string pythonImage(const std::vector<std::string>& fields) { return pythonImages({fields}).front(); }

// The writes run in order against one file. The expected fields are microphone name and id,
// speaker name and id, then camera name and id.
struct WriteCase {
    const char* what;
    std::vector<std::tuple<int, std::string, std::string>> writes;  // 0 mic, 1 speaker, 2 camera
    std::vector<std::string> expected;                              // the six fields
};

TEST(OXDeviceConfig, WritesMatchTheStructImage) {
    const std::string longName(250, 'n');
    // Holds quotes, shell syntax, control characters and two bytes that are not valid UTF-8, all
    // of which must be stored unchanged.
    const std::string hostile = "Mic \"1\"; rm -rf / $(x)\n\t\xff\xfe";
    const std::vector<WriteCase> cases = {
        {"microphone pair", {{0, "USB Mic", "3"}}, {"USB Mic", "3", "", "", "", ""}},
        {"speaker pair", {{1, "Speakers", "7"}}, {"", "", "Speakers", "7", "", ""}},
        {"camera pair", {{2, "Cam", "usb-cam-1"}}, {"", "", "", "", "Cam", "usb-cam-1"}},
        {"all three keep each other", {{0, "M", "1"}, {1, "S", "2"}, {2, "C", "c"}}, {"M", "1", "S", "2", "C", "c"}},
        {"a rewrite replaces only its pair",
         {{0, "M", "1"}, {1, "S", "2"}, {0, "M2", "11"}},
         {"M2", "11", "S", "2", "", ""}},
        {"follow-default pair",
         {{0, "default_mic_device", "vrlkit-99"}},
         {"default_mic_device", "vrlkit-99", "", "", "", ""}},
        {"a 250-byte name keeps 199 bytes", {{1, longName, "5"}}, {"", "", longName.substr(0, 199), "5", "", ""}},
        {"a 250-byte camera name keeps 199 bytes",
         {{2, longName, "x"}},
         {"", "", "", "", longName.substr(0, 199), "x"}},
        {"hostile text is stored as bytes", {{0, hostile, "1"}}, {hostile, "1", "", "", "", ""}},
    };
    // The expected fields are gathered first so that one Python run serves all cases; images[n]
    // then belongs to cases[n].
    std::vector<std::vector<std::string>> wanted;
    for (const auto& c : cases) wanted.push_back(c.expected);
    const auto images = pythonImages(wanted);
    for (size_t n = 0; n < cases.size(); ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.what);
        // A new directory for each case keeps earlier writes from being merged into this one's
        // file.
        TestDataDir dir;
        // The path ends in a slash, which is cut off here because the config is given a directory
        // without one.
        OXDeviceConfig config(dir.path().substr(0, dir.path().size() - 1));
        for (const auto& w : c.writes) {
            const auto& [kind, name, id] = w;
            // The last argument of write_dev_set selects the pair: true for the microphone, false
            // for the speaker.
            const bool ok = kind == 2 ? config.write_camera_set(name, id) : config.write_dev_set(name, id, kind == 0);
            ASSERT_TRUE(ok);
        }
        const std::string bytes = vrltest::readFile(dir.file("dev_conf2"));
        EXPECT_EQ(bytes, images[n]);
        // Reading returns the raw 1200-byte image, not parsed fields.
        EXPECT_EQ(config.read_dev_set(), bytes);
        struct stat st {};
        ASSERT_EQ(::stat(dir.file("dev_conf2").c_str(), &st), 0);
        // The mask drops the file type bits, leaving read and write for the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(OXDeviceConfig, EmptyNameOrIdLeavesTheFileAlone) {
    TestDataDir dir;
    OXDeviceConfig config(dir.path() + ".");  // "<dir>/./dev_conf2"
    ASSERT_TRUE(config.write_dev_set("M", "1", true));
    const std::string before = vrltest::readFile(config.path);
    // One empty value is enough to refuse the whole write, whichever of the two it is.
    EXPECT_FALSE(config.write_dev_set("", "2", true));
    EXPECT_FALSE(config.write_dev_set("S", "", false));
    EXPECT_FALSE(config.write_camera_set("", ""));
    EXPECT_EQ(vrltest::readFile(config.path), before);
}

TEST(OXDeviceConfig, DamagedFilesReadAsEmptyOrBounded) {
    struct Case {
        const char* what;
        std::string contents;
        bool warns;
        std::string micName;  // what the microphone name field reads as
    };
    // The zeros after "abc" end the name, while the all-G image has no terminator anywhere and
    // tests the length limit.
    std::string full(1200, '\0');
    full.replace(0, 3, "abc");
    std::string noZeros(1200, 'G');
    const std::string rewritten = pythonImage({"", "", "S", "9", "", ""});  // garbage without a single terminator
    // Only a file shorter than 1200 bytes is reported. A longer one, here 1208 bytes, is accepted
    // without a warning and its tail ignored. A field without a zero reads as 199 characters, so
    // it never runs into the next field.
    const std::vector<Case> cases = {
        {"1199 bytes", std::string(1199, 'x'), true, ""},
        {"empty file", "", true, ""},
        {"longer file: the first 1200 bytes count", full + "trailing", false, "abc"},
        {"no zero in any field", noZeros, false, std::string(199, 'G')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestDataDir dir;
        ASSERT_TRUE(vrltest::writeFile(dir.file("dev_conf2"), c.contents));
        OXDeviceConfig config(dir.path().substr(0, dir.path().size() - 1));
        vrltest::LogCapture logs;
        const std::string image = config.read_dev_set();
        // Even a short file must yield a full-size image, because fieldOf reads at fixed offsets
        // in it.
        ASSERT_EQ(image.size(), 1200u);
        EXPECT_EQ(OXDeviceConfig::fieldOf(image, OXDeviceConfig::kMicNameAt), c.micName);
        EXPECT_EQ(logs.contains("read_dev_conf_file_size_fail::need 1200."), c.warns);
        if (c.warns) {
            // The next write replaces the damaged file with only its pair set.
            ASSERT_TRUE(config.write_dev_set("S", "9", false));
            // Nothing of the damaged contents is carried over: the other four fields are zero, not
            // leftover bytes.
            EXPECT_EQ(vrltest::readFile(config.path), rewritten);
        }
    }
}

TEST(OXDeviceConfig, MissingFileReadsEmptyWithoutAWarning) {
    TestDataDir dir;
    // The directory itself is missing. Reading gives an all-zero image without the warning that an
    // existing empty file causes, and writing fails instead of creating the directory.
    OXDeviceConfig config(dir.path() + "absent-subdir");
    vrltest::LogCapture logs;
    EXPECT_EQ(config.read_dev_set(), std::string(1200, '\0'));
    EXPECT_FALSE(logs.contains("read_dev_conf_file_size_fail"));
    EXPECT_FALSE(config.write_dev_set("M", "1", true));  // its directory does not exist
}

// A writer killed at any moment leaves either the old or a new whole file,
// never a short one.
TEST(OXDeviceConfig, AWriterKilledMidWriteLeavesAWholeFile) {
    TestDataDir dir;
    const std::string data = dir.path().substr(0, dir.path().size() - 1);
    OXDeviceConfig config(data);
    // The microphone pair is written once, and the children change only the speaker pair. Finding
    // "first" later shows that each rewrite carried the other fields over.
    ASSERT_TRUE(config.write_dev_set("first", "1", true));
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            OXDeviceConfig writer(data);
            // The loop has no end, so the child never returns into the test framework and leaves
            // only by being killed.
            for (int i = 0;; ++i) {
                writer.write_dev_set(std::string(150, static_cast<char>('a' + i % 26)), std::to_string(i), false);
                // The signal comes after write number `round` has returned, so each round kills
                // the child at a different point, and a speaker name is in place even in round 0.
                if (i == round) (void)!::write(ready[1], "x", 1);
            }
        }
        ::close(ready[1]);
        char c;
        // The parent has closed its own write end, so a child that dies early gives end of file
        // and a result of 0 instead of blocking forever.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the writer is in its loop now
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The child has been reaped by now, so no writer can change the file during these checks.
        const std::string now = vrltest::readFile(config.path);
        ASSERT_EQ(now.size(), 1200u) << "round " << round;
        EXPECT_EQ(OXDeviceConfig::fieldOf(now, OXDeviceConfig::kMicNameAt), "first");
        EXPECT_EQ(OXDeviceConfig::fieldOf(now, OXDeviceConfig::kSpeakerNameAt).size(), 150u);
    }
}

}  // namespace
