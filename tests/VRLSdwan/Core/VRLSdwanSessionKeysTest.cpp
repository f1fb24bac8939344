// Relay keys of a new call: completed from the stored UDP list, the rest
// fetched from the service, whose answer updates the stored list, its file
// and the running session.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/VRLSdwan/Core/FacadeTestSupport.h"
#include "VRLSdwan/Core/VRLRelayArchive.h"
#include "VRLSdwan/Relay/UdpRelayInfo.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestService.h"

using facadetest::ScriptedFactory;

TEST(VRLSdwanSessionKeys, StoredKeysFillInAndMissingOnesAreFetchedAndStored) {
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    ASSERT_TRUE(service.ok()) << service.error();
    ASSERT_TRUE(service.restConfig({{"apps", {{"keys-app", "keys-secret"}}}}));
    vrltest::trustTestCa(vrltest::TestCertificates::shared());
    // Nobody listens on these ports; only the keys matter here.
    const std::string given = "127.0.0.1:9", stored = "127.0.0.1:11", fetched = "127.0.0.1:13";
    const std::string fetchedKey = "02" + std::string(64, 'c');
    ASSERT_TRUE(service.restDefault("/relaymgr/relay/info/getudprelaypub",
                                    {{"response", {{"r1", {{"address", fetched}, {"pubkey", fetchedKey}}}}}}));

    vrltest::TestDataDir dir;
    {
        VRLRelayArchive archive;
        archive.setAppDataPathPre(dir.path());
        archive.archiveUdpRelays({{stored, "02" + std::string(64, 'b')}, {fetched, ""}});
    }
    VRLOption option("keys-app", "keys-secret");
    option.env = "127.0.0.1:" + std::to_string(service.restPort());
    auto sdwan = VRLSdwan::createWithEnv(option, std::make_shared<ScriptedFactory>(31, false), dir.path());
    VRLSdwan::setAllowLocalRelays(true);
    auto session = sdwan->newTransportSession(
        99, {{given, "02" + std::string(64, 'a')}, {stored, ""}, {fetched, ""}, {"239.1.1.1:5", ""}},
        VRLTransportSessionTypeDefault, true);
    VRLSdwan::setAllowLocalRelays(false);
    ASSERT_TRUE(session);
    const auto list = session->getRelayInfo()->srv_udp_relay_list;
    ASSERT_EQ(list.size(), 3u);  // the multicast address is refused
    EXPECT_EQ(list[1].second, "02" + std::string(64, 'b'));
    EXPECT_EQ(list[2].second, "");

    // The missing key is asked for once; the answer reaches the stored list
    // and its file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    VRLSdwan::RelayList onDisk;
    while (std::chrono::steady_clock::now() < deadline) {
        onDisk.clear();
        VRLRelayArchive archive;
        archive.setAppDataPathPre(dir.path());
        archive.unArchiveUdpRelays(onDisk);
        if (onDisk.size() == 2 && onDisk[1].second == fetchedKey) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(onDisk, (VRLSdwan::RelayList{{stored, "02" + std::string(64, 'b')}, {fetched, fetchedKey}}));
    EXPECT_EQ(sdwan->udpRelayListForTesting(), onDisk);
    // The key of the relay without one is asked for once at creation (the
    // relay socket may ask again for others whose key it cannot use).
    // The service logs a request after answering it: wait for the entry.
    size_t keyRequests = 0;
    const auto logDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        keyRequests = 0;
        for (const auto& r : service.restRequests()) {
            if (r.value("path", "").find("getudprelaypub") == std::string::npos) continue;
            EXPECT_TRUE(r["errors"].empty()) << r.dump().substr(0, 600);
            keyRequests += r.value("query", "").find("address=" + fetched) != std::string::npos;
        }
    } while (keyRequests == 0 && std::chrono::steady_clock::now() < logDeadline);
    // Creation asks once; the relay socket may ask again through the refresh
    // callback while it fails to authenticate with that relay.
    EXPECT_GE(keyRequests, 1u);
    session->close();
    sdwan->close();
    vrltest::clearTestCa();
}

// With every relay required to have a key, a relay keyed only in the stored
// list stays (its key is filled in first); one without any key is refused,
// also while its key is being fetched. Switched off, the same list is kept whole.
TEST(VRLSdwanSessionKeys, RequiredKeysRefuseRelaysStillKeylessAfterTheStoredList) {
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    ASSERT_TRUE(service.ok()) << service.error();
    ASSERT_TRUE(service.restConfig({{"apps", {{"keys-app", "keys-secret"}}}}));
    vrltest::trustTestCa(vrltest::TestCertificates::shared());
    const std::string given = "127.0.0.1:9", stored = "127.0.0.1:11", keyless = "127.0.0.1:13";
    const std::string givenKey = "02" + std::string(64, 'a'), storedKey = "02" + std::string(64, 'b');
    vrltest::TestDataDir dir;
    {
        VRLRelayArchive archive;
        archive.setAppDataPathPre(dir.path());
        archive.archiveUdpRelays({{stored, storedKey}});
    }
    VRLOption option("keys-app", "keys-secret");
    option.env = "127.0.0.1:" + std::to_string(service.restPort());
    auto sdwan = VRLSdwan::createWithEnv(option, std::make_shared<ScriptedFactory>(32, false), dir.path());
    struct SwitchRestore {
        ~SwitchRestore() {
            VRLSdwan::setRequireRelayKeys(false);
            VRLSdwan::setAllowLocalRelays(false);
        }
    } restore;
    VRLSdwan::setAllowLocalRelays(true);
    ASSERT_FALSE(VRLSdwan::requireRelayKeys());
    const VRLSdwan::RelayList offered{{given, givenKey}, {stored, ""}, {keyless, ""}};
    struct Case {
        bool requireKeys;
        VRLSdwan::RelayList expected;
    };
    const Case cases[] = {
        {true, {{given, givenKey}, {stored, storedKey}}},
        {false, {{given, givenKey}, {stored, storedKey}, {keyless, ""}}},
    };
    long long sessionId = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requireKeys);
        VRLSdwan::setRequireRelayKeys(c.requireKeys);
        auto session = sdwan->newTransportSession(sessionId++, offered, VRLTransportSessionTypeDefault, true);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->getRelayInfo()->srv_udp_relay_list, c.expected);
        session->close();
    }
    sdwan->close();
    vrltest::clearTestCa();
}
