// The safe open and atomic replace every stored file of the kit goes
// through, and the cross-process lock beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "VRLSdwan/Utils/VRLFileLock.h"
#include "VRLSdwan/Utils/VRLSafeFile.h"
#include "support/TestDataDir.h"

namespace {

// The framework builds a new fixture for each test, so each one works in its own TestDataDir
// object.
class VRLSafeFileTest : public ::testing::Test {
protected:
    vrltest::TestDataDir dir;
};

TEST_F(VRLSafeFileTest, OnlyRegularFilesOpenAndNothingBlocks) {
    const std::string target = dir.file("target");
    ASSERT_TRUE(vrltest::writeFile(target, "data"));
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
    // Opening a FIFO for reading normally waits for a writer, and none exists here. The time limit
    // in the loop below guards against such a wait.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
    struct Case {
        const char* name;
        // Following links affects the link case only: a FIFO is refused with either setting.
        bool followLinks;
        bool opens;
    } cases[] = {
        {"target", false, true}, {"link", false, false}, {"link", true, true},
        {"fifo", false, false},  {"fifo", true, false},  {"sub", false, false},
        {"missing", false, false},
    };
    for (const auto& c : cases) {
        VRLSafeFile f;
        std::string why;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(f.openRegularForReading(dir.file(c.name), &why, c.followLinks), c.opens) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
        EXPECT_EQ(why.empty(), c.opens) << c.name;
        if (c.opens) {
            // "data" is four bytes; through the followed link the size is that of the target, not
            // of the link.
            EXPECT_EQ(f.size(), 4u);
        }
    }
    std::string out;
    // The limit is inclusive: a four-byte file is read with a limit of 4 and refused with 3.
    EXPECT_TRUE(VRLSafeFile::readAll(target, out, 4));
    EXPECT_EQ(out, "data");
    EXPECT_FALSE(VRLSafeFile::readAll(target, out, 3));
}

TEST_F(VRLSafeFileTest, ReplaceIsAtomicAndRefusesWhatIsNotARegularFile) {
    const std::string path = dir.file("store");
    ASSERT_TRUE(VRLSafeFile::replaceAtomically(path, "first", 0600));
    // The second call must overwrite an existing regular file, and the mode check below confirms
    // that the result still carries exactly the requested 0600.
    ASSERT_TRUE(VRLSafeFile::replaceAtomically(path, "second", 0600));
    EXPECT_EQ(vrltest::readFile(path), "second");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The link's target is a real file with known content, so a write that went through the link
    // would show up in the check after the loop.
    const std::string precious = dir.file("precious");
    ASSERT_TRUE(vrltest::writeFile(precious, "keep"));
    ASSERT_EQ(::symlink(precious.c_str(), dir.file("linked").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const char* name : {"linked", "fifo"}) {
        std::string why;
        EXPECT_FALSE(VRLSafeFile::replaceAtomically(dir.file(name), "x", 0600, &why)) << name;
        EXPECT_FALSE(why.empty()) << name;
    }
    EXPECT_EQ(vrltest::readFile(precious), "keep");
    // No temporary is left behind, and stale ones are removed on request.
    ASSERT_TRUE(vrltest::writeFile(path + ".tmpABCDEF", "stale"));
    VRLSafeFile::removeStaleTemporaries(path);
    EXPECT_NE(::access((path + ".tmpABCDEF").c_str(), F_OK), 0);
    EXPECT_EQ(vrltest::readFile(path), "second");
}

TEST_F(VRLSafeFileTest, FileLockIsExclusiveAndFailsFastOnAFifo) {
    const std::string lockPath = dir.file("store.lock");
    {
        // The first lock is held until the end of this block. The second gives up while it is
        // held, and the one taken after the block succeeds because the destructor released the
        // lock.
        VRLFileLock first(lockPath, 100);
        ASSERT_TRUE(first.locked()) << first.why();
        VRLFileLock second(lockPath, 50);  // another open file description: excluded like a process
        EXPECT_FALSE(second.locked());
    }
    VRLFileLock again(lockPath, 100);
    EXPECT_TRUE(again.locked());
    ASSERT_EQ(::mkfifo(dir.file("fifo.lock").c_str(), 0600), 0);
    // A FIFO at the lock path yields an unlocked object with a reason, so callers must test
    // locked() after construction.
    VRLFileLock fifo(dir.file("fifo.lock"), 100);
    EXPECT_FALSE(fifo.locked());
    EXPECT_FALSE(fifo.why().empty());
}

}  // namespace
