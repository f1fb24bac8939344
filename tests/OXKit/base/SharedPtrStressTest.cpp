// The shared-pointer stress routines run as a console program would run
// them: standard input is a pipe holding one key per prompt and a marker
// after them, standard output is captured and read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "OXKit/base/SharedPtrStress.h"

namespace {

// Standard input read from a pipe that holds `input`, for the object's life.
class StdinFromPipe {
public:
    explicit StdinFromPipe(const std::string& input) {
        int fds[2];
        if (pipe(fds) != 0) return;
        const bool written = write(fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
        close(fds[1]);
        saved_ = dup(STDIN_FILENO);
        ok_ = written && saved_ >= 0 && dup2(fds[0], STDIN_FILENO) == STDIN_FILENO;
        close(fds[0]);
        clearerr(stdin);
    }
    ~StdinFromPipe() {
        if (saved_ < 0) return;
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        clearerr(stdin);
    }
    StdinFromPipe(const StdinFromPipe&) = delete;
    StdinFromPipe& operator=(const StdinFromPipe&) = delete;
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

size_t linesWith(const std::string& out, const std::string& needle) {
    std::istringstream lines(out);
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
}

// The routines' own reports of a fault. The kit's logger writes to the same
// standard output from its own thread, so lines of other origin are skipped.
std::vector<std::string> faultReports(const std::string& out) {
    static const char* const kHeads[] = {"memory is already corrupted", "Cannot first key", "Wrong testmap",
                                         "half:"};
    std::istringstream lines(out);
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);) {
        bool fault = line.rfind("in thread ", 0) == 0 &&
                     (line.find("wrong") != std::string::npos || line.find("failed") != std::string::npos);
        for (const char* head : kHeads) fault = fault || line.rfind(head, 0) == 0;
        if (fault) found.push_back(line);
    }
    return found;
}

size_t linesBetween(const std::string& out, const std::string& head, const std::string& tail) {
    std::istringstream lines(out);
    size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.size() >= head.size() + tail.size() && line.compare(0, head.size(), head) == 0 &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            ++n;
        }
    }
    return n;
}

TEST(SharedPtrStress, EachRoutineVerifiesEveryPhaseAndWaitsForOneKeyAfterEachPrompt) {
    constexpr char kMarker = 'X';
    constexpr size_t kReaders = 100;
    constexpr size_t kWriters = 10;
    struct Case {
        const char* what;
        std::function<void()> routine;
        std::vector<std::string> prompts;
    };
    const Case cases[] = {
        {"map of texts", sharedptrtest,
         {"first test finish. Press any key...", "second test finish. Press any key...",
          "3rd test finish. Press any key..."}},
        {"text", sharedptr_strtest2, {"first test finish. Press any key...", "second test finish. Press any key..."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StdinFromPipe in(std::string(c.prompts.size(), '\n') + kMarker);
        ASSERT_TRUE(in.ok());
        testing::internal::CaptureStdout();
        c.routine();
        const std::string out = testing::internal::GetCapturedStdout();
        // One key per prompt was read, and not more.
        EXPECT_EQ(std::getchar(), kMarker);
        size_t at = 0;
        for (const auto& p : c.prompts) {
            const size_t found = out.find(p, at);
            ASSERT_NE(found, std::string::npos) << p;
            at = found + p.size();
        }
        EXPECT_EQ(faultReports(out), std::vector<std::string>{});
        // Every thread of the three phases ran to its end: the first phase's
        // readers, then writers and readers of the other two.
        EXPECT_EQ(linesWith(out, ", hashk:"), kReaders);
        EXPECT_EQ(linesBetween(out, "write thread ", " finish"), 2 * kWriters);
        EXPECT_EQ(linesBetween(out, "in thread ", " finish"), 2 * kReaders);
    }
}

}  // namespace
