#pragma once
// Settings of the HTTP layer: trust, time-outs, the service's environment
// hosts and the sources of the name-resolution fallback.
//
// Every outside address is empty by default and an empty one switches its
// source off, so nothing leaves the machine unless the application (or a
// test, pointing at 127.0.0.1) configures it. The settings are process-wide;
// readers take a copy, so a change applies to the requests that start after
// it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A server address of the HTTP layer: host text (numeric for the resolver
// sources) and port.
struct VRLHttpEndpoint {
    std::string host;
    int port = 0;

    bool empty() const { return host.empty(); }
};

struct VRLHttpSettings {
    // ---- trust ------------------------------------------------------------
    // A PEM file of additional root certificates trusted beside the built-in
    // list (a private deployment's CA, or a test CA). Empty: built-in roots
    // only. Verification itself can never be switched off.
    std::string extraRootCaFile;

    // ---- request defaults ---------------------------------------------------
    // Time-outs of the request forms that take none.
    int defaultConnectMs = 8000;
    int defaultIoMs = 15000;

    // ---- bounds of every request (VRLHttpLimits holds the header bounds) --
    // Whole-request deadline: connecting, TLS, sending, every redirect and
    // the whole reply together, whatever the server's pace. An upload gets
    // more time for its size at uploadMinBytesPerSecond.
    int64_t requestDeadlineMs = 60000;
    int64_t uploadMinBytesPerSecond = 16 * 1024;
    // Largest reply body, on the wire and after inflating, per family of
    // endpoints: the service's REST API (JSON answers, relay lists, upload
    // answers) and the name-resolution sources (DoH, HTTP-DNS, the probe).
    size_t maxApiReplyBytes = 4 * 1024 * 1024;
    size_t maxDnsReplyBytes = 64 * 1024;

    // ---- environments (VRLHttpOption) --------------------------------------
    // API server host names of the four named environments.
    std::string devHost;
    std::string prodHost;
    std::string kelvoDevHost;
    std::string kelvoProdHost;
    // Port of the live server's production route (every environment but
    // "dev" and "kelvodev").
    int liveServerPort = 443;

    // ---- name-resolution fallback (Corbalith::queryDns) --------------------
    // DNS-over-HTTPS resolvers in their JSON form: A answers
    // "/dns-query?name=", B answers "/resolve?name=".
    VRLHttpEndpoint dohResolverA{"", 443};
    VRLHttpEndpoint dohResolverB{"", 443};
    // HTTP-DNS service: its HTTPS address, up to three plain-HTTP addresses
    // (one chosen at random when HTTPS fails) and the account number in the
    // path "/<account>/d?host=". No account: the service is not asked.
    VRLHttpEndpoint httpDnsHttps{"", 443};
    std::vector<VRLHttpEndpoint> httpDnsPlain;
    std::string httpDnsAccount;
    // The site whose reachability tells that the device is abroad. Empty: no
    // probe runs and the device counts as at home.
    VRLHttpEndpoint probeSite{"", 443};

    // Addresses used for a host when every source fails.
    struct FixedAddresses {
        std::vector<std::string> home;
        std::vector<std::string> abroad;
    };
    std::map<std::string, FixedAddresses> fixedAddresses;

    int dohConnectMs = 3000;
    int dohIoMs = 5000;
    int httpDnsConnectMs = 3000;
    int httpDnsIoMs = 3000;
    int probeConnectMs = 3000;
    int probeIoMs = 3000;
    // Least time between two probes, on the kit's steady clock.
    int64_t probeIntervalMs = 3600000;

    // A copy of the settings in force.
    static VRLHttpSettings current();
    // Replaces the settings in force.
    static void set(const VRLHttpSettings& settings);
};
