// The engine on a full file system: a 2 MB tmpfs filled while eight threads
// log into an asynchronous channel (as the kit's main channel is), so
// records pile up between flushes and writes fail part-way. Failed writes keep the current file and the kept history; when space
// returns, logging resumes in the same file.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/FNLogLogger.h"
#include "VRLSdwan/Utils/VRLFNlog/FNLogStream.h"
#include "support/TestDataDir.h"

namespace {

using namespace FNLog;

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 2500;  // about 4 MB in all: twice the disk
constexpr size_t kFillerBytes = 256 * 1024;
constexpr int kDrainChecks = 30000;

class FNLogFullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        mountPoint_ = dir_.file("disk");
        ASSERT_EQ(::mkdir(mountPoint_.c_str(), 0700), 0);
        if (::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
        }
        mounted_ = true;
        logdir_ = mountPoint_ + "/";
    }
    void TearDown() override {
        logger_.reset();
        if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    std::string file(const std::string& name) const { return logdir_ + name; }
    // Waits until the channel's thread has written every record, then
    // flushes the files.
    void drain() {
        const Ring& ring = logger_->shm_->rings[0];
        for (int i = 0; i < kDrainChecks && ring.read.value.load() != ring.write.value.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(ring.read.value.load(), ring.write.value.load());
        FlushLogFiles(*logger_);
    }

    vrltest::TestDataDir dir_;
    std::string mountPoint_;
    std::string logdir_;
    bool mounted_ = false;
    std::unique_ptr<Logger> logger_ = std::make_unique<Logger>();
};

TEST_F(FNLogFullDisk, FailedWritesKeepFilesAndHistoryAndLoggingResumes) {
    vrl::ScopedManualClock manual;
    // History from earlier runs, and a filler to free later.
    ASSERT_TRUE(vrltest::writeFile(file("app.log"), "previous run\n"));
    ASSERT_TRUE(vrltest::writeFile(file("app.log.1"), "older run\n"));
    ASSERT_TRUE(vrltest::writeFile(file("filler"), std::string(kFillerBytes, 'f')));
    const std::string text =
        "- channel: 0\n"
        "    sync: async\n"
        "    -device: 0\n"
        "        disable: false\n"
        "        out_type: file\n"
        "        path: \"" + logdir_ + "\"\n"
        "        file: \"app\"\n"
        "        rollback: 4\n"
        "        limit_size: 25 m\n";
    ASSERT_EQ(ParseAndStartLogger(*logger_, text), 0);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string pad(120, static_cast<char>('a' + t));
            for (int i = 0; i < kLinesPerThread; ++i) {
                LogStream s(*logger_, 0, PRIORITY_INFO, 0, "f", 1, 1, "g", 1, 255);
                s.append("thread ").append_dec(t).append(" line ").append_dec(i).append(" ").append(pad.c_str());
            }
        });
    }
    for (auto& th : threads) th.join();
    drain();

    // The disk filled up; the history rolled once at the start and no more.
    EXPECT_EQ(vrltest::readFile(file("app.log.1")), "previous run\n");
    EXPECT_EQ(vrltest::readFile(file("app.log.2")), "older run\n");
    struct stat st {};
    EXPECT_NE(::stat(file("app.log.3").c_str(), &st), 0);
    const std::string current = vrltest::readFile(file("app.log"));
    ASSERT_FALSE(current.empty());
    EXPECT_NE(current.find("thread "), std::string::npos);
    const std::string head = current.substr(0, 4096);

    // Space returns; after the retry interval records are written again.
    ASSERT_EQ(::unlink(file("filler").c_str()), 0);
    vrl::KitClock::advanceMs(2000);
    for (int i = 0; i < 3; ++i) {
        LogStream(*logger_, 0, PRIORITY_INFO, 0, "f", 1, 1, "g", 1, 255).append("space returned");
        drain();
        vrl::KitClock::advanceMs(1100);
    }
    const std::string after = vrltest::readFile(file("app.log"));
    EXPECT_EQ(after.compare(0, head.size(), head), 0);
    EXPECT_NE(after.find("space returned"), std::string::npos);
    EXPECT_EQ(vrltest::readFile(file("app.log.1")), "previous run\n");
}

}  // namespace
