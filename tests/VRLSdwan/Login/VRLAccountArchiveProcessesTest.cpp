// Two processes writing one archive while both are killed at random times:
// the archive is always either absent (before the first write) or a whole
// record of one of them, never empty or cut.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "VRLSdwan/Login/VRLAccountArchive.h"
#include "VRLSdwan/Login/VRLAccountRecord.h"
#include "VRLSdwan/Utils/VRLObfuscate.h"
#include "support/TestDataDir.h"
#include "support/TestProcess.h"

namespace {

constexpr int kRounds = 100;
constexpr int kMaxRunMs = 15;
constexpr auto kFirstWriteWait = std::chrono::seconds(30);

// Decodes the archive file; the uid stored, or 0 when it is not a whole record.
int64_t storedUid(const std::string& path) {
    const std::string bytes = vrltest::readFile(path);
    if (bytes.size() < 2) return 0;
    const shared_buffer r = VRLObfuscate::DataFromObfuscated(shared_const_buffer(bytes));
    VRLAccount parsed;
    int64_t badLen = 0;
    const auto res = VRLAccountRecord::decode(r.data(), r.size(), static_cast<int64_t>(bytes.size()), parsed, badLen);
    return res == VRLAccountRecord::Result::Ok ? parsed.uid : 0;
}

TEST(LoginArchiveProcesses, WritersKilledAtRandomNeverLeaveAnEmptyOrCutArchive) {
    vrltest::TestDataDir dir;
    const std::string file = dir.file(VRLAccountArchive::kFileName);
    std::mt19937 rng(424242);
    bool everStored = false;
    for (int round = 0; round < kRounds; ++round) {
        vrltest::ChildProcess a({VRL_ARCHIVE_WRITER, dir.path(), "2001"});
        vrltest::ChildProcess b({VRL_ARCHIVE_WRITER, dir.path(), "2002"});
        if (round == 0) a.waitForLine("WROTE", kFirstWriteWait);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % kMaxRunMs));
        ::kill(a.pid(), SIGKILL);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        ::kill(b.pid(), SIGKILL);
        a.stop();
        b.stop();
        struct stat st {};
        const bool present = ::stat(file.c_str(), &st) == 0;
        if (everStored) {
            ASSERT_TRUE(present) << "round " << round;
        }
        if (!present) continue;
        everStored = true;
        ASSERT_GT(st.st_size, 0) << "round " << round;
        const int64_t uid = storedUid(file);
        ASSERT_TRUE(uid == 2001 || uid == 2002) << "round " << round;
    }
    EXPECT_TRUE(everStored);
}

}  // namespace
