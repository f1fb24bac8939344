/*
 * Runs two readers of debugconfig.json, OXDebugConfig and DebugConfig, against files written to a
 * temporary data directory. Nothing is read until that directory is registered with
 * vrl::DataDirectory, so the tests depend on whether a file is written, the directory registered
 * or a value read first. The shared OXDebugConfig tries to load again on each access until it
 * succeeds, while the shared DebugConfig tries once and then needs an explicit Load. The remaining
 * tests cover refused documents, conversion of wrongly typed values, the saved layout, and reads
 * running beside writes and saves.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "VRLKit/DebugConfig/DebugConfig.h"
#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLSdwan/Utils/VRLDataDirectory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"

namespace {

// Each case starts with fresh shared objects.
class DebugConfigTest : public testing::Test {
protected:
    void SetUp() override {
        OXDebugConfig::resetForTesting();
        DebugConfig::resetForTesting();
    }
    // The data directory is process-wide, so it is cleared here. Tests that check what happens
    // before registration rely on starting without one.
    void TearDown() override { vrl::DataDirectory::set(""); }
    void writeConfig(const std::string& text) { ASSERT_TRUE(vrltest::writeFile(dir.file("debugconfig.json"), text)); }
    vrltest::TestDataDir dir;
};

TEST_F(DebugConfigTest, SharedObjectRetriesUntilALoadSucceedsThenKeepsIt) {
    vrl::DataDirectory::set(dir.path());
    // No file exists yet. The failed load yields defaults but must not be remembered, or the file
    // written next would never be seen.
    EXPECT_FALSE(OXDebugConfig::Instance().getBool("signal.force.noauth"));
    EXPECT_EQ(OXDebugConfig::Instance().getInt("fnlog_stdout_level"), 0);

    writeConfig(R"({"signal.force.noauth": true, "fnlog_stdout_level": 2})");
    EXPECT_TRUE(OXDebugConfig::Instance().getBool("signal.force.noauth"));
    EXPECT_EQ(OXDebugConfig::Instance().getInt("fnlog_stdout_level"), 2);

    // Once loaded, later changes to the file wait for a fresh object.
    writeConfig(R"({"fnlog_stdout_level": 5})");
    EXPECT_EQ(OXDebugConfig::Instance().getInt("fnlog_stdout_level"), 2);
    // A separate object loads for itself and sees the value 5, while the shared one keeps 2.
    OXDebugConfig fresh;
    EXPECT_TRUE(fresh.Load());
    EXPECT_EQ(fresh.getInt("fnlog_stdout_level"), 5);
    EXPECT_EQ(&OXDebugConfig::Instance(), &OXDebugConfig::Instance());
}

TEST_F(DebugConfigTest, TypedReaderLoadsOnceOnFirstUse) {
    // The file is already in place, so the empty result below comes from the directory not being
    // registered and not from a missing file.
    writeConfig(R"({"audio_engine_inout_file": true})");
    // First use before registration: empty for the life of the process.
    EXPECT_FALSE(DebugConfig::Instance().GetBool("audio_engine_inout_file"));
    // Registering now is too late: the first read used up the single automatic attempt, even
    // though it found nothing.
    vrl::DataDirectory::set(dir.path());
    EXPECT_FALSE(DebugConfig::Instance().GetBool("audio_engine_inout_file"));
    EXPECT_FALSE(DebugConfig::Instance().Contains("audio_engine_inout_file"));
    // An explicit reload is the way to see the file.
    EXPECT_TRUE(DebugConfig::Instance().Load());
    EXPECT_TRUE(DebugConfig::Instance().GetBool("audio_engine_inout_file"));
}

TEST_F(DebugConfigTest, NothingIsReadOrWrittenInTheWorkingDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory becomes the one that holds the file while no data directory is
    // registered. Any code falling back to a relative path would find it and fail the checks
    // below.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    writeConfig(R"({"signal.force.noauth": true})");
    OXDebugConfig c;
    EXPECT_FALSE(c.Load());
    EXPECT_FALSE(c.getBool("signal.force.noauth"));
    EXPECT_FALSE(OXDebugConfig::Instance().getBool("signal.force.noauth"));
    EXPECT_FALSE(DebugConfig::Instance().GetBool("signal.force.noauth"));
    // The file is removed before the saves, so one that exists afterwards can only have been
    // written by Save.
    ASSERT_EQ(unlink("debugconfig.json"), 0);
    c.setValue("k", 1);
    EXPECT_FALSE(c.Save(true));
    EXPECT_FALSE(c.Save(false));
    EXPECT_NE(access("debugconfig.json", F_OK), 0);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(DebugConfigTest, DocumentsThatAreNotObjectsSetNothing) {
    vrl::DataDirectory::set(dir.path());
    // A million nested arrays are balanced and well formed. The loader has to refuse them by depth
    // without running out of stack.
    const std::string deep = "{\"a\": " + std::string(1000000, '[') + std::string(1000000, ']') + "}";
    const struct {
        std::string text;
        // Valid JSON of another type, such as 42, is refused without this log line. Text that
        // fails to parse, the empty file included, is logged.
        bool logged;
    } cases[] = {{"[1, 2, 3]", false}, {"42", false},  {"\"text\"", false},
                 {"{\"a\": ", true},  {"", true},    {deep, true}};
    for (const auto& c : cases) {
        writeConfig(c.text);
        vrltest::LogCapture log;
        OXDebugConfig ox;
        DebugConfig typed;
        EXPECT_FALSE(ox.Load()) << c.text.substr(0, 20);
        EXPECT_FALSE(typed.Load()) << c.text.substr(0, 20);
        EXPECT_FALSE(ox.contains("a"));
        EXPECT_EQ(typed.GetInt("a"), 0);
        EXPECT_EQ(log.contains("load config file error - "), c.logged) << c.text.substr(0, 20);
    }
    // A directory without its trailing slash has the file name glued on.
    vrl::DataDirectory::set(dir.path() + "sub");
    // The path is plain concatenation, so whoever registers a directory must supply the trailing
    // slash.
    EXPECT_EQ(OXDebugConfig().path(), dir.path() + "subdebugconfig.json");
}

TEST_F(DebugConfigTest, WronglyTypedValuesReadAsDefaultsWithOneWarning) {
    vrl::DataDirectory::set(dir.path());
    writeConfig(R"({"flag": "true", "real": 3.9, "negative": -3.9, "yes": true, "wide": 4294967301,
                    "text": "hi", "huge": 1e300, "obj": {"x": 1}})");
    vrltest::LogCapture log;
    DebugConfig typed;
    OXDebugConfig ox;
    ASSERT_TRUE(typed.Load());
    ASSERT_TRUE(ox.Load());
    // Fractions are cut toward zero: 3.9 gives 3 and -3.9 gives -3. A whole number that is too
    // wide keeps its low 32 bits, so 4294967301 = 2^32 + 5 gives 5. A real number that is too
    // large is held at INT_MAX. True counts as 1, and text or a missing key as 0.
    const struct {
        const char* key;
        int asInt;
    } ints[] = {{"real", 3}, {"negative", -3}, {"yes", 1}, {"wide", 5}, {"huge", INT_MAX}, {"missing", 0}, {"text", 0}};
    for (const auto& c : ints) {
        EXPECT_EQ(typed.GetInt(c.key), c.asInt) << c.key;
        EXPECT_EQ(ox.getInt(c.key), c.asInt) << c.key;
    }
    // The string "true" is not taken for a boolean. It is read twice through the same reader so
    // that a repeated warning would show in the count below.
    EXPECT_FALSE(typed.GetBool("flag"));
    EXPECT_FALSE(typed.GetBool("flag"));
    EXPECT_FALSE(ox.getBool("flag"));
    // A wrong type returns the caller's default, just as a missing key would, and not a fixed
    // false.
    EXPECT_TRUE(ox.getBool("flag", true));
    EXPECT_EQ(typed.GetString("text"), "hi");
    EXPECT_EQ(typed.GetString("real"), "");
    EXPECT_EQ(ox.getValue("obj")["x"], 1);
    EXPECT_TRUE(ox.getValue("missing").is_null());
    // One warning per key and reader, however often it is read.
    EXPECT_EQ(log.count("debug config key flag is not a boolean"), 2u);
    EXPECT_EQ(log.count("debug config key text is not a number"), 2u);
}

TEST_F(DebugConfigTest, SaveWritesSortedKeysIndentedByFourSpaces) {
    vrl::DataDirectory::set(dir.path());
    OXDebugConfig c;
    // The keys are set out of alphabetical order, so a sorted file proves that saving puts them in
    // order.
    c.setValue("setVideoMode", {{"mode", 2}, {"c", "x"}});
    c.setValue("excludeEncoder", {{"names", {"h264_a", "hevc_b"}}});
    // The snowman is three bytes of UTF-8. It must be written as those bytes and not as an escape,
    // which is what ensure_ascii=False gives on the Python side.
    c.setValue("a", "snow \xE2\x98\x83 man");
    ASSERT_TRUE(c.Save(false));
    const std::string saved = vrltest::readFile(dir.file("debugconfig.json"));
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back(), '\n');
    // Python's own rendering of the same document, with sorted keys and 4 spaces.
    std::string expected;
    // Python parses the saved file itself, so this step checks only the layout. A value that was
    // lost would pass here and is caught by the reload at the end.
    ASSERT_EQ(vrltest::runCommand({"python3", "-c",
                                   "import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                                   "sys.stdout.write(json.dumps(d,sort_keys=True,indent=4,ensure_ascii=False)+'\\n')",
                                   dir.file("debugconfig.json")},
                                  &expected),
              0);
    EXPECT_EQ(saved, expected);

    OXDebugConfig back;
    ASSERT_TRUE(back.Load());
    EXPECT_EQ(back.document(), c.document());
}

TEST_F(DebugConfigTest, ReadersAndAWriterMayRunAtOnce) {
    vrl::DataDirectory::set(dir.path());
    writeConfig(R"({"screenshare.tryh265": false})");
    OXDebugConfig& shared = OXDebugConfig::Instance();
    constexpr int kReaders = 4;
    constexpr int kWrites = 200;
    constexpr int kSaveEvery = 50;
    std::atomic<bool> stop{false};
    std::atomic<int> readersRunning{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            // Local to each thread, so a reader reports itself once, after its first full pass,
            // and readersRunning stops at the number of threads.
            bool counted = false;
            while (!stop.load()) {
                (void)OXDebugConfig::Instance().getBool("screenshare.tryh265");
                (void)OXDebugConfig::Instance().getValue("setVideoMode");
                ++reads;
                if (!counted) {
                    counted = true;
                    ++readersRunning;
                }
            }
        });
    }
    // On a busy machine the writes could all be done before a reader thread
    // is first scheduled: the writer starts once every reader reads, and at
    // each save it lets the readers read again, so reads and writes overlap.
    EXPECT_TRUE(vrl::test::waitUntil([&] { return readersRunning.load() == kReaders; }));
    for (int i = 0; i < kWrites; ++i) {
        shared.setValue("setVideoMode", {{"mode", i}});
        // With 200 writes this saves at 0, 50, 100 and 150.
        if (i % kSaveEvery == 0) {
            EXPECT_TRUE(shared.Save(false));
            // The total is taken after the save, so the wait ends only once a further read has
            // finished.
            const long seen = reads.load();
            EXPECT_TRUE(vrl::test::waitUntil([&] { return reads.load() > seen; }));
        }
    }
    // The flag must be set before the joins, since the readers loop until they see it.
    stop = true;
    for (auto& t : readers) t.join();
    // There is a single writer, so the last value must be 199.
    EXPECT_EQ(shared.getValue("setVideoMode")["mode"], kWrites - 1);
}

}  // namespace
