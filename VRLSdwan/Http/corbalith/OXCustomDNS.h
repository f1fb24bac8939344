#pragma once
// The kit's own name resolution, asked when the system resolver fails: a
// cache, a cloud HTTP-DNS service, two DNS-over-HTTPS resolvers (JSON form)
// and fixed address lists, in an order that depends on whether the device is
// at home or abroad. A probe thread decides that at most once an hour by
// trying to reach a site abroad. Every source and the probe site are
// settings (VRLHttpSettings) that are empty by default; an empty source is
// skipped.
//
// Only syntactically valid DNS names are looked up, and only numeric
// addresses are accepted from the sources.

#include <cstdint>
#include <string>
#include <vector>

struct VRLHttpEndpoint;

namespace Corbalith {

// Addresses for `host`; `reason` is the system resolver's error code, or 0
// when the caller did not ask it. Never throws for a failed source; the
// result may be empty. With `deadlineMs` (KitClock's steady ms; 0: none) no
// source is asked, or waited for, past it: what a source answers later is
// lost, and the fixed lists decide.
std::vector<std::string> queryDns(const char* host, int reason, int64_t deadlineMs = 0);

// Copies the cached list of `host` into `out` (untouched when there is no
// entry) and returns the entry's expiry on KitClock's steady ms (0: no entry).
int64_t get_from_cache(const std::string& host, std::vector<std::string>& out);

// One DNS-over-HTTPS JSON query; the expiry in steady ms, or 0 when it
// failed or gave no usable address (`out` is then untouched).
int64_t queryByStdDOHJson(const std::string& host, const VRLHttpEndpoint& resolver, std::vector<std::string>& out,
                          std::string prefix, int64_t deadlineMs = 0);
// Reads a DoH JSON answer: the largest TTL in seconds with the addresses
// in `out` (at most 16), or -1 (and `out` empty) when the answer is refused
// or holds no usable address.
int64_t parseDohAnswer(const std::string& body, const std::string& host, std::vector<std::string>& out);
// One cloud HTTP-DNS query (HTTPS, then one plain address); expiry or 0.
int64_t queryByOXAliyunDns(const std::string& host, std::vector<std::string>& out, int64_t deadlineMs = 0);
// True when the probe site answers, i.e. the device is abroad.
bool check_is_oversea();

// True for a host name the resolvers may be asked about: letters, digits
// and hyphens in dot-separated labels of 1 to 63 bytes, at most 253 bytes,
// no label starting or ending with a hyphen.
bool isValidDnsName(const std::string& host);

// Waits up to `timeoutMs` for running probe threads and joins them; a probe
// still running then is left to finish on its own. New probes may start
// afterwards. Called by an exit hook, and by owners and tests.
void stopProbes(int timeoutMs);
// Waits up to `timeoutMs` for running probes to finish, without stopping
// them, and joins those that did.
void waitForProbesForTesting(int timeoutMs);

// ---- test seams -------------------------------------------------------------
// Whether the last probe found the device abroad.
bool isOverSea();
// Clears the cache, the abroad flag and the probe time (waits for probes).
void resetForTesting();
// Sets the abroad flag as a probe would.
void setOverSeaForTesting(bool abroad);

}  // namespace Corbalith
