/*
 * Checks how VRLRelayArchive stores relay lists on disk and what it reads back from damaged files
 * or after a writer was killed. Damaged files are built by fileOf, which writes a count and
 * length-prefixed records and scrambles them, and are then cut or given a false count. The fixture
 * points an archive at a temporary directory of its own. Reading appends to the caller's list, so
 * a list used twice holds both results.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "VRLSdwan/Core/VRLRelayArchive.h"
#include "VRLSdwan/Utils/VRLObfuscate.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"

namespace {

// Copies the four bytes in the machine's own order, which is also how the expected files are laid
// out.
void appendInt32(std::string& out, int32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
}

// A stored file with the given count and record texts, scrambled as the kit
// stores it.
std::string fileOf(int32_t count, const std::vector<std::string>& records) {
    // The count is written as given and not compared with the records, so a case can claim 1000
    // records and supply one.
    std::string payload;
    appendInt32(payload, count);
    for (const auto& r : records) {
        appendInt32(payload, static_cast<int32_t>(r.size()));
        payload += r;
    }
    const shared_buffer s = VRLObfuscate::ObfuscateData(shared_const_buffer(payload));
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

struct ArchiveFixture : ::testing::Test {
    ArchiveFixture() { archive.setAppDataPathPre(dir.path()); }
    std::string sessionFile() const { return dir.file(VRLRelayArchive::kSessionFileName); }
    std::string udpFile() const { return dir.file(VRLRelayArchive::kUdpFileName); }
    // Declared before the archive, so it is destroyed after it and the directory outlasts its
    // user.
    vrltest::TestDataDir dir;
    VRLRelayArchive archive;
};

}  // namespace

TEST_F(ArchiveFixture, ListsRoundTripAndANewArchiveObjectReadsThem) {
    const VRLRelayList session = {{"127.0.0.1:7001", "04ab"}, {"relay.local:7002", ""}};
    const VRLRelayList udp = {{"127.0.0.1:9001", "02cd"}};
    archive.archiveSessionRelays(session);
    archive.archiveUdpRelays(udp);
    // Header 2 + count 4 + length 4 + "127.0.0.1:9001,02cd".
    EXPECT_EQ(vrltest::readFile(udpFile()).size(), 2u + 4u + 4u + 14u + 4u + 1u);

    // A second object has nothing in memory, so what it returns must come from the files.
    VRLRelayArchive other;
    other.setAppDataPathPre(dir.path());
    VRLRelayList s, u;
    other.unArchiveSessionRelays(s);
    other.unArchiveUdpRelays(u);
    EXPECT_EQ(s, session);
    EXPECT_EQ(u, udp);
    other.unArchiveUdpRelays(u);  // appends
    EXPECT_EQ(u.size(), 2u);

    // An empty list leaves the stored one; a missing file adds nothing.
    archive.archiveUdpRelays({});
    VRLRelayList again;
    archive.unArchiveUdpRelays(again);
    EXPECT_EQ(again, udp);
    VRLRelayArchive empty;
    vrltest::TestDataDir elsewhere;
    empty.setAppDataPathPre(elsewhere.path());
    VRLRelayList none;
    empty.unArchiveSessionRelays(none);
    EXPECT_TRUE(none.empty());
}

TEST_F(ArchiveFixture, DamagedFilesKeepWhatWasReadBeforeTheDamage) {
    // The last byte opens a three-byte UTF-8 sequence that never continues, so this record is not
    // valid UTF-8.
    const std::string bad = "10.0.0.9:1,k\xe4";
    struct Case {
        const char* name;
        bool session;
        std::string file;
        VRLRelayList expected;
        const char* logged;  // nullptr: nothing wrong logged
    };
    // For session relays a bad record at index 0 to 2 empties the list, while one at index 3 keeps
    // the three before it; for UDP relays the border lies at five. The truncated case keeps header
    // 2, count 4, length 4, "a:1,x" 5, length 4 and 2 bytes of the second text, so "b:" comes back
    // with an empty key.
    const Case cases[] = {
        {"record without comma", true, fileOf(1, {"host:1"}), {{"host:1", ""}}, nullptr},
        {"empty payload", true, fileOf(0, {}).substr(0, 2), {}, nullptr},
        {"count beyond the file", true, fileOf(1000, {"a:1,k"}), {}, "impossible key len in account unarchive:1000"},
        {"negative count", false, fileOf(-3, {"a:1,k"}), {}, "wrong key len:-3"},
        {"session bad third record empties", true, fileOf(3, {"a:1,k", "b:2,k", bad}), {}, "session relay 2 is wrong"},
        {"session bad fourth record keeps three", true, fileOf(4, {"a:1,", "b:2,", "c:3,", bad}),
         {{"a:1", ""}, {"b:2", ""}, {"c:3", ""}}, "session relay 3 is wrong"},
        {"udp bad sixth record keeps five", false, fileOf(6, {"a:1,", "b:2,", "c:3,", "d:4,", "e:5,", bad}),
         {{"a:1", ""}, {"b:2", ""}, {"c:3", ""}, {"d:4", ""}, {"e:5", ""}}, "udp relay 5 is wrong"},
        {"udp bad fifth record empties", false, fileOf(5, {"a:1,", "b:2,", "c:3,", "d:4,", bad}), {},
         "udp relay 4 is wrong"},
        {"count above the records", false, fileOf(3, {"a:1,x"}), {{"a:1", "x"}}, nullptr},
        {"truncated record", false, fileOf(2, {"a:1,x", "b:2,y"}).substr(0, 2 + 4 + 4 + 5 + 4 + 2),
         {{"a:1", "x"}, {"b:", ""}}, nullptr},
        {"zero length file", true, std::string(), {}, "file len is zero!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so a message from an earlier case cannot satisfy this one.
        vrltest::LogCapture log;
        ASSERT_TRUE(vrltest::writeFile(c.session ? sessionFile() : udpFile(), c.file));
        // Starting with a pair in the list shows whether reading appended to it or emptied it.
        VRLRelayList list = {{"before", "call"}};
        if (c.session) {
            archive.unArchiveSessionRelays(list);
        } else {
            archive.unArchiveUdpRelays(list);
        }
        VRLRelayList expected = c.expected;
        // A bad record among the first ones empties the list, the caller's
        // earlier pairs included; otherwise the pairs are appended.
        const bool emptied = std::string(c.name).find("empties") != std::string::npos;
        // Emptying is recognised by the word "empties" in the case name, so renaming such a case
        // changes what it expects.
        if (!emptied) expected.insert(expected.begin(), VRLRelayPair{"before", "call"});
        EXPECT_EQ(list, expected);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        } else {
            // A new log line of priority 4 or higher on these paths would fail the cases that
            // expect no complaint.
            for (const auto& r : log.records()) EXPECT_LT(r.priority, 4) << r.text;
        }
    }
}

TEST_F(ArchiveFixture, PairsWithNothingInThemAreNotStored) {
    // Blank pairs stand on both sides of the good one, so skipping must work at the start and at
    // the end.
    archive.archiveSessionRelays({{"", ""}, {"a:1", "k"}, {"", ""}});
    VRLRelayList list;
    archive.unArchiveSessionRelays(list);
    EXPECT_EQ(list, (VRLRelayList{{"a:1", "k"}}));
}

// A writer killed at any moment leaves the old or the new list, never a
// mixture or nothing.
TEST_F(ArchiveFixture, WriterKilledMidWriteLeavesACompleteList) {
    VRLRelayList a, b;
    for (int i = 0; i < 400; ++i) {
        // The texts have equal lengths in both lists, 15 + 1 + 130 characters, so the files are
        // equally large, about 60000 bytes. A mixture would not show in the size, only in the
        // contents.
        a.emplace_back("127.0.0.1:" + std::to_string(10000 + i), std::string(130, 'a'));
        b.emplace_back("127.0.0.2:" + std::to_string(20000 + i), std::string(130, 'b'));
    }
    archive.archiveUdpRelays(a);
    for (int round = 0; round < 5; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            // The child never leaves this loop, so it cannot return into the test runner; only the
            // kill ends it.
            for (int n = 0;; ++n) {
                archive.archiveUdpRelays(n % 2 ? a : b);
                // Signals once, after 21 complete writes, and goes on writing, so the kill lands
                // at an arbitrary point of a later write.
                if (n == 20) (void)!write(ready[1], "x", 1);
            }
        }
        // With the parent's write end closed, a child that dies early makes the read return 0 and
        // the assertion fail, instead of blocking forever.
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        kill(child, SIGKILL);
        int status = 0;
        // The kill takes effect asynchronously. Waiting for the child's end makes sure that
        // nothing is still writing when the file is read.
        waitpid(child, &status, 0);
        // A new list each round, because reading would append to the last one.
        VRLRelayList got;
        archive.unArchiveUdpRelays(got);
        EXPECT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " pairs";
    }
    // The next writer clears what the killed one left behind.
    archive.archiveUdpRelays(a);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    // Only the list and its lock file may remain; a temporary file left by a killed child would
    // appear here as an extra name.
    EXPECT_EQ(names, (std::vector<std::string>{"UdpRelayArchive.txt", "UdpRelayArchive.txt.lock"}));
}
