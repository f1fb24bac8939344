// The engine on a logger of its own (not the process-wide one), with a
// synchronous channel so every record is on disk when the call returns.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/FNLogLogger.h"
#include "VRLSdwan/Utils/VRLFNlog/FNLogStream.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "tests/support/TestDataDir.h"

namespace {

using namespace FNLog;

// The text must end in a newline. The search for the line's start begins one character before that
// final newline, so the newline itself is not taken as the start. For "a\nbc\n", end is 4, the
// earlier newline is at 1, and the result is "bc".
std::string lastLine(const std::string& text) {
    if (text.empty()) return "";
    const size_t end = text.size() - 1;
    const size_t begin = text.rfind('\n', end - 1);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
}

// True for a directory as well as a file, since only the success of stat counts.
bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Twelve characters with the newline, the length the tests compare at the start of a file.
std::string sampleHeader() { return "HEADER LINE\n"; }

// Gives each test a fresh temporary directory and a Logger that is not yet started, so a test
// picks its configuration before it calls start() or the lower-level calls itself.
class FNLogEngine : public ::testing::Test {
protected:
    void SetUp() override {
        // Local time has to be UTC for the tests that compare clock digits or work out midnight by
        // dividing epoch time. localtime_r need not reread TZ by itself, hence the explicit tzset.
        setenv("TZ", "UTC", 1);
        tzset();
        logger_ = std::make_unique<Logger>();
    }
    // The hook is a global outside the logger, so one left set would put the header line into the
    // files of later tests.
    void TearDown() override { header_str_func = nullptr; }

    // The limit is in units of 1,000,000 bytes and the depth is the number of numbered files kept.
    // Tests edit this text by searching for exact pieces such as "sync: sync" and "\"app\"", and
    // one appends a device key at the end, so the wording, the indentation and the device coming
    // last all matter.
    std::string config(const std::string& dir, const std::string& limit = "1", const std::string& depth = "4") {
        return "- channel: 0\n"
               "    sync: sync\n"
               "    -device: 0\n"
               "        disable: false\n"
               "        out_type: file\n"
               "        path: \"" + dir + "\"\n"
               "        file: \"app\"\n"
               "        rollback: " + depth + "\n"
               "        limit_size: " + limit + " m\n";
    }
    // A failed assertion here returns from this helper only; the test that called it carries on.
    void start(const std::string& text) { ASSERT_EQ(ParseAndStartLogger(*logger_, text), 0); }
    // The record is finished when the stream goes out of scope, so on a synchronous channel the
    // file can be read as soon as this returns. The numbers 21 and 4 are the lengths of the path
    // and function strings and must change with them.
    void log(const std::string& text, int priority = PRIORITY_INFO) {
        LogStream s(*logger_, 0, priority, 0, "/src/app/net/Link.cpp", 21, 42, "open", 4, 255);
        s.append(text.data(), text.size());
    }
    // Refers to the running logger's own device state, not to the parsed configuration, so tests
    // see what the last write or reload left there.
    Device& device() { return logger_->shm_->channels[0].devices[0]; }

    vrltest::TestDataDir dir_;
    std::unique_ptr<Logger> logger_;
};

// The path passed in is /src/app/net/Link.cpp, and the record is expected to show only
// app/net/Link.cpp, followed by the line number in angle brackets.
TEST_F(FNLogEngine, RecordHeaderNamesDateTagThreadSourceAndFunction) {
    start(config(dir_.path()));
    log("connected");
    const std::string line = lastLine(vrltest::readFile(dir_.file("app.log")));
    // 2024-05-06 07:08:09.010 [INFO ] [4242] app/net/Link.cpp:<42> open connected
    const std::string pattern =
        "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} \\[INFO \\] \\[[0-9]+\\] "
        "app/net/Link\\.cpp:<42> open connected$";
    // FullMatch needs the whole line to fit, so stray text before the date or after the message
    // fails too. The line is printed on failure because the pattern alone would not show what
    // differed.
    EXPECT_TRUE(::testing::internal::RE::FullMatch(line, ::testing::internal::RE(pattern))) << line;

    // The date part agrees with the C library's formatting of the same second.
    time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    char day[16];
    strftime(day, sizeof(day), "%Y-%m-%d", &lt);
    EXPECT_EQ(line.substr(0, 10), day);
}

// Both writers return the number of characters written, and the tests build strings from that
// count rather than rely on a terminator.
TEST_F(FNLogEngine, DateAndDecimalWriters) {
    char buf[64];
    // 2024-05-06 07:08:09 UTC
    ASSERT_EQ(write_date_unsafe(buf, 1714979289, 10), 24);
    EXPECT_EQ(std::string(buf, 24), "2024-05-06 07:08:09.010 ");
    // Milliseconds above 999 are held at 999 instead of carrying into the seconds or widening the
    // field, so the width stays 24: 10 for the date, 1 space, 8 for the time, 4 for the fraction
    // and 1 space.
    ASSERT_EQ(write_date_unsafe(buf, 1714979289, 5000), 24);
    EXPECT_EQ(std::string(buf, 24), "2024-05-06 07:08:09.999 ");
    ASSERT_EQ(write_date_unsafe(buf, 1714979290, 0), 24);
    EXPECT_EQ(std::string(buf, 24), "2024-05-06 07:08:10.000 ");
    // 07:08:09 is 25689 seconds after midnight and 25690 are taken off, which lands one second
    // before midnight. A time earlier than the cached day must therefore be recomputed as well.
    ASSERT_EQ(write_date_unsafe(buf, 1714979289 - 7 * 3600 - 8 * 60 - 10, 1), 24);  // the day before, late
    EXPECT_EQ(std::string(buf, 24), "2024-05-05 23:59:59.001 ");
    // The next day on the same thread recomputes the cached midnight.
    ASSERT_EQ(write_date_unsafe(buf, 1714979289 + 86400, 0), 24);
    EXPECT_EQ(std::string(buf, 24), "2024-05-07 07:08:09.000 ");
    // Covers zero, which still needs one digit, the steps between one, two and three digits,
    // negative numbers, and the largest 64-bit value with its 19 digits.
    for (long long v : {0LL, 7LL, 10LL, 99LL, 100LL, -1LL, -123456789LL, 9223372036854775807LL}) {
        const int n = write_dec_unsafe(buf, v);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), std::to_string(v));
    }
}

// Writes enough to fill more files than are kept, then reads the record numbers back from oldest
// to newest to show that only whole files at the old end were lost.
TEST_F(FNLogEngine, SizeLimitRollsOverAndDropsTheOldest) {
    header_str_func = sampleHeader;
    start(config(dir_.path()));
    // The filler holds no '#', so each '#' found later marks the start of one record's number.
    const std::string filler(980, 'x');
    constexpr int kRecords = 5600;  // about 5.7 MB: five roll-overs of 1 MB files
    for (int i = 0; i < kRecords; ++i) log("#" + std::to_string(i) + " " + filler);

    std::vector<int> seen;
    // A higher suffix means an older file, so this order yields the numbers in the order they were
    // written.
    for (const char* name : {"app.log.4", "app.log.3", "app.log.2", "app.log.1", "app.log"}) {
        const std::string text = vrltest::readFile(dir_.file(name));
        ASSERT_FALSE(text.empty()) << name;
        // The limit counts the header line too, and a file must roll before a record would take it
        // past 1,000,000 bytes.
        EXPECT_LE(text.size(), 1000000u) << name;
        EXPECT_EQ(text.compare(0, 12, "HEADER LINE\n"), 0) << name;
        for (size_t p = text.find('#'); p != std::string::npos; p = text.find('#', p + 1)) {
            // atoi stops at the space after the number, so the filler does not matter.
            seen.push_back(std::atoi(text.c_str() + p + 1));
        }
    }
    EXPECT_FALSE(exists(dir_.file("app.log.5")));
    ASSERT_FALSE(seen.empty());
    // If record 0 were still there, nothing would have been dropped and the depth limit would not
    // have been exercised.
    EXPECT_GT(seen.front(), 0);  // the oldest file went
    EXPECT_EQ(seen.back(), kRecords - 1);
    // Consecutive numbers across file borders show that a roll-over neither loses nor repeats the
    // record that triggers it.
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_EQ(seen[i], seen[i - 1] + 1) << "gap at " << i;
}

// The file is far below its size limit here, so only the change of date can cause the roll-over.
TEST_F(FNLogEngine, NewDayStartsANewFile) {
    start(config(dir_.path()));
    vrl::ScopedManualClock manual;
    const int64_t now_ms = vrl::KitClock::wallMs();
    const int64_t day_ms = 86400LL * 1000;
    // The remainder is the time since UTC midnight. At 10:00:00 it is 36,000,000 ms, so the clock
    // moves on 86,400,000 - 36,000,000 - 2000 = 50,398,000 ms and reads 23:59:58. The next 3000 ms
    // bring it to 00:00:01.
    vrl::KitClock::advanceMsForTesting(day_ms - now_ms % day_ms - 2000);  // 23:59:58 UTC
    log("before midnight");
    vrl::KitClock::advanceMsForTesting(3000);
    log("after midnight");
    const std::string old_file = vrltest::readFile(dir_.file("app.log.1"));
    const std::string new_file = vrltest::readFile(dir_.file("app.log"));
    EXPECT_NE(old_file.find("23:59:58"), std::string::npos);
    EXPECT_NE(old_file.find("before midnight"), std::string::npos);
    EXPECT_EQ(new_file.find("before midnight"), std::string::npos);
    EXPECT_NE(new_file.find("00:00:01"), std::string::npos);
    EXPECT_NE(new_file.find("after midnight"), std::string::npos);
}

// The open fails at 0 s, is not tried at 3 s, and is tried again at 6 s. The manual clock makes
// these steps exact without sleeping.
TEST_F(FNLogEngine, FailedOpenIsRetriedFiveSecondsLater) {
    vrl::ScopedManualClock manual;
    // A file where the directory should be: the directory cannot be made.
    const std::string blocker = dir_.file("blocker");
    ASSERT_TRUE(vrltest::writeFile(blocker, "x"));
    const std::string logdir = blocker + "/logs/";
    start(config(logdir));
    log("first");
    EXPECT_EQ(device().last_open_result, OPEN_FAILED);
    // From here on the directory could be made, so a file still missing at 3 s shows that no
    // attempt took place, not that one failed.
    ASSERT_EQ(std::remove(blocker.c_str()), 0);
    vrl::KitClock::advanceMsForTesting(3000);
    log("within five seconds");  // skipped without a new attempt
    EXPECT_FALSE(exists(logdir + "app.log"));
    vrl::KitClock::advanceMsForTesting(3000);
    log("retried");
    EXPECT_EQ(device().last_open_result, OPEN_OK);
    const std::string text = vrltest::readFile(logdir + "app.log");
    // Records that arrive while the file cannot be opened are dropped, not held back for the
    // retry.
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_EQ(text.find("within five seconds"), std::string::npos);
    EXPECT_NE(text.find("retried"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(logdir.c_str(), &st), 0);
    // The engine makes the missing directory itself, open to its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FNLogEngine, PathOfTwoHundredFiftyCharactersIsNotOpened) {
    std::string dir = dir_.path();
    // Pads the directory to 197 characters plus a slash. The temporary path must be no longer than
    // 197, or the unsigned subtraction wraps round to a huge length.
    dir += std::string(197 - dir.size(), 'd') + "/";
    ASSERT_EQ(dir.size(), 198u);
    // Both names are within the 48 characters the parser keeps for a template, so the result
    // depends on the length of the joined path alone: 198 + 47 + 4 = 249 and 198 + 48 + 4 = 250.
    for (const auto& [name_len, result] : {std::pair<size_t, int>{47, OPEN_OK}, {48, OPEN_PATH_TOO_LONG}}) {
        SCOPED_TRACE(name_len);
        const std::string name(name_len, 'n');  // 198 + name + ".log": 249 opens, 250 does not
        std::string text = config(dir);
        text.replace(text.find("\"app\""), 5, "\"" + name + "\"");
        Logger logger;
        ASSERT_EQ(ParseAndStartLogger(logger, text), 0);
        // The temporary stream ends with this statement, so the open has been tried before the
        // next line looks at its result.
        LogStream(logger, 0, PRIORITY_INFO, 0, "f", 1, 1, "g", 1, 255).append("x");
        EXPECT_EQ(logger.shm_->channels[0].devices[0].last_open_result, result);
        EXPECT_EQ(exists(dir + name + ".log"), result == OPEN_OK);
    }
}

// Each fresh open of an existing app.log moves it to a number first. "first run" therefore goes to
// .1 after the close and to .2 after the restart, with "after close" following it into .1.
TEST_F(FNLogEngine, ClosedFileAndRestartRollOverToNumberedFiles) {
    header_str_func = sampleHeader;
    start(config(dir_.path()));
    log("first run");
    CloseLogFiles(*logger_);
    log("after close");
    EXPECT_NE(vrltest::readFile(dir_.file("app.log.1")).find("first run"), std::string::npos);
    // The header goes at the top of a file opened after a close, not just the first one of a run.
    EXPECT_EQ(vrltest::readFile(dir_.file("app.log")).compare(0, 12, "HEADER LINE\n"), 0);

    // The first logger is stopped before the second one opens the same path, so only one of them
    // renames and writes these files.
    ASSERT_EQ(StopLogger(*logger_), 0);
    Logger restarted;
    ASSERT_EQ(ParseAndStartLogger(restarted, config(dir_.path())), 0);
    LogStream(restarted, 0, PRIORITY_INFO, 0, "f", 1, 1, "g", 1, 255).append("second run");
    EXPECT_NE(vrltest::readFile(dir_.file("app.log.2")).find("first run"), std::string::npos);
    EXPECT_NE(vrltest::readFile(dir_.file("app.log.1")).find("after close"), std::string::npos);
    EXPECT_NE(vrltest::readFile(dir_.file("app.log")).find("second run"), std::string::npos);
}

// Cuts the whole path line out of the configuration. The start still succeeds, but the file device
// has nowhere to write.
TEST_F(FNLogEngine, NoDirectoryMeansNoFile) {
    // Log files never land in the working directory.
    start(config(dir_.path()).replace(config(dir_.path()).find("        path:"),
                                      std::string("        path: \"" + dir_.path() + "\"\n").size(), ""));
    log("console only");
    EXPECT_FALSE(exists("app.log"));
    // The record is not even counted for the device, so it was turned away before any write.
    EXPECT_EQ(device().total_count, 0);
}

TEST_F(FNLogEngine, StopDrainsTheAsynchronousChannel) {
    // With a limit of 0 the file does not roll over, so the first and the last record can be
    // looked for in the same app.log.
    std::string text = config(dir_.path(), "0", "0");
    text.replace(text.find("sync: sync"), 10, "sync: async");
    start(text);
    for (int i = 0; i < 3000; ++i) log("queued " + std::to_string(i));
    // Must come before the read: on an asynchronous channel log() may return with records still
    // queued, and the stop returns once they are written.
    ASSERT_EQ(StopLogger(*logger_), 0);
    const std::string file = vrltest::readFile(dir_.file("app.log"));
    EXPECT_NE(file.find("queued 0\n"), std::string::npos);
    EXPECT_NE(file.find("queued 2999\n"), std::string::npos);
    // A stopped logger takes no more records.
    LogStream late(*logger_, 0, PRIORITY_INFO, 0, "f", 1, 1, "g", 1, 255);
    EXPECT_TRUE(late.empty());
}

// A consumer thread that reports running only after the start stopped
// waiting for it: the start fails, ends that thread and can be made again.
TEST_F(FNLogEngine, AStartThatGivesUpOnItsConsumerEndsItAndCanBeMadeAgain) {
    std::string text = config(dir_.path(), "0", "0");
    text.replace(text.find("sync: sync"), 10, "sync: async");
    // Loads the configuration without starting, so that the loop below can call StartLogger itself
    // with a changed wait.
    ASSERT_EQ(InitFromYMAL(*logger_, text, ""), 0);
    std::atomic<bool> returned{false};
    // A start that joins a consumer waiting for work never returns: end the
    // run rather than hold it until the suite's timeout.
    std::thread watchdog([&returned] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!returned.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!returned.load()) {
            std::fprintf(stderr, "the failed start never returned\n");
            // The main thread is stuck in the start at this point, so the process ends at once
            // without running destructors or exit handlers.
            std::_Exit(1);
        }
    });
    // With no wait the start nearly always gives up before its consumer runs;
    // a consumer quicker than that makes a working start, stopped again.
    for (int round = 0; round < 20; ++round) {
        // The setting is not tied to this logger, so it is put back right after the start and the
        // final start below waits in the normal way.
        setStartChecksForTesting(0);
        const int started = StartLogger(*logger_);
        setStartChecksForTesting(-1);
        if (started == 0) {
            ASSERT_EQ(StopLogger(*logger_), 0);
        }
        // Whether the start gave up or worked and was stopped, the logger must be back in the
        // state from which the next round can start it.
        EXPECT_EQ(logger_->logger_state_.load(), LOGGER_STATE_UNINIT);
    }
    returned = true;
    watchdog.join();
    // No new InitFromYMAL is needed: the configuration loaded before the loop outlives the failed
    // starts and the stops.
    ASSERT_EQ(StartLogger(*logger_), 0);
    log("after the failed starts");
    ASSERT_EQ(StopLogger(*logger_), 0);
    EXPECT_NE(vrltest::readFile(dir_.file("app.log")).find("after the failed starts\n"), std::string::npos);
}

// The test is its own receiver. The port is left at 0 for bind, so the system picks a free one and
// getsockname reads it back for the configuration.
TEST_F(FNLogEngine, UdpDeviceSendsEachRecordAsOneDatagram) {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // Without a receive timeout, a datagram that was not sent would hang the test instead of
    // failing it.
    timeval tv{2, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    start("- channel: 0\n    sync: sync\n    -device: 0\n        disable: false\n        out_type: udp\n"
          "        udp_addr: 127.0.0.1_" + std::to_string(ntohs(addr.sin_port)) + "\n");
    log("over the loopback");
    char buf[2048];
    const ssize_t n = recv(sock, buf, sizeof(buf), 0);
    close(sock);
    ASSERT_GT(n, 0);
    const std::string got(buf, static_cast<size_t>(n));
    // The message has 17 characters and the newline makes 18. Comparing the tail skips the record
    // header, whose time and thread vary.
    EXPECT_EQ(got.substr(got.size() - 18), "over the loopback\n");
}

// The two numbers passed are the channel and the device. They appear only in the name made from an
// empty template, where channel 1 and device 2 give ".12".
TEST(FNLogFileName, TemplatesAndTokens) {
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so 4 is May.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 6;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    const std::string pname = ProcessName();
    // Ties the test to the name of its executable; renaming the binary breaks it.
    EXPECT_EQ(pname, "test_vrlfnlog");
    char pid[16];
    // The process id is padded to six digits, so 4242 becomes 004242.
    snprintf(pid, sizeof(pid), "%06d", static_cast<int>(getpid()));
    EXPECT_EQ(MakeFileName("$PNAME", 0, 0, t), pname + ".log");
    EXPECT_EQ(MakeFileName("$PNAME_error", 0, 1, t), pname + "_error.log");
    EXPECT_EQ(MakeFileName("", 1, 2, t), pname + "_20240506_" + pid + ".12.log");
    // Tokens may follow each other without a separator, and an unknown one such as $Q stays in the
    // name as written.
    EXPECT_EQ(MakeFileName("x$HOUR$MIN$SEC$Q", 0, 0, t), "x070809$Q.log");
}

TEST(FNLogFileName, RollbackKeepsDepthFiles) {
    vrltest::TestDataDir dir;
    const std::string path = dir.file("r.log");
    for (int round = 0; round < 6; ++round) {
        ASSERT_TRUE(vrltest::writeFile(path, std::to_string(round)));
        ASSERT_TRUE(FileHandler::rollback(path, 1, 4));
    }
    // The rollback renames the current file away and leaves it to the caller to create a new one.
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(vrltest::readFile(path + ".1"), "5");
    EXPECT_EQ(vrltest::readFile(path + ".4"), "2");
    EXPECT_FALSE(exists(path + ".5"));
}

}  // namespace

namespace {

// Adds nothing to the fixture; it only gives the tests below a suite name of their own.
class FNLogEngineFiles : public FNLogEngine {};

TEST_F(FNLogEngineFiles, RemovedDirectoryIsNoticedAndMadeAgainWithoutRollingOver) {
    vrl::ScopedManualClock manual;
    const std::string logdir = dir_.file("logs/");
    start(config(logdir));
    log("before removal");
    ASSERT_TRUE(exists(logdir + "app.log"));
    // The logger still holds the file open. Writes to that descriptor would go on succeeding into
    // a file with no name, so the engine has to look at the path to notice the loss.
    ASSERT_EQ(std::system(("rm -rf '" + logdir + "'").c_str()), 0);
    // Moves the clock on so that the next record finds the engine's check of the path due.
    vrl::KitClock::advanceMsForTesting(1000);
    log("after removal");
    const std::string text = vrltest::readFile(logdir + "app.log");
    EXPECT_NE(text.find("after removal"), std::string::npos);
    EXPECT_FALSE(exists(logdir + "app.log.1"));
}

TEST_F(FNLogEngineFiles, HotUpdateAppliesARewrittenConfigurationFile) {
    vrl::ScopedManualClock manual;
    const std::string path = dir_.file("log.yaml");
    // The priority line relies on config() ending inside device 0: at the same indentation it
    // becomes one more key of that device.
    auto text = [&](const char* priority) {
        return "hot_update: true\n" + config(dir_.path()) + "        priority: " + priority + "\n";
    };
    ASSERT_TRUE(vrltest::writeFile(path, text("info")));
    // The path is passed along with the text because the engine rereads that file later; the text
    // alone would leave it nothing to check.
    ASSERT_EQ(InitFromYMAL(*logger_, vrltest::readFile(path), path), 0);
    ASSERT_EQ(StartLogger(*logger_), 0);
    log("debug before", PRIORITY_DEBUG);
    log("info before");
    ASSERT_TRUE(vrltest::writeFile(path, text("debug")));
    // Read at most once every five seconds.
    log("info soon after");
    log("debug soon after", PRIORITY_DEBUG);
    vrl::KitClock::advanceMsForTesting(6000);
    // This record triggers the reload but is itself judged by the old priority, so an info record
    // is used. The debug record after it is the first to meet the new one.
    log("info later");  // the check runs after this record is written
    log("debug later", PRIORITY_DEBUG);
    const std::string file = vrltest::readFile(dir_.file("app.log"));
    EXPECT_EQ(file.find("debug before"), std::string::npos);
    EXPECT_EQ(file.find("debug soon after"), std::string::npos);
    EXPECT_NE(file.find("info later"), std::string::npos);
    EXPECT_NE(file.find("debug later"), std::string::npos) << file;
    EXPECT_EQ(device().priority.load(), PRIORITY_DEBUG);

    // A broken file changes nothing.
    ASSERT_TRUE(vrltest::writeFile(path, "hot_update: true\n- channel: 7\n"));
    vrl::KitClock::advanceMsForTesting(6000);
    // Again an info record comes first, so the broken file has been read before the debug record
    // shows that the old configuration still holds.
    log("info with a broken file");
    log("debug with a broken file", PRIORITY_DEBUG);
    EXPECT_NE(vrltest::readFile(dir_.file("app.log")).find("debug with a broken file"), std::string::npos);
}

// A consumer checks for a rewritten file while the application stops the
// logger and starts it again from another configuration: the check reads the
// configuration's path and switch only under the main lock that a start
// writes them under (ThreadSanitizer reports the unlocked read).
TEST_F(FNLogEngineFiles, HotUpdateCheckRacesNoRestartWithAnotherConfiguration) {
    const std::string first = dir_.file("first.yaml");
    const std::string second = dir_.file("second.yaml");
    // Both files hold the same text, so a reload has no new settings to apply and the restarts
    // differ only in the path they store.
    const std::string text = "hot_update: true\n" + config(dir_.path());
    ASSERT_TRUE(vrltest::writeFile(first, text));
    ASSERT_TRUE(vrltest::writeFile(second, text));
    std::atomic<bool> done{false};
    std::thread checker([&] {
        while (!done.load()) HotUpdateLogger(*logger_, 0);
    });
    constexpr int kRestarts = 40;
    for (int i = 0; i < kRestarts; ++i) {
        // Switching paths makes each start store a different string while the checker may be
        // reading it.
        const std::string& path = i % 2 == 0 ? first : second;
        ASSERT_EQ(InitFromYMAL(*logger_, text, path), 0);
        ASSERT_EQ(StartLogger(*logger_), 0);
        ASSERT_EQ(StopLogger(*logger_), 0);
    }
    // Must be set before the join, since the checker loops until it sees it.
    done = true;
    checker.join();
}

}  // namespace
