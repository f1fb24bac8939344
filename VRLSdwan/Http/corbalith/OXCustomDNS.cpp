/*
 * Resolves host names over HTTP instead of the system resolver, choosing sources by whether the
 * device seems to be abroad. A query checks the name, starts a background probe when one is due,
 * then tries the cache, the network sources for the current region, expired cache entries and last
 * the configured fixed addresses. The probe fetches one site and stores the verdict that later
 * queries read. Cache and probe list each have their own mutex, the flags are atomic, and expiry
 * times are milliseconds on the steady clock. All of it lives in one object that is not destroyed
 * at exit.
 */
#include "VRLSdwan/Http/corbalith/OXCustomDNS.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Http/corbalith/HttpException.h"
#include "VRLSdwan/Http/corbalith/VRLHttpGet.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLJsonGuard.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLHex.h"
#include "VRLSdwan/Utils/VRLThread.h"

namespace Corbalith {
// Common body of stopProbes and waitForProbesForTesting, declared here because both are defined
// before it.
void joinProbes(int timeoutMs, bool stop);

namespace cfg = vrl::settings::http;

namespace {

constexpr size_t kMaxDnsName = 253;
constexpr size_t kMaxDnsLabel = 63;
constexpr int kTypeA = 1;
constexpr int kTypeAAAA = 28;
constexpr int64_t kMsPerSecond = 1000;
// Lower limit for the cloud resolver's answers only; answers in DoH form keep their own TTL, even
// 0.
constexpr int64_t kMinCloudTtlSeconds = 3600;
// Larger TTLs are cut so that "now + TTL" can never overflow.
constexpr int64_t kMaxTtlSeconds = INT32_MAX;
// HttpException carries transport errors below 100 and HTTP statuses from 100 on, so one range
// test tells a reached site from a failed connection.
constexpr int kFirstReachedCode = 200;
constexpr int kLastReachedCode = 398;
constexpr int kExitJoinMs = 2000;
constexpr const char* kDohPathA = "/dns-query?name=";
constexpr const char* kDohPathB = "/resolve?name=";
constexpr const char* kProbeThreadName = "OX_CHECK_GFW";
// Bounds on what one answer can make the kit keep: addresses per host, DoH
// records looked at, hosts in the cache, and answer text in a log line.
constexpr size_t kMaxAddresses = 16;
constexpr size_t kMaxDohRecords = 64;
constexpr size_t kMaxCachedHosts = 256;
constexpr size_t kLoggedAnswerBytes = 256;
// The probe has never run.
constexpr int64_t kNeverProbed = INT64_MIN;

// An expired entry is not removed at once: its addresses remain the fallback when no source
// answers.
struct CacheEntry {
    std::vector<std::string> addresses;
    int64_t expiry = 0;
};

// Process-wide state. Immortal, so probe threads still finishing during exit
// never touch a destroyed object.
struct State {
    vrl::Mutex cacheMutex;  // g_dns_cache_mutex
    std::unordered_map<std::string, CacheEntry> cache VRL_GUARDED_BY(cacheMutex);  // g_dns_cache
    // Written by the probe and read by queries. It starts as false, so queries take the home route
    // until the first probe has finished.
    std::atomic<bool> overSea{false};
    // On the kit's steady clock, like every expiry here.
    std::atomic<int64_t> lastCheckOverSea{kNeverProbed};

    // Probe threads, owned here so they can be joined.
    vrl::Mutex probeMutex;
    // The _any variant is needed because the wait uses the kit's own lock type rather than
    // std::unique_lock of std::mutex.
    std::condition_variable_any probeDone;
    // Held both by the list and by the running thread, so the record lives as long as either needs
    // it.
    struct Probe {
        VRLThread thread;
        bool finished = false;  // under probeMutex
    };
    std::list<std::shared_ptr<Probe>> probes VRL_GUARDED_BY(probeMutex);
    // While set, queryDns starts no probe and a running first probe skips its repeated query.
    std::atomic<bool> stopping{false};
};

State& state() {
    // The static initialiser runs once even with several threads, so the exit handler is
    // registered a single time, on first use.
    static State* s = [] {
        auto* st = new State();
        atexit([] { stopProbes(kExitJoinMs); });
        return st;
    }();
    return *s;
}

// An integer field of outside JSON, without undefined conversions: false
// when missing or not an integer; values beyond int64 saturate.
bool readInt(const nlohmann::json& obj, const char* key, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return false;
    // Must come before the is_number_integer test, which is also true for unsigned values; reading
    // a value above INT64_MAX as int64 would turn it negative.
    if (it->is_number_unsigned()) {
        const auto v = it->get<uint64_t>();
        out = v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
        return true;
    }
    if (it->is_number_integer()) {
        out = it->get<int64_t>();
        return true;
    }
    return false;
}

std::string answerForLog(const std::string& body) { return VRLLogText::escape(body, kLoggedAnswerBytes); }

// The buffer fits the larger IPv6 form and its content is dropped; only the verdict counts. It
// keeps host names, such as the target of an alias record, out of the address lists.
bool isNumericAddress(const std::string& text) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// A caller's deadline (0: none) has passed: no further source is asked.
bool pastDeadline(int64_t deadlineMs) { return deadlineMs > 0 && vrl::KitClock::steadyMs() >= deadlineMs; }

// A negative TTL becomes 0, so an expiry does not lie before the time it is computed from.
int64_t clampTtl(int64_t ttl) { return std::max<int64_t>(0, std::min(ttl, kMaxTtlSeconds)); }

// Percent-encodes everything but unreserved characters.
std::string encodePathValue(const std::string& v) {
    std::string out;
    // Read as unsigned char because isalnum is undefined for negative values. A space becomes %20.
    for (unsigned char c : v) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            VRLHex::append(out, c, VRLHex::Case::Upper);
        }
    }
    return out;
}

std::vector<std::string> fixedList(const std::string& host, bool abroad) {
    // The local copy keeps the map alive while the iterator points into it.
    const VRLFixedAddressMap fixed = cfg::fixedAddresses.get();
    auto it = fixed.find(host);
    if (it == fixed.end()) return {};
    return abroad ? it->second.abroad : it->second.home;
}

// Declared ahead because the thread started in startProbe calls it, while its definition follows
// below.
void runProbe(const std::shared_ptr<State::Probe>& self, bool first, const std::string& firstHost);

// Makes room for one more host: every expired entry goes, or else the one
// that expires first.
void evictOne(std::unordered_map<std::string, CacheEntry>& cache, int64_t now) {
    // The caller must hold cacheMutex. The strict comparison matches queryDns, which still serves
    // an entry whose expiry equals now.
    for (auto it = cache.begin(); it != cache.end();) {
        it = it->second.expiry < now ? cache.erase(it) : std::next(it);
    }
    // Any expired entry removed above has already made room, so a live host is dropped only when
    // none had expired.
    if (cache.size() < kMaxCachedHosts) return;
    auto oldest = std::min_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
        return a.second.expiry < b.second.expiry;
    });
    if (oldest != cache.end()) cache.erase(oldest);
}

void startProbe(bool first, const std::string& host) {
    auto& st = state();
    vrl::LockGuard lk(st.probeMutex);
    // Reap probes that have ended.
    for (auto it = st.probes.begin(); it != st.probes.end();) {
        // finished is set under this same mutex as the thread's last real work, so the join waits
        // only for the thread to wind down.
        if ((*it)->finished) {
            (*it)->thread.join();
            it = st.probes.erase(it);
        } else {
            ++it;
        }
    }
    // The thread holds its own reference, so a probe left running at exit
    // never writes into a freed record.
    auto probe = std::make_shared<State::Probe>();
    // The lock is still held here, so the new thread cannot mark itself finished before its record
    // contains the thread and is in the list.
    probe->thread = VRLThread(
        kProbeThreadName, [probe, first, h = first ? host : std::string()] { runProbe(probe, first, h); },
        VRLThread::Uses::kOnlyWhatItHolds);
    st.probes.push_back(probe);
}

void runProbe(const std::shared_ptr<State::Probe>& self, bool first, const std::string& firstHost) {
    auto& st = state();
    vrl::runGuarded("dns probe", [&st, first, &firstHost] {
        const bool abroad = check_is_oversea();
        st.overSea.store(abroad);
        VRL_LOGI("check oversea is %d", abroad ? 1 : 0);
        // The query that started the first probe ran before the region was known. Once the device
        // turns out to be abroad, the host is looked up again, so the abroad sources are asked
        // unless the cache still holds a valid answer.
        if (first && abroad && !st.stopping.load()) {
            VRL_LOGI("re-query first custom dns query");
            (void)queryDns(firstHost.c_str(), 0);
        }
    });
    // The flag changes under the mutex and the notification follows; otherwise joinProbes could
    // test its predicate just before the change and miss the wake-up.
    vrl::LockGuard lk(st.probeMutex);
    self->finished = true;
    st.probeDone.notify_all();
}

}  // namespace

// Accepts letters, digits and hyphens in labels of 1 to 63 characters that neither start nor end
// with a hyphen. One trailing dot passes, as in example.com., while a..b and a lone dot fail. The
// query functions put the host into the request path unescaped and rely on this check to keep out
// characters such as & or /.
bool isValidDnsName(const std::string& host) {
    if (host.empty() || host.size() > kMaxDnsName) return false;
    size_t labelLen = 0;
    char prev = '.';
    for (char c : host) {
        if (c == '.') {
            if (labelLen == 0 || prev == '-') return false;
            labelLen = 0;
        } else if (isalnum(static_cast<unsigned char>(c)) || c == '-') {
            if (labelLen == 0 && c == '-') return false;
            if (++labelLen > kMaxDnsLabel) return false;
        } else {
            return false;
        }
        prev = c;
    }
    return prev != '-';
}

// Returns the expiry even when it has passed, with the old addresses in out, so the caller must
// compare it with the clock. An unknown host gives 0 and leaves out alone.
int64_t get_from_cache(const std::string& host, std::vector<std::string>& out) {
    auto& st = state();
    vrl::LockGuard lk(st.cacheMutex);
    auto it = st.cache.find(host);
    if (it == st.cache.end()) return 0;
    out = it->second.addresses;
    return it->second.expiry;
}

// Returns the expiry of the answer, or 0 on failure, in which case out keeps its content; queryDns
// depends on that for its fallback to expired addresses.
int64_t queryByStdDOHJson(const std::string& host, const VRLHttpEndpoint& resolver, std::vector<std::string>& out,
                          std::string prefix, int64_t deadlineMs) {
    if (resolver.empty() || pastDeadline(deadlineMs)) return 0;
    std::string body;
    try {
        body = vrl::httpGet(resolver.host, resolver.port, prefix + host, {{"accept", "application/dns-json"}},
                            static_cast<int>(cfg::dohConnectMs.get()), static_cast<int>(cfg::dohIoMs.get()),
                            static_cast<size_t>(cfg::maxDnsReplyBytes.get()), deadlineMs);
    } catch (const HttpException& e) {
        VRL_LOGI("failed to using STD DOH %s, error:%d", resolver.host.c_str(), e.code);
        return 0;
    }
    VRL_LOGI("query std DOH json by %s for domain %s result: %zu bytes", resolver.host.c_str(), host.c_str(),
             body.size());
    VRL_LOGD("std DOH answer for %s: %s", host.c_str(), answerForLog(body).c_str());
    std::vector<std::string> found;
    const int64_t ttl = parseDohAnswer(body, host, found);
    // Only a negative value means failure. A TTL of 0 is a usable answer whose expiry is the
    // present moment.
    if (ttl < 0) return 0;
    out = std::move(found);
    return vrl::KitClock::steadyMs() + ttl * kMsPerSecond;
}

// Returns the largest TTL among the accepted records in seconds, or -1 when there is no usable
// address. Records with 60 and 300 give 300; a record without a TTL still contributes its address,
// and if none has one the result is 0.
int64_t parseDohAnswer(const std::string& body, const std::string& host, std::vector<std::string>& out) {
    out.clear();
    nlohmann::json doc;
    std::string why;
    if (!VRLJsonGuard::parse(body, doc, &why)) {
        VRL_LOGW("cannot parse result to json. %s", why.c_str());
        return -1;
    }
    int64_t status = -1;
    // Status 0 is the DNS code for no error; anything else, or a missing field, rejects the
    // answer.
    if (!doc.is_object() || !readInt(doc, "Status", status) || status != 0 || !doc.contains("Answer")) return -1;
    const auto& answers = doc.at("Answer");
    if (!answers.is_array()) {
        VRL_LOGW("cannot parse result to json. Answer is not a list");
        return -1;
    }
    int64_t ttl = 0;
    size_t looked = 0;
    for (const auto& a : answers) {
        // Two separate limits: 64 records examined, whatever their type, and 16 addresses kept.
        if (++looked > kMaxDohRecords || out.size() >= kMaxAddresses) {
            VRL_LOGW("DOH answer for %s has %zu records; the rest are ignored", host.c_str(), answers.size());
            break;
        }
        int64_t type = 0;
        if (!a.is_object() || !readInt(a, "type", type)) {
            // The replace handler matters here: by default dump throws on invalid UTF-8, and this
            // text comes from outside.
            VRL_LOGW("cannot find type field in one of answer: %s",
                     answerForLog(a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).c_str());
            continue;
        }
        // Answers commonly include alias records beside the addresses, so other types are skipped
        // without a warning.
        if (type != kTypeA && type != kTypeAAAA) continue;
        auto data = a.find("data");
        if (data == a.end() || !data->is_string() || !isNumericAddress(data->get_ref<const std::string&>())) {
            VRL_LOGW("ignored non-numeric address in answer for %s", host.c_str());
            continue;
        }
        out.push_back(data->get<std::string>());
        int64_t t = 0;
        if (readInt(a, "TTL", t)) ttl = std::max(ttl, clampTtl(t));
    }
    if (out.empty()) {
        VRL_LOGW("Cannot find any valid answer from %s. Answer cnt:%d", answerForLog(body).c_str(),
                 static_cast<int>(std::min<size_t>(answers.size(), INT32_MAX)));
        return -1;
    }
    return ttl;
}

// Asks the HTTPS endpoint first and a plain HTTP one only if that request fails. Returns the
// expiry or 0, and changes out only on success.
int64_t queryByOXAliyunDns(const std::string& host, std::vector<std::string>& out, int64_t deadlineMs) {
    const std::string account = cfg::httpDnsAccount.get();
    const VRLHttpEndpoint https = cfg::httpDnsHttps.get();
    const std::vector<VRLHttpEndpoint> plainList = cfg::httpDnsPlain.get();
    if (account.empty() || (https.empty() && plainList.empty()) || pastDeadline(deadlineMs)) return 0;
    const int connectMs = static_cast<int>(cfg::httpDnsConnectMs.get());
    const int ioMs = static_cast<int>(cfg::httpDnsIoMs.get());
    const size_t maxBytes = static_cast<size_t>(cfg::maxDnsReplyBytes.get());
    const std::string path = "/" + encodePathValue(account) + "/d?host=" + host;
    std::string body;
    bool answered = false;
    if (!https.empty()) {
        try {
            body = vrl::httpGet(https.host, https.port, path, {}, connectMs, ioMs, maxBytes, deadlineMs);
            answered = true;
        } catch (const HttpException& e) {
            VRL_LOGI("failed to using Aliyun https-DNS, error:%d", e.code);
        }
    }
    // Reached only when the HTTPS request itself failed; a reply that later proves malformed does
    // not lead to a second request. The deadline is tested again because the first attempt may
    // have used it up.
    if (!answered && !plainList.empty() && !pastDeadline(deadlineMs)) {
        // One entry is drawn at random per call; if it fails, the others are not tried in this
        // call.
        const auto& plain = plainList[vrl::Random::u32() % plainList.size()];
        try {
            body = vrl::httpGetPlain(plain.host, plain.port, path, {}, connectMs, ioMs, maxBytes, deadlineMs);
            answered = true;
        } catch (const HttpException& e) {
            VRL_LOGW("failed to using Aliyun http-DNS %s, error:%d", plain.host.c_str(), e.code);
        }
    }
    if (!answered) return 0;

    nlohmann::json doc;
    std::string why;
    if (!VRLJsonGuard::parse(body, doc, &why)) {
        VRL_LOGW("Aliqun query result %s isn't json for host:%s. %s", answerForLog(body).c_str(), host.c_str(),
                 why.c_str());
        return 0;
    }
    auto ips = doc.is_object() ? doc.find("ips") : doc.end();
    if (!doc.is_object() || ips == doc.end() || !ips->is_array()) {
        VRL_LOGW("illegal result json from aliyun httpdns :%s", answerForLog(body).c_str());
        return 0;
    }
    std::vector<std::string> found;
    for (const auto& ip : *ips) {
        if (found.size() >= kMaxAddresses) break;
        if (ip.is_string() && isNumericAddress(ip.get_ref<const std::string&>())) {
            found.push_back(ip.get<std::string>());
        } else {
            VRL_LOGW("ignored non-numeric address in answer for %s", host.c_str());
        }
    }
    if (found.empty()) {
        VRL_LOGI("No-result for dns query %s in aliyun httpdns", host.c_str());
        return 0;
    }
    int64_t ttl = 0;
    // Without an integer ttl the whole reply is rejected, although its addresses were valid.
    if (!readInt(doc, "ttl", ttl)) {
        VRL_LOGW("illegal result json from aliyun httpdns :%s, exp:%s", answerForLog(body).c_str(),
                 "ttl is not an integer");
        return 0;
    }
    out = std::move(found);
    // The TTL is raised to at least an hour: 60 is treated as 3600 and adds 3,600,000 ms, while
    // 7200 stays 7200.
    return vrl::KitClock::steadyMs() + std::max(clampTtl(ttl), kMinCloudTtlSeconds) * kMsPerSecond;
}

// Reaching the configured site counts as being abroad. A redirect such as 301 is thrown as an
// exception but still counts as reached; a connection error such as 2, or a status such as 403,
// does not. Without a configured site the answer is false.
bool check_is_oversea() {
    const VRLHttpEndpoint site = cfg::probeSite.get();
    if (site.empty()) return false;
    try {
        vrl::httpGet(site.host, site.port, "/", {}, static_cast<int>(cfg::probeConnectMs.get()),
                     static_cast<int>(cfg::probeIoMs.get()), static_cast<size_t>(cfg::maxDnsReplyBytes.get()));
        return true;
    } catch (const HttpException& e) {
        return e.code >= kFirstReachedCode && e.code <= kLastReachedCode;
    }
}

// reason affects only the log line. A null host becomes an empty name and is refused like any
// other invalid one.
std::vector<std::string> queryDns(const char* hostText, int reason, int64_t deadlineMs) {
    auto& st = state();
    const std::string host = hostText ? hostText : "";
    if (reason != 0) {
        VRL_LOGI("Last Dns query for %s failed :%d. isOverSea:%d", host.c_str(), reason, st.overSea.load() ? 1 : 0);
    } else {
        VRL_LOGD("Last Dns query for %s maybe failed :%d. isOverSea:%d", host.c_str(), reason,
                 st.overSea.load() ? 1 : 0);
    }
    if (!isValidDnsName(host)) {
        VRL_LOGW("refused to resolve an invalid host name (%zu bytes)", host.size());
        return {};
    }
    const VRLHttpEndpoint probeSite = cfg::probeSite.get();

    const int64_t now = vrl::KitClock::steadyMs();
    int64_t last = st.lastCheckOverSea.load();
    // The never-probed case must be tested first, because subtracting INT64_MIN from now would
    // overflow.
    const bool probeDue = last == kNeverProbed || now - last > cfg::probeIntervalMs.get();
    // When several queries find the probe due at once, the exchange succeeds for only one of them,
    // so a single probe starts. The time is stored before the thread runs, which also keeps the
    // probe's own repeated query from starting another straight away.
    if (!probeSite.empty() && probeDue && !st.stopping.load() &&
        st.lastCheckOverSea.compare_exchange_strong(last, now)) {
        try {
            startProbe(last == kNeverProbed, host);
        } catch (const std::exception& e) {
            // The attempt's time is stored, so the next one comes an hour later.
            VRL_LOGE("cannot start the dns probe: %s", e.what());
        }
    }

    std::vector<std::string> working;
    const int64_t cachedExpiry = get_from_cache(host, working);
    // An expired entry goes on from here with its addresses still in working. The sources
    // overwrite them only on success, so if all fail the old addresses are returned, ahead of the
    // fixed list.
    if (cachedExpiry >= now && !working.empty()) return working;

    const bool abroad = st.overSea.load();
    int64_t e = 0;
    // The probe site's own name takes the DoH route at home too. On that route the cloud resolver
    // comes last, after both DoH resolvers have failed.
    if (!abroad && host != probeSite.host) {
        e = queryByOXAliyunDns(host, working, deadlineMs);
    } else {
        e = queryByStdDOHJson(host, cfg::dohResolverA.get(), working, kDohPathA, deadlineMs);
        if (e < 1) e = queryByStdDOHJson(host, cfg::dohResolverB.get(), working, kDohPathB, deadlineMs);
        if (e < 1) e = queryByOXAliyunDns(host, working, deadlineMs);
    }
    if (working.empty()) return fixedList(host, abroad);
    // e is 0 when no source answered, so expired addresses are returned without being cached anew.
    if (e > 0) {
        vrl::LockGuard lk(st.cacheMutex);
        // Room is needed only for a host not yet in the map; refreshing a known one does not make
        // it grow.
        if (st.cache.size() >= kMaxCachedHosts && st.cache.find(host) == st.cache.end()) evictOne(st.cache, now);
        auto& entry = st.cache[host];
        // Another thread may have stored an answer for this host meanwhile; the one that expires
        // later is kept. A new entry starts at 0 and is therefore filled.
        if (entry.expiry < e) {
            entry.expiry = e;
            entry.addresses = working;
        }
    }
    return working;
}

void stopProbes(int timeoutMs) { joinProbes(timeoutMs, true); }

void waitForProbesForTesting(int timeoutMs) { joinProbes(timeoutMs, false); }

// Waits up to timeoutMs for the probes to finish, then removes them. With stop set, those still
// running are let go as well; without it they stay listed for a later call. An empty list
// satisfies the wait at once.
void joinProbes(int timeoutMs, bool stop) {
    auto& st = state();
    if (stop) st.stopping.store(true);
    vrl::UniqueLock lk(st.probeMutex);
    // The condition variable calls the predicate with the lock held again.
    st.probeDone.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&]() VRL_NO_THREAD_SAFETY_ANALYSIS {
        return std::all_of(st.probes.begin(), st.probes.end(),
                           [](const std::shared_ptr<State::Probe>& p) { return p->finished; });
    });
    for (auto it = st.probes.begin(); it != st.probes.end();) {
        if ((*it)->finished) {
            (*it)->thread.join();
        } else if (stop) {
            // Bounded by the probe's own time-outs and it only touches
            // immortal state: the reaper joins it when it ends, or at exit.
            (*it)->thread.join(std::chrono::milliseconds(0));
        } else {
            ++it;
            continue;
        }
        it = st.probes.erase(it);
    }
    // Cleared again so that queries after this call can start probes.
    if (stop) st.stopping.store(false);
}

bool isOverSea() { return state().overSea.load(); }

// A probe that finishes later overwrites this value.
void setOverSeaForTesting(bool abroad) { state().overSea.store(abroad); }

void resetForTesting() {
    auto& st = state();
    // Probes are stopped first, with up to 10 seconds to finish, so a late verdict does not
    // overwrite the values reset below. This call also releases probeMutex before cacheMutex is
    // taken.
    stopProbes(kExitJoinMs * 5);
    vrl::LockGuard lk(st.cacheMutex);
    st.cache.clear();
    st.overSea.store(false);
    // The next query with a probe site configured counts as the first again and repeats the
    // first-probe steps.
    st.lastCheckOverSea.store(kNeverProbed);
}

}  // namespace Corbalith
