/*
 * Exercises the account archive against real files in a temporary directory: records are written,
 * read back, cut, damaged, replaced by links and FIFOs, and raced from several threads. Each test
 * gets its own directory and an archive pointed at it, but the set of user ids already loaded
 * belongs to the whole process. An id that has been read is refused until removeAccount forgets
 * it, which also deletes the file. Loops that read therefore remove after each round, and the
 * tests use ids that do not overlap.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "VRLSdwan/Login/VRLAccountArchive.h"
#include "VRLSdwan/Login/VRLAccountRecord.h"
#include "VRLSdwan/Utils/VRLObfuscate.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"

namespace {

// Derives the whole account from the uid, so a reader can rebuild the expected value from the id
// it got; the concurrency test relies on that. Encoded it takes 30 + 32 + 19 + 2 = 83 bytes, and
// 85 on disk.
VRLAccount storedAccount(int64_t uid) {
    VRLAccount a(uid);
    a.rid = 31337;
    a.ikey.assign(32, 0x5a);
    a.atoken = "stored-token-abcdef";
    a.countryCode = "86";
    a.extraFlag = 3;
    a.activated = 1;
    return a;
}

class LoginArchive : public ::testing::Test {
protected:
    // The prefix is put in front of the file name as it stands, so the path given here has to end
    // in a separator.
    void SetUp() override { archive.setPrefix(dir.path()); }
    std::string file() const { return dir.file(VRLAccountArchive::kFileName); }
    // Unscrambles the file without going through unArchive, which would mark the id as loaded and
    // change what the test can do next.
    std::string record() const {
        const shared_buffer r = VRLObfuscate::DataFromObfuscated(shared_const_buffer(vrltest::readFile(file())));
        return std::string(reinterpret_cast<const char*>(r.data()), r.size());
    }

    vrltest::TestDataDir dir;
    VRLAccountArchive archive;
};

TEST_F(LoginArchive, WritesScrambledRecordAtomicallyOwnerOnly) {
    const VRLAccount a = storedAccount(1001);
    ::umask(022);
    archive.archive(a);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // Under umask 022 a file created with mode 0666 would end up 0644, so 0600 shows that the
    // archive asks for the tighter mode itself.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The 32 is the record's 30 fixed bytes plus the two that scrambling adds.
    EXPECT_EQ(static_cast<size_t>(st.st_size), 32 + a.ikey.size() + a.atoken.size() + a.countryCode.size());
    EXPECT_NE(::access((file() + ".tmp").c_str(), F_OK), 0);
    EXPECT_EQ(record(), VRLAccountRecord::encode(a));
    // Scrambled on disk: the token is not there in the clear.
    EXPECT_EQ(vrltest::readFile(file()).find(a.atoken), std::string::npos);
}

TEST_F(LoginArchive, ReadsBackOncePerProcessUntilRemoved) {
    const VRLAccount a = storedAccount(1002);
    archive.archive(a);

    VRLAccount first;
    // This field is not in the record; setting it beforehand shows that a read leaves it as it
    // was.
    first.specialAccountId = 5;
    ASSERT_TRUE(archive.unArchive(first));
    VRLAccount expected = a;
    expected.specialAccountId = 5;
    EXPECT_EQ(first, expected);

    // Another archive object over the same directory (a second manager).
    VRLAccountArchive other;
    other.setPrefix(dir.path());
    VRLAccount second;
    vrltest::LogCapture logs;
    // The file is still good. The refusal comes from its id, which the first object loaded, so the
    // memory of loaded ids is shared between objects.
    EXPECT_FALSE(other.unArchive(second));
    EXPECT_EQ(second.uid, 0);
    EXPECT_TRUE(logs.contains("[unArchive] token already unArchived!"));

    int64_t uid = 1002;
    // Forgetting a loaded id does three things: it clears the caller's variable, deletes the file
    // and lets the id be read again, through the other object too.
    archive.removeAccount(uid);
    EXPECT_EQ(uid, 0);
    EXPECT_NE(::access(file().c_str(), F_OK), 0);
    EXPECT_TRUE(logs.contains("[removeAccount] remove VRLAccountArchive.txt!"));

    archive.archive(a);
    VRLAccount again;
    EXPECT_TRUE(other.unArchive(again));
    EXPECT_EQ(again.uid, 1002);
}

TEST_F(LoginArchive, RemovingAnUnknownIdDeletesFileAndKeepsVariable) {
    // Writing an account does not count as loading it. The file is deleted whatever id is asked
    // for, while the variable is cleared just for a loaded one.
    archive.archive(storedAccount(1003));
    int64_t uid = 4444;
    archive.removeAccount(uid);
    EXPECT_EQ(uid, 4444);
    EXPECT_NE(::access(file().c_str(), F_OK), 0);
    archive.removeAccount(uid);  // missing file: no error
}

TEST_F(LoginArchive, MissingAndEmptyFilesLeaveAccountAlone) {
    VRLAccount a(77);
    EXPECT_FALSE(archive.unArchive(a));
    EXPECT_EQ(a.uid, 77);
    vrltest::LogCapture logs;
    ASSERT_TRUE(vrltest::writeFile(file(), ""));
    EXPECT_FALSE(archive.unArchive(a));
    EXPECT_EQ(a.uid, 77);
    EXPECT_TRUE(logs.contains("[unArchive] file len is zero!"));
}

// Every cut of a good file is refused whole: nothing of it reaches the account.
TEST_F(LoginArchive, TruncatedFilesAreRefusedWhole) {
    archive.archive(storedAccount(1004));
    const std::string good = vrltest::readFile(file());
    // Tries each length from 1 to 84 of the 85-byte file.
    for (size_t len = 1; len < good.size(); ++len) {
        ASSERT_TRUE(vrltest::writeFile(file(), good.substr(0, len)));
        VRLAccount a;
        // The good record holds 1 here, so a 9 that survives shows that the refused record was not
        // copied in part.
        a.activated = 9;
        EXPECT_FALSE(archive.unArchive(a)) << len;
        EXPECT_EQ(a.atoken, "") << len;
        EXPECT_TRUE(a.ikey.empty()) << len;
        EXPECT_EQ(a.activated, 9) << len;
        EXPECT_EQ(a.rid, 0) << len;
        // The id counts as loaded once read; let the next round load it again.
        int64_t uid = 1004;
        archive.removeAccount(uid);
    }
}

TEST_F(LoginArchive, DamagedLengthIsRefusedWithItsMessage) {
    VRLAccount a = storedAccount(1005);
    std::string rec = VRLAccountRecord::encode(a);
    // The user id and rid take eight bytes each, which puts the little-endian key length at offset
    // 16. Four 0xff bytes read as -1.
    rec[16] = '\xff';
    rec[17] = '\xff';
    rec[18] = '\xff';
    rec[19] = '\xff';  // key length -1
    // Scrambled again after the edit, so the reader gets a proper file whose one fault is the
    // length.
    const shared_buffer scrambled = VRLObfuscate::ObfuscateData(shared_const_buffer(rec));
    ASSERT_TRUE(vrltest::writeFile(file(), std::string(reinterpret_cast<const char*>(scrambled.data()),
                                                       scrambled.size())));
    vrltest::LogCapture logs;
    VRLAccount out;
    EXPECT_FALSE(archive.unArchive(out));
    EXPECT_TRUE(logs.contains("[unArchive] wrong key len:-1"));
    EXPECT_EQ(out.uid, 0);
    // The id was read, so it counts as loaded.
    const auto loaded = VRLAccountArchive::loadedUidsForTesting();
    EXPECT_NE(std::find(loaded.begin(), loaded.end(), 1005), loaded.end());
}

TEST_F(LoginArchive, LinksAtTheTemporaryOrArchivePathNeverRedirectAWrite) {
    const std::string target = dir.file("elsewhere");
    ASSERT_TRUE(vrltest::writeFile(target, "precious"));
    // Whatever waits at the old fixed temporary name is never opened.
    ASSERT_EQ(::symlink(target.c_str(), (file() + ".tmp").c_str()), 0);
    archive.archive(storedAccount(1006));
    EXPECT_EQ(vrltest::readFile(target), "precious");
    EXPECT_EQ(record(), VRLAccountRecord::encode(storedAccount(1006)));
    ::unlink((file() + ".tmp").c_str());
    // A hard link has no link to follow: opening this name for writing would reach the target's
    // own data. Refusing symbolic links alone would not protect it.
    ASSERT_EQ(::link(target.c_str(), (file() + ".tmp").c_str()), 0);
    archive.archive(storedAccount(1016));
    EXPECT_EQ(vrltest::readFile(target), "precious");
    EXPECT_EQ(record(), VRLAccountRecord::encode(storedAccount(1016)));
    ::unlink((file() + ".tmp").c_str());
    ::unlink(file().c_str());

    // A symbolic link in place of the archive: neither read nor written
    // through nor replaced; both fail at once with a log.
    ASSERT_EQ(::symlink(target.c_str(), file().c_str()), 0);
    vrltest::LogCapture logs;
    VRLAccount a;
    EXPECT_FALSE(archive.unArchive(a));
    EXPECT_TRUE(logs.contains("[unArchive] cannot open the archive"));
    archive.archive(storedAccount(1006));
    EXPECT_TRUE(logs.contains("[archive] account not stored"));
    EXPECT_EQ(vrltest::readFile(target), "precious");
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report the regular file behind it.
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Runs `fn` on a thread; if it has not returned within the bound, writers
// are opened on `fifos` so a blocked open ends and the test can report it.
bool endsPromptly(const std::function<void()>& fn, const std::vector<std::string>& fifos) {
    // The thread uses fn and this promise by reference, which holds because the function joins it
    // before returning.
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread t([&] {
        fn();
        done.set_value();
    });
    // The verdict is taken before any help is given, so a call that the loop below sets free still
    // counts as blocked.
    const bool prompt = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        for (const auto& f : fifos) {
            // On Linux this opens a FIFO without waiting for a peer and acts as both reader and
            // writer, which frees an open blocked on either side. It repeats because fn may block
            // again on a later open.
            int fd = ::open(f.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    }
    t.join();
    return prompt;
}

TEST_F(LoginArchive, AFifoAtAnyOfItsPathsFailsAtOnceWithALog) {
    const std::string lock = file() + ".lock";
    struct Case {
        const char* name;
        std::string fifo;
        bool stored;  // the archive still works
    } cases[] = {
        {"archive path", file(), false},
        {"old temporary path", file() + ".tmp", true},
        {"lock path", lock, false},
    };
    for (const auto& c : cases) {
        ::unlink(file().c_str());
        ::unlink(lock.c_str());
        // The archive and lock files of the case before are unlinked first, since mkfifo fails on
        // a path that exists.
        ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0) << c.name;
        vrltest::LogCapture logs;
        EXPECT_TRUE(endsPromptly([&] { archive.archive(storedAccount(1020)); }, {c.fifo})) << c.name;
        VRLAccount a;
        bool read = false;
        EXPECT_TRUE(endsPromptly([&] { read = archive.unArchive(a); }, {c.fifo})) << c.name;
        // With a FIFO as the lock nothing gets stored, so the read that follows has no archive to
        // find.
        EXPECT_EQ(read, c.stored) << c.name;
        if (read) {
            int64_t uid = a.uid;
            archive.removeAccount(uid);
        } else {
            EXPECT_TRUE(logs.contains("account not stored")) << c.name;
        }
        ::unlink(c.fifo.c_str());
    }
}

TEST_F(LoginArchive, PrefixWithoutSeparatorPutsFileBesideDirectory) {
    VRLAccountArchive beside;
    // No separator follows "data", so the two names run together into one file in the test
    // directory and no directory called data is needed.
    beside.setPrefix(dir.file("data"));
    beside.archive(storedAccount(1007));
    EXPECT_EQ(::access(dir.file("dataVRLAccountArchive.txt").c_str(), F_OK), 0);
}

// Seeded mutations of good files, read under the sanitizers: any fault in
// the reader's bounds shows up here (the libFuzzer harness runs the same
// entry for longer).
TEST_F(LoginArchive, RandomlyDamagedFilesNeverCrash) {
    // A fixed seed gives the same damage on each run, so a failing round can be repeated.
    std::mt19937 rng(20261213);
    VRLAccount a = storedAccount(1008);
    const std::string rec = VRLAccountRecord::encode(a);
    constexpr int kRounds = 3000;
    int accepted = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::string bytes;
        switch (round % 3) {
            case 0: {  // flip bytes of a scrambled good record
                bytes = rec;
                const int flips = 1 + static_cast<int>(rng() % 4);
                for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<char>(rng());
                const shared_buffer s = VRLObfuscate::ObfuscateData(shared_const_buffer(bytes));
                bytes.assign(reinterpret_cast<const char*>(s.data()), s.size());
                break;
            }
            case 1: {  // random lengths in plausible places
                bytes = rec;
                const size_t at = 16 + (rng() % 3) * 4;
                for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>(rng());
                // The plain record is 83 bytes long, so the new size runs from 0 to 90: cut,
                // unchanged or padded.
                bytes.resize(rng() % (bytes.size() + 8), '\x01');
                const shared_buffer s = VRLObfuscate::ObfuscateData(shared_const_buffer(bytes));
                bytes.assign(reinterpret_cast<const char*>(s.data()), s.size());
                break;
            }
            default:  // plain noise
                bytes.resize(rng() % 200);
                for (auto& c : bytes) c = static_cast<char>(rng());
        }
        ASSERT_TRUE(vrltest::writeFile(file(), bytes));
        VRLAccount out;
        if (archive.unArchive(out)) ++accepted;
        int64_t uid = out.uid;
        archive.removeAccount(uid);
        // A damaged record may have its id read and still be refused, which leaves out.uid at 0.
        // Forgetting all loaded ids keeps a later round from being turned away for its id before
        // its lengths are checked.
        for (int64_t id : VRLAccountArchive::loadedUidsForTesting()) {
            int64_t forget = id;
            archive.removeAccount(forget);
        }
    }
    // Shows that the damage is mild enough for some records to pass, such as a changed key byte;
    // otherwise the loop would test little beyond early refusals.
    EXPECT_GT(accepted, 0);
}

TEST_F(LoginArchive, ConcurrentWritersAndReadersSeeWholeFiles) {
    std::vector<std::thread> threads;
    std::atomic<int> whole{0};
    std::atomic<int> torn{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own archive object, so whatever keeps writers and readers apart
            // has to work between objects. Threads 0 and 2 write ids 2000 and 2002; threads 1 and
            // 3 read.
            VRLAccountArchive mine;
            mine.setPrefix(dir.path());
            for (int i = 0; i < 50; ++i) {
                if (t % 2 == 0) {
                    mine.archive(storedAccount(2000 + t));
                    continue;
                }
                VRLAccount a;
                // A false result is normal here: the file may just have been removed, or the other
                // reader has loaded the same id and not forgotten it yet.
                if (!mine.unArchive(a)) continue;
                (a == storedAccount(a.uid) ? whole : torn)++;
                int64_t uid = a.uid;
                mine.removeAccount(uid);
            }
        });
    }
    for (auto& t : threads) t.join();
    // The count of whole reads is not checked, because the timing may leave the readers with none.
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
