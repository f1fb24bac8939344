// The front end with the process-wide logger. Its configuration is fixed at
// the first log call, so each scenario runs in a fresh process: this test
// executable started again with a filter for one disabled child case.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <printf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"

namespace {

// Carries the scratch directory from runChild to the child process, where childDir reads it back.
const char kDirEnv[] = "VRL_FNLOG_TEST_DIR";
// Given to the child as argv[0], and also the base name the parent expects its log files to have,
// as in "test_vrlfnlog.log".
const char kBase[] = "test_vrlfnlog";

// Result of one child: its exit code, or 128 plus the signal number if a signal ended it. The
// status stays -1 when no pipe could be made, so a check for 0 fails in that case too. The text
// holds stdout and stderr mixed in the order they were written.
struct ChildRun {
    int status = -1;
    std::string out;
};

// Forks, points both output streams of the child at one pipe and starts this executable again with
// a filter for a single scenario. An expectation that fails inside the child makes its gtest run
// exit non-zero, so callers check the status first and print the collected text when it is wrong.
ChildRun runChild(const std::string& scenario, const std::string& dir, const std::string& cwd = "") {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const std::string filter = "--gtest_filter=FnLogChild.DISABLED_" + scenario;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        // The duplicates on stdout and stderr are enough. A leftover copy of either pipe end would
        // be inherited by the new program image.
        close(fds[0]);
        close(fds[1]);
        // The codes 3 and 4 separate a failed directory change from a failed exec. _exit skips the
        // exit handlers and stream buffers copied from the parent.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(3);
        setenv(kDirEnv, dir.c_str(), 1);
        // A fixed time zone makes local times in the child independent of the machine's setting.
        setenv("TZ", "UTC", 1);
        // The exec gives the child fresh process-wide state, which a fork alone would copy from
        // the parent. The scenarios carry the DISABLED_ prefix, so gtest skips them without the
        // extra flag.
        execl("/proc/self/exe", kBase, "--gtest_also_run_disabled_tests", filter.c_str(), static_cast<char*>(nullptr));
        _exit(4);
    }
    // The parent has to drop its own write end, otherwise the read loop below would never see the
    // end of the pipe.
    close(fds[1]);
    ChildRun run;
    char buf[65536];
    // The pipe is drained before waitpid. The other way round, a child that writes more than the
    // pipe holds would block while the parent waits for it.
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) run.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by signal 11, for example, is reported as 139.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::string childDir() {
    const char* d = getenv(kDirEnv);
    return d != nullptr ? d : "";
}

// Splits at line ends and drops them. Empty lines are kept, and a final line end adds no extra
// element: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Names come in the order readdir delivers them, which is unspecified, so a caller that compares a
// whole list sorts it first. A directory that can't be opened gives an empty list.
std::vector<std::string> dirEntries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

// Whole file in one read (the logs of the load test are about 90 MB).
std::string readBig(const std::string& path) {
    // Stays empty when the file can't be opened, which lets readLog ask for numbered files that
    // may not exist.
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    struct stat st {};
    if (fstat(fileno(f), &st) == 0) {
        out.resize(static_cast<size_t>(st.st_size));
        // The string shrinks to the count fread returned, so a short read leaves no zero bytes at
        // the end.
        out.resize(fread(out.data(), 1, out.size(), f));
    }
    fclose(f);
    return out;
}

// All files of one log, oldest first.
std::string readLog(const vrltest::TestDataDir& dir, const std::string& name) {
    std::string all;
    // A higher number means an older file, so the loop runs from ".log.4" down to ".log.1" and the
    // current ".log" is added last.
    for (int i = 4; i >= 1; --i) all += readBig(dir.file(name + ".log." + std::to_string(i)));
    return all + readBig(dir.file(name + ".log"));
}

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// is found twice in "aaa".
size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// The text of each record (after its header) whose text starts with `marker`.
std::vector<std::string> recordTexts(const std::string& file, const std::string& marker) {
    std::vector<std::string> out;
    bool in_record = false;
    for (const std::string& l : lines(file)) {
        if (l.find(" fn_log:<") != std::string::npos) continue;  // the logger's own notes may come in between
        const size_t p = l.find("> ");
        // In "Link.cpp:<7> open I:short path" the "> " ends the source part, the function name
        // starts two characters later, and the next blank comes right before the text.
        const size_t text = p == std::string::npos ? std::string::npos : l.find(' ', p + 2);  // after the function
        if (text == std::string::npos) {
            in_record = false;
            continue;
        }
        const std::string body = l.substr(text + 1);
        // The marker is 12 characters long. The blank that may follow it belongs to the split
        // text, not to the marker.
        const bool continuation = body.compare(0, 12, "(.LOG.CONT.)") == 0;
        // A continuation names no owner, so it is counted with the record before it. A record with
        // another text, or a line without a header, ends the run.
        in_record = body.compare(0, marker.size(), marker) == 0 || (continuation && in_record);
        if (in_record) out.push_back(body);
    }
    return out;
}

std::string logHeader() { return "KIT HEADER\n"; }
// Logs from inside the logger's own header callback. The parent looks for this line in the file,
// so a nested call that hung or got lost would fail the test.
std::string loggingHeader() {
    VRL_LOGI("header producer ran on the consumer thread");
    return "KIT HEADER\n";
}

// ---------------------------------------------------------------------------
// Child scenarios (run only through runChild).

TEST(FnLogChild, DISABLED_FilesAndConsole) {
    EXPECT_TRUE(set_fn_log_path_pre(childDir()));
    // The first accepted directory stays in force: a second call is refused even before anything
    // has been logged.
    EXPECT_FALSE(set_fn_log_path_pre("/elsewhere/"));
    setStdoutLevel(0);
    EXPECT_EQ(g_fn_log_stdout_level.load(), 0);
    // Levels above the range are clamped, so 9 is stored as 5, while 0 is kept as it is.
    setStdoutLevel(9);
    EXPECT_EQ(g_fn_log_stdout_level.load(), 5);
    setStdoutLevel(4);
    header_str_func = logHeader;
    VRL_LOGD("debug dropped");
    VRL_LOGI("info kept %d", 1);
    VRL_LOGW("warning kept %d", 2);
    VRL_LOGE("error kept %d", 3);
    EXPECT_FALSE(set_fn_log_path_pre("/late/"));
}

TEST(FnLogChild, DISABLED_ConsoleLevelOne) {
    set_fn_log_path_pre(childDir());
    setStdoutLevel(1);
    VRL_LOGD("debug to the console");
}

TEST(FnLogChild, DISABLED_ConsoleLevelTwo) {
    set_fn_log_path_pre(childDir());
    setStdoutLevel(2);
    // The return value doesn't tell whether a message was dropped. DropBeforeFormatting gets 1 for
    // a dropped call and for a recorded one.
    EXPECT_EQ(VRL_LOGD("debug not recorded"), 1);
    VRL_LOGI("info recorded");
}

// Leaves out set_fn_log_path_pre on purpose, although runChild did pass a directory, to see the
// console level applied when no log directory was ever set.
TEST(FnLogChild, DISABLED_ConsoleLevelWithoutDirectory) {
    setStdoutLevel(4);
    VRL_LOGI("info below the console level");
    VRL_LOGW("warning at the console level");
}

// Produces texts at the edges of the split rules. The first letter of each marks its record for
// the parent, which does all the measuring in LongTextsAreSplitOrCutAtTheirBoundaries.
TEST(FnLogChild, DISABLED_SplitAndCut) {
    set_fn_log_path_pre(childDir());
    setStdoutLevel(5);
    const std::string one(1449 - 2, 'a');
    VRL_LOGI("A:%s", one.c_str());  // 1449: one record
    std::string with_blank(1450 - 2, 'b');
    // With the two characters of "B:" in front, index 1400 here becomes position 1402 of the
    // logged text.
    with_blank[1400] = ' ';
    VRL_LOGI("B:%s", with_blank.c_str());  // 1450: split at the blank
    // No blank to split at, so the parts are cut at full length: 1450 + 1450 + 1100 = 4000.
    const std::string letters(4000 - 2, 'c');
    VRL_LOGI("C:%s", letters.c_str());
    std::string big = "D:";
    // Numbered words make a lost, repeated or swapped piece visible once the parent has joined the
    // parts again.
    for (int i = 0; big.size() < 40000; ++i) big += "w" + std::to_string(i) + " ";
    VRL_LOGI("%s", big.c_str());
    VRL_LOGI("E:one line end\n");
    VRL_LOGI("F:two line ends\n\n");
    // The text alone would still fit one record, as "A:" shows. The 300-character function name is
    // what pushes header and text together over the limit.
    const std::string long_func(300, 'f');
    const std::string text(1449 - 2, 'g');
    fn_log_print(0, 2, 0, __FILE__, static_cast<int>(sizeof(__FILE__) - 1), __LINE__, long_func.c_str(),
                 static_cast<int>(long_func.size()), 255, "G:%s", text.c_str());
    // Null names with zero lengths have to come out as the placeholders "nofile" and "null".
    fn_log_print(0, 2, 0, nullptr, 0, 7, nullptr, 0, 255, "H:no file, no function");
    fn_log_print(0, 2, 0, "Link.cpp", 8, 7, "open", 4, 255, "I:short path");
}

// Goes up each time %Q is formatted, which makes the otherwise invisible formatting step
// countable.
std::atomic<int> gFormatted{0};
// Output handler for %Q. It returns the number of characters written, as glibc adds that to the
// length of the result.
int countingOutput(FILE* stream, const struct printf_info*, const void* const*) {
    ++gFormatted;
    return fprintf(stream, "Q");
}
// Tells glibc that %Q takes one int, so that the right argument is fetched from the variable
// argument list.
int countingArgs(const struct printf_info*, size_t n, int* types, int*) {
    if (n > 0) types[0] = PA_INT;
    return 1;
}

TEST(FnLogChild, DISABLED_DropBeforeFormatting) {
    set_fn_log_path_pre(childDir());
    setStdoutLevel(4);
    register_printf_specifier('Q', countingOutput, countingArgs);
    vrltest::LogCapture capture;
    const char* fmt = "counted %Q";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat"
    // Priority 1 is below both the console level of 4 and what the files take, so the call must
    // return without running the handler.
    EXPECT_EQ(fn_log_print(0, 1, 0, "a.cpp", 5, 1, "f", 1, 255, fmt, 1), 1);
    EXPECT_EQ(gFormatted.load(), 0);
    // Priority 2 is still below the console level, but the files take it, so the text is
    // formatted, and exactly once although the capture receives it too.
    EXPECT_EQ(fn_log_print(0, 2, 0, "a.cpp", 5, 1, "f", 1, 255, fmt, 1), 1);
    EXPECT_EQ(gFormatted.load(), 1);
#pragma GCC diagnostic pop
    // Longer than one 1450-character part, to show that the capture gets the text before it is
    // split.
    const std::string long_text(3000, 'z');
    VRL_LOGW("%s\n", long_text.c_str());
    // The logger's own notes (about opening its files) may come in between.
    std::vector<vrltest::LogCapture::Record> records;
    for (const auto& r : capture.records()) {
        if (r.text.find("counted") == 0 || r.text.find("zzz") == 0) records.push_back(r);
    }
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].priority, 2);
    EXPECT_EQ(records[0].text, "counted Q");
    EXPECT_EQ(records[1].priority, 3);
    EXPECT_EQ(records[1].text, long_text);  // whole, without header or line end
}

// Used by the child that writes and by the parent that checks, so both sides agree on 8 * 100,000
// = 800,000 records.
constexpr int kThreads = 8;
constexpr int kPerThread = 100000;

TEST(FnLogChild, DISABLED_ManyThreads) {
    set_fn_log_path_pre(childDir());
    setStdoutLevel(5);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t]() {
            // Thread and index appear twice in the text, so a line mixed from two records shows up
            // as a mismatch between the pairs.
            for (int i = 0; i < kPerThread; ++i) VRL_LOGI("T%d #%d payload-%d-%d", t, i, t, i);
        });
    }
    for (auto& th : threads) th.join();
}

struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() { VRL_LOGI("from a static destructor"); }
};

TEST(FnLogChild, DISABLED_ExitAndOwnThreads) {
    static LogsWhenDestroyed late;  // destroyed after the logger's exit hook
    // Exit handlers and static destructors run in reverse order of registration, so this handler
    // runs before the destructor of `late`. Both are registered before the first log call of the
    // test body.
    atexit([]() { VRL_LOGI("from an exit handler"); });
    set_fn_log_path_pre(childDir());
    setStdoutLevel(5);
    header_str_func = loggingHeader;
    // The dispatcher has to exist for its destructor to leave the "VRLDispatch dtor" line that the
    // parent looks for.
    VRLDispatch::sharedInst().init(2);
    VRL_LOGI("main done");
}

// A note of the logger itself, as its file handling writes one.
void ownNote(const char* text) {
    // Passed as the source name, it yields the " fn_log:<" in the header by which recordTexts
    // recognises and skips the logger's notes.
    static const char kOwn[] = "fn_log";
    fn_log_print(0, 3, 0, kOwn, static_cast<int>(sizeof(kOwn) - 1), __LINE__, "rollback", 8, 255, "%s", text);
}

struct NotesWhenDestroyed {
    ~NotesWhenDestroyed() { ownNote("own note after the exit hook"); }
};

TEST(FnLogChild, DISABLED_OwnNotes) {
    static NotesWhenDestroyed late;  // destroyed after the logger's exit hook
    set_fn_log_path_pre(childDir());
    setStdoutLevel(5);
    VRL_LOGI("started");
    // Taken after the first log call, so that only what the three notes below add to the reaper's
    // count is measured.
    const size_t handedOn = VRLThread::reaperPendingForTesting();
    for (const char* n : {"own note one", "own note two", "own note three"}) ownNote(n);
    printf("HANDED-ON %zu\n", VRLThread::reaperPendingForTesting() - handedOn);
    // Stdout is a pipe here and therefore fully buffered. The flush gets the count out before the
    // exit handlers run.
    fflush(stdout);
}

// One thread logs numbered records without pause while the main thread flushes and closes the log
// three times. The parent then looks for gaps in the numbers across all files.
TEST(FnLogChild, DISABLED_FlushAndCloseWhileLogging) {
    set_fn_log_path_pre(childDir());
    setStdoutLevel(5);
    VRL_LOGI("started");
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&]() {
        for (int i = 0; !stop; ++i) {
            VRL_LOGI("W #%d", i);
            // Stored after the log call, so a non-zero value proves that at least one record has
            // been handed to the logger.
            written.store(i + 1);
        }
        VRL_LOGI("W end");
    });
    // On a busy machine the writer may start late: the flushes and closes
    // must meet it while it is logging.
    while (written.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        flush_fn_log();
        close_fn_log_file();
    }
    // Has to be set before the join, as the writer loops until it sees it. The join also keeps the
    // two atomics alive for as long as the writer refers to them.
    stop = true;
    writer.join();
    // An empty text through "%s" and an empty format string are different inputs. The parent finds
    // the record of the second by its header "a.cpp:<1> f ".
    VRL_LOGI("%s", "");
    fn_log_print(0, 2, 0, "a.cpp", 5, 1, "f", 1, 255, "%s", "before empty format");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    fn_log_print(0, 2, 0, "a.cpp", 5, 1, "f", 1, 255, "");
#pragma GCC diagnostic pop
}

TEST(FnLogChild, DISABLED_BadDirectory) {
    set_fn_log_path_pre(childDir());
    VRL_LOGI("still logged");
    VRL_LOGE("errors still logged");
}

// ---------------------------------------------------------------------------

TEST(FnLogPrint, FilesNamesHeaderConsoleAndRestart) {
    vrltest::TestDataDir dir;
    ChildRun run = runChild("FilesAndConsole", dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string full = vrltest::readFile(dir.file(std::string(kBase) + ".log"));
    const std::string errors = vrltest::readFile(dir.file(std::string(kBase) + "_error.log"));
    EXPECT_EQ(full.compare(0, 11, "KIT HEADER\n"), 0) << full;
    EXPECT_EQ(errors.compare(0, 11, "KIT HEADER\n"), 0);
    EXPECT_EQ(full.find("debug dropped"), std::string::npos);
    for (const char* t : {"info kept 1", "warning kept 2", "error kept 3"}) EXPECT_NE(full.find(t), std::string::npos) << t;
    // The error file starts at warnings, so the info line must be missing there while the warning
    // and the error are present.
    EXPECT_EQ(errors.find("info kept"), std::string::npos);
    EXPECT_NE(errors.find("[WARN ]"), std::string::npos);
    EXPECT_NE(errors.find("error kept 3"), std::string::npos);
    // The logger's own note about a first file without a predecessor.
    EXPECT_NE(full.find("fn_log:<"), std::string::npos);
    EXPECT_NE(full.find("is not file."), std::string::npos);
    // Console: level 4 shows warnings and errors, in colour.
    EXPECT_NE(run.out.find("fn log inited, path:" + dir.path()), std::string::npos);
    EXPECT_NE(run.out.find("\33[33m"), std::string::npos);
    EXPECT_NE(run.out.find("\33[31m"), std::string::npos);
    EXPECT_EQ(run.out.find("info kept"), std::string::npos);
    // Only the log files, nothing else, in the directory.
    auto names = dirEntries(dir.path());
    std::sort(names.begin(), names.end());
    // Comparing the complete list also catches temporary or lock files left behind.
    EXPECT_EQ(names, (std::vector<std::string>{"test_vrlfnlog.log", "test_vrlfnlog_error.log"}));

    // A second run moves the first run's files to ".1".
    run = runChild("FilesAndConsole", dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(vrltest::readFile(dir.file("test_vrlfnlog.log.1")), full);
    // One hit, not two: the second run began a new file instead of appending to the old one.
    EXPECT_EQ(countOf(vrltest::readFile(dir.file("test_vrlfnlog.log")), "info kept 1"), 1u);
}

TEST(FnLogPrint, ConsoleLevels) {
    vrltest::TestDataDir dir;
    ChildRun run = runChild("ConsoleLevelOne", dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    // Level 1 records debug messages; channel 0's files take info and above.
    EXPECT_NE(run.out.find("[DEBUG]"), std::string::npos);
    EXPECT_NE(run.out.find("debug to the console"), std::string::npos);
    EXPECT_EQ(vrltest::readFile(dir.file("test_vrlfnlog.log")).find("debug to the console"), std::string::npos);

    // A separate directory keeps the files of the first child out of the second run.
    vrltest::TestDataDir dir2;
    run = runChild("ConsoleLevelTwo", dir2.path());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.find("debug not recorded"), std::string::npos);
    EXPECT_NE(run.out.find("\33[34m\33[1m"), std::string::npos);  // info in blue, bold
}

TEST(FnLogPrint, ConsoleLevelHoldsWithoutALogDirectory) {
    vrltest::TestDataDir dir;
    const ChildRun run = runChild("ConsoleLevelWithoutDirectory", dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out.find("info below the console level"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("warning at the console level"), std::string::npos) << run.out;
}

TEST(FnLogPrint, LongTextsAreSplitOrCutAtTheirBoundaries) {
    vrltest::TestDataDir dir;
    const ChildRun run = runChild("SplitAndCut", dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string file = vrltest::readFile(dir.file("test_vrlfnlog.log"));

    auto a = recordTexts(file, "A:");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].size(), 1449u);

    auto b = recordTexts(file, "B:");
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].size(), 1402u);  // up to the blank at position 1402
    // The blank at the split moves to the front of the second part: 1402 + 1 + 47 = 1450
    // characters in all.
    EXPECT_EQ(b[1], "(.LOG.CONT.) " + std::string(1450 - 1403, 'b'));

    auto c = recordTexts(file, "C:");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].size(), 1450u);
    EXPECT_EQ(c[1].size(), 12u + 1450u);
    EXPECT_EQ(c[2].size(), 12u + 1100u);

    // 40,000 bytes: every word arrives once, in order.
    auto d = recordTexts(file, "D:");
    // 40,000 / 1450 is about 27.6, so at least 28 parts are needed.
    ASSERT_GT(d.size(), 27u);
    std::string joined;
    // Removes the 12 marker characters and nothing more. The blank carried over from the split
    // stays, which keeps the words on both sides apart.
    for (const std::string& part : d) joined += part.compare(0, 12, "(.LOG.CONT.)") == 0 ? part.substr(12) : part;
    std::string expect = "D:";
    for (int i = 0; expect.size() < 40000; ++i) expect += "w" + std::to_string(i) + " ";
    expect.pop_back();  // the last blank of the text... is kept by the format:
    EXPECT_EQ(joined.size() + 1 >= expect.size(), true);
    // Both sides are cut to the shorter length, so a final blank, present or not, doesn't affect
    // the result.
    EXPECT_EQ(joined.substr(0, expect.size()), expect.substr(0, joined.size()));
    EXPECT_NE(joined.find(" w1000 "), std::string::npos);

    // A trailing line end is written once; two leave one empty line.
    EXPECT_NE(file.find("E:one line end\n2"), std::string::npos);
    EXPECT_NE(file.find("F:two line ends\n\n2"), std::string::npos);

    // Header and text beyond 1,598 bytes: cut, still ending in a line end.
    bool found = false;
    for (const std::string& l : lines(file)) {
        if (l.find(std::string(300, 'f')) != std::string::npos) {
            // The length is without the line end, which lines() has removed.
            EXPECT_EQ(l.size(), 1598u);
            found = true;
        }
    }
    // Without this, a missing record would skip the length check unnoticed.
    EXPECT_TRUE(found);
    EXPECT_NE(file.find(" nofile:<7> null H:no file, no function\n"), std::string::npos);
    EXPECT_NE(file.find(" Link.cpp:<7> open I:short path\n"), std::string::npos);
}

TEST(FnLogPrint, DropsBelowTheLevelBeforeFormatting) {
    vrltest::TestDataDir dir;
    const ChildRun run = runChild("DropBeforeFormatting", dir.path());
    // The expectations are inside the child, so its exit status is the whole result.
    ASSERT_EQ(run.status, 0) << run.out;
}

// Checks one line of the load test: a whole record (date, tag, thread,
// source, function, then exactly its text), next in its thread's sequence.
::testing::AssertionResult checkLoadLine(const std::string& line, std::vector<int>& next, size_t& records) {
    const size_t body = line.find("operator() T");
    if (body == std::string::npos) return ::testing::AssertionSuccess();  // the logger's own notes
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0, used = 0;
    // %n stores the offset reached and isn't counted in the return value, hence 7 for eight
    // pointers. An offset equal to `body` shows that just one word, the source, lies between the
    // thread number and the function.
    if (sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d [INFO ] [%*u] %*s %n", &y, &mo, &d, &h, &mi, &sec, &ms,
               &used) != 7 ||
        static_cast<size_t>(used) != body) {
        return ::testing::AssertionFailure() << "bad header: " << line;
    }
    int t = -1, i = -1, t2 = -2, i2 = -2, n = 0;
    // The differing start values never pass as a matching pair. The offset from %n has to reach
    // the end of the line, so text appended from another record is rejected, and the range check
    // on `t` comes before it is used as an index.
    if (sscanf(line.c_str() + body, "operator() T%d #%d payload-%d-%d%n", &t, &i, &t2, &i2, &n) != 4 ||
        body + static_cast<size_t>(n) != line.size() || t < 0 || t >= kThreads || t != t2 || i != i2) {
        return ::testing::AssertionFailure() << "bad text: " << line;
    }
    // A gap, a repeat and a swap all fail here: if #5 is due and #7 arrives, the line is reported.
    if (i != next[t]) return ::testing::AssertionFailure() << "thread " << t << " expected #" << next[t] << ": " << line;
    ++next[t];
    ++records;
    return ::testing::AssertionSuccess();
}

TEST(FnLogPrint, EightThreadsLoseNothingAndNeverInterleave) {
    vrltest::TestDataDir dir;
    const ChildRun run = runChild("ManyThreads", dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    std::vector<int> next(kThreads, 0);
    size_t records = 0;
    // Streamed line by line, oldest file first: large buffers are slow to
    // fault in on some machines.
    for (int i = 4; i >= 0; --i) {
        const std::string path = dir.file(std::string(kBase) + ".log" + (i > 0 ? "." + std::to_string(i) : ""));
        std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "rb"), fclose);
        // Fewer rolled-over files than the maximum is normal. Records lost that way would still
        // show up in the sequence and in the total.
        if (!f) continue;
        // Owns the buffer that getline allocates, so that it is also freed when ASSERT_TRUE leaves
        // the function in the middle of a file.
        std::unique_ptr<char, void (*)(void*)> buf(nullptr, free);
        char* raw = nullptr;
        size_t cap = 0;
        for (ssize_t got; (got = getline(&raw, &cap, f.get())) > 0;) {
            // getline may have moved the buffer and freed the old block. The stale pointer is
            // therefore released, not deleted, before the new one is taken over.
            buf.release();
            buf.reset(raw);
            std::string line(raw, static_cast<size_t>(got));
            if (line.back() == '\n') line.pop_back();
            ASSERT_TRUE(checkLoadLine(line, next, records));
        }
        // The last call, the one that met the end of the file, may have changed the buffer as
        // well.
        buf.release();
        buf.reset(raw);
    }
    EXPECT_EQ(records, static_cast<size_t>(kThreads) * kPerThread);
}

TEST(FnLogPrint, SafeDuringExitAndFromTheLoggersOwnThreads) {
    vrltest::TestDataDir dir;
    const ChildRun run = runChild("ExitAndOwnThreads", dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string file = vrltest::readFile(dir.file("test_vrlfnlog.log"));
    // The lines come from the header callback, the test body, an exit handler and two destructors,
    // so the file must still accept records late in the exit.
    for (const char* t : {"header producer ran on the consumer thread", "main done", "from an exit handler",
                          "VRLDispatch dtor", "from a static destructor"}) {
        EXPECT_NE(file.find(t), std::string::npos) << t << "\n" << file;
    }
}

// The logger's own notes are written by a thread it owns and joins at exit:
// none is handed to the reaper (a thread left to it once the reaper's own
// exit hook has run is never joined). A note after the exit hook still
// reaches the console.
TEST(FnLogPrint, OwnNotesGoThroughAnOwnedThread) {
    vrltest::TestDataDir dir;
    const ChildRun run = runChild("OwnNotes", dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("HANDED-ON 0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("own note after the exit hook"), std::string::npos) << run.out;
    const std::string file = vrltest::readFile(dir.file("test_vrlfnlog.log"));
    for (const char* t : {"own note one", "own note two", "own note three"}) {
        EXPECT_NE(file.find(t), std::string::npos) << t << "\n" << file;
    }
}

TEST(FnLogPrint, FlushAndCloseWhileAnotherThreadLogs) {
    vrltest::TestDataDir dir;
    const ChildRun run = runChild("FlushAndCloseWhileLogging", dir.path());
    ASSERT_EQ(run.status, 0) << run.out;
    // One message for each of the three flushes in the child.
    EXPECT_EQ(countOf(run.out, "Flush fn_log successfully"), 3u);
    const std::string all = readLog(dir, kBase);
    // A close rolls the file over; every record is in one of the files.
    EXPECT_FALSE(vrltest::readFile(dir.file("test_vrlfnlog.log.1")).empty());
    int expect = 0;
    for (size_t p = all.find(" W #"); p != std::string::npos; p = all.find(" W #", p + 1)) {
        // The number starts right after the four characters of " W #". As readLog joins the files
        // oldest first, the count runs on across each rollover.
        ASSERT_EQ(std::atoi(all.c_str() + p + 4), expect);
        ++expect;
    }
    // The loop above checks nothing if no record is found, so at least one is required.
    EXPECT_GT(expect, 0);
    EXPECT_NE(all.find("W end"), std::string::npos);
    // The empty format writes a record with its header only.
    EXPECT_NE(all.find("before empty format\n"), std::string::npos);
    EXPECT_NE(all.find("a.cpp:<1> f \n"), std::string::npos);
}

TEST(FnLogPrint, BadDataDirectoryFallsBackToTheConsole) {
    struct Case {
        const char* what;
        std::string suffix;
    };
    const Case cases[] = {
        {"comment character", "a#b/"},
        {"percent sign", "50%/"},
        {"too long", std::string(200, 'l') + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vrltest::TestDataDir dir;
        // Becomes the child's working directory, so a log file opened by a relative name would be
        // noticed.
        vrltest::TestDataDir cwd;
        const std::string bad = dir.path() + c.suffix;
        const ChildRun run = runChild("BadDirectory", bad, cwd.path());
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("cannot be used: log files are off"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("still logged"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("errors still logged"), std::string::npos);
        // Neither place may hold anything afterwards: no log file in the working directory, and no
        // file or newly made subdirectory beside the unusable path.
        EXPECT_TRUE(dirEntries(cwd.path()).empty());
        EXPECT_TRUE(dirEntries(dir.path()).empty());
    }
}

}  // namespace
