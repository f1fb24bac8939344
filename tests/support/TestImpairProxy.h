#pragma once
// A user-space UDP impairment proxy in front of a loopback target, played by
// the test service's "impair" role: seeded loss, delay, jitter, duplication
// and reordering in both directions. Removed with the object.

#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/TestService.h"

namespace vrltest {

struct Impairment {
    double loss = 0;        // probability a datagram is dropped
    double delayMs = 0;     // fixed delay
    double jitterMs = 0;    // plus uniform -jitter..+jitter
    double dup = 0;         // probability a datagram is sent twice
    double reorder = 0;     // probability a datagram is held back reorderMs longer
    double reorderMs = 50;
    double rateKbps = 0;    // link rate in kbit/s, headers counted; 0: unlimited
    double queueMs = 200;   // what the narrowed link queues before it drops
    int seed = 1;

    nlohmann::json toJson() const;
};

class TestImpairProxy {
public:
    // Proxies datagrams sent to port() to 127.0.0.1:targetPort and the answers back.
    TestImpairProxy(TestService& service, int targetPort, const Impairment& impairment);
    ~TestImpairProxy();
    TestImpairProxy(const TestImpairProxy&) = delete;
    TestImpairProxy& operator=(const TestImpairProxy&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // Changes the impairment of datagrams from now on.
    bool set(const Impairment& impairment);
    // {"up": {...}, "down": {...}} with "forwarded", "dropped", "duplicated", "reordered",
    // "overflow" (dropped by the narrowed link's full queue) and "bytes_in" (payload arrived).
    nlohmann::json stats();

private:
    TestService& service_;
    int id_ = -1;
    int port_ = 0;
};

}  // namespace vrltest
