#pragma once
// Settings of the HTTP layer: trust, time-outs, the service's environment
// hosts and the sources of the name-resolution fallback.
//
// Every outside address is empty by default and an empty one switches its
// source off, so nothing leaves the machine unless the application (or a
// test, pointing at 127.0.0.1) configures it. The settings are process-wide;
// readers take a copy, so a change applies to the requests that start after
// it.
//
// The struct is the public form of the "http" section of the kit's settings
// declaration (VRLSdwan/Utils/KitSettingsTable.h): its member defaults are
// the declared ones, set() writes every field into the settings store (a
// number outside its declared range is refused there with a warning and
// keeps its value) and current() reads them back. The kit's own code reads
// each setting from the store when it needs it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "VRLSdwan/Utils/KitSettingTypes.h"
#include "VRLSdwan/Utils/KitSettings.h"

struct VRLHttpSettings {
    // ---- trust ------------------------------------------------------------
    // A PEM file of additional root certificates trusted beside the built-in
    // list (a private deployment's CA, or a test CA). Empty: built-in roots
    // only. Verification itself can never be switched off.
    std::string extraRootCaFile;

    // ---- request defaults ---------------------------------------------------
    // Time-outs of the request forms that take none.
    int defaultConnectMs = static_cast<int>(vrl::settings::http::defaultConnectMs.initial());
    int defaultIoMs = static_cast<int>(vrl::settings::http::defaultIoMs.initial());

    // ---- bounds of every request (VRLHttpLimits holds the header bounds) --
    // Whole-request deadline: connecting, TLS, sending, every redirect and
    // the whole reply together, whatever the server's pace. An upload gets
    // more time for its size at uploadMinBytesPerSecond.
    int64_t requestDeadlineMs = vrl::settings::http::requestDeadlineMs.initial();
    int64_t uploadMinBytesPerSecond = vrl::settings::http::uploadMinBytesPerSecond.initial();
    // Largest reply body, on the wire and after inflating, per family of
    // endpoints: the service's REST API (JSON answers, relay lists, upload
    // answers) and the name-resolution sources (DoH, HTTP-DNS, the probe).
    size_t maxApiReplyBytes = static_cast<size_t>(vrl::settings::http::maxApiReplyBytes.initial());
    size_t maxDnsReplyBytes = static_cast<size_t>(vrl::settings::http::maxDnsReplyBytes.initial());

    // ---- environments (VRLHttpOption) --------------------------------------
    // API server host names of the four named environments.
    std::string devHost;
    std::string prodHost;
    std::string kelvoDevHost;
    std::string kelvoProdHost;
    // Port of the live server's production route (every environment but
    // "dev" and "kelvodev").
    int liveServerPort = static_cast<int>(vrl::settings::http::liveServerPort.initial());

    // ---- name-resolution fallback (Corbalith::queryDns) --------------------
    // DNS-over-HTTPS resolvers in their JSON form: A answers
    // "/dns-query?name=", B answers "/resolve?name=".
    VRLHttpEndpoint dohResolverA = vrl::settings::http::dohResolverA.initial();
    VRLHttpEndpoint dohResolverB = vrl::settings::http::dohResolverB.initial();
    // HTTP-DNS service: its HTTPS address, up to three plain-HTTP addresses
    // (one chosen at random when HTTPS fails) and the account number in the
    // path "/<account>/d?host=". No account: the service is not asked.
    VRLHttpEndpoint httpDnsHttps = vrl::settings::http::httpDnsHttps.initial();
    std::vector<VRLHttpEndpoint> httpDnsPlain;
    std::string httpDnsAccount;
    // The site whose reachability tells that the device is abroad. Empty: no
    // probe runs and the device counts as at home.
    VRLHttpEndpoint probeSite = vrl::settings::http::probeSite.initial();

    // Addresses used for a host when every source fails.
    using FixedAddresses = VRLFixedAddresses;
    std::map<std::string, FixedAddresses> fixedAddresses;

    int dohConnectMs = static_cast<int>(vrl::settings::http::dohConnectMs.initial());
    int dohIoMs = static_cast<int>(vrl::settings::http::dohIoMs.initial());
    int httpDnsConnectMs = static_cast<int>(vrl::settings::http::httpDnsConnectMs.initial());
    int httpDnsIoMs = static_cast<int>(vrl::settings::http::httpDnsIoMs.initial());
    int probeConnectMs = static_cast<int>(vrl::settings::http::probeConnectMs.initial());
    int probeIoMs = static_cast<int>(vrl::settings::http::probeIoMs.initial());
    // Least time between two probes, on the kit's steady clock.
    int64_t probeIntervalMs = vrl::settings::http::probeIntervalMs.initial();

    // ---- device facts ---------------------------------------------------------
    // The what-is-my-IP service the device facts ask for the public address
    // (GET "/ip" over the kit's client; TLS unless the port is 80 or 8080).
    // Empty: VRLDeviceInfo::get_ip_info() asks nothing.
    VRLHttpEndpoint publicIpQuery = vrl::settings::http::publicIpQuery.initial();
    int publicIpConnectMs = static_cast<int>(vrl::settings::http::publicIpConnectMs.initial());
    int publicIpIoMs = static_cast<int>(vrl::settings::http::publicIpIoMs.initial());

    // A copy of the settings in force.
    static VRLHttpSettings current();
    // Replaces the settings in force.
    static void set(const VRLHttpSettings& settings);
};
