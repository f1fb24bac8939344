// The shared HTTP client asked for from an application's static initialiser:
// this file's global object (built after the folder's namespace setup) comes
// before the kit archive's own globals (objects of the executable come first
// on the link line), so the client's slot must be made on first use.
#include <gtest/gtest.h>

#include <memory>

#include "VRLSdwan/Http/corbalith/VRLHttpClient.h"

namespace {

struct EarlyClientUser {
    EarlyClientUser() {
        try {
            client = VRLHttpClient::getIns_();
            again = VRLHttpClient::getIns_();
        } catch (...) {
            threw = true;
        }
    }
    std::shared_ptr<VRLHttpClient> client;
    std::shared_ptr<VRLHttpClient> again;
    bool threw = false;
};

const EarlyClientUser gEarlyClient;

TEST(HttpClientStaticInit, SharedClientWorksFromAStaticInitialiser) {
    EXPECT_FALSE(gEarlyClient.threw);
    ASSERT_TRUE(gEarlyClient.client);
    // The early calls shared one client rather than each building its own.
    EXPECT_EQ(gEarlyClient.client, gEarlyClient.again);
    EXPECT_TRUE(VRLHttpClient::getIns_());
}

}  // namespace
