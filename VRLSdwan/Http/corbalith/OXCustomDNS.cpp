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

#include "VRLSdwan/Http/corbalith/VRLHttpClient.h"
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLThread.h"

namespace Corbalith {
void joinProbes(int timeoutMs, bool stop);
namespace {

constexpr size_t kMaxDnsName = 253;
constexpr size_t kMaxDnsLabel = 63;
constexpr int kTypeA = 1;
constexpr int kTypeAAAA = 28;
constexpr int64_t kMsPerSecond = 1000;
constexpr int64_t kMinCloudTtlSeconds = 3600;
// Larger TTLs are cut so that "now + TTL" can never overflow.
constexpr int64_t kMaxTtlSeconds = INT32_MAX;
constexpr int kFirstReachedCode = 200;
constexpr int kLastReachedCode = 398;
constexpr int kExitJoinMs = 2000;
constexpr const char* kDohPathA = "/dns-query?name=";
constexpr const char* kDohPathB = "/resolve?name=";
constexpr const char* kProbeThreadName = "OX_CHECK_GFW";

struct CacheEntry {
    std::vector<std::string> addresses;
    int64_t expiry = 0;
};

// Process-wide state. Immortal, so probe threads still finishing during exit
// never touch a destroyed object.
struct State {
    vrl::Mutex cacheMutex;  // g_dns_cache_mutex
    std::unordered_map<std::string, CacheEntry> cache VRL_GUARDED_BY(cacheMutex);  // g_dns_cache
    std::atomic<bool> overSea{false};
    std::atomic<int64_t> lastCheckOverSea{0};

    // Probe threads, owned here so they can be joined.
    vrl::Mutex probeMutex;
    std::condition_variable_any probeDone;
    struct Probe {
        VRLThread thread;
        bool finished = false;  // under probeMutex
    };
    std::list<std::shared_ptr<Probe>> probes VRL_GUARDED_BY(probeMutex);
    std::atomic<bool> stopping{false};
};

State& state() {
    static State* s = [] {
        auto* st = new State();
        atexit([] { stopProbes(kExitJoinMs); });
        return st;
    }();
    return *s;
}

int64_t nowMs() { return vrl::KitClock::wallMs(); }

bool isNumericAddress(const std::string& text) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

int64_t clampTtl(int64_t ttl) { return std::max<int64_t>(0, std::min(ttl, kMaxTtlSeconds)); }

// Percent-encodes everything but unreserved characters.
std::string encodePathValue(const std::string& v) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::vector<std::string> fixedList(const VRLHttpSettings& s, const std::string& host, bool abroad) {
    auto it = s.fixedAddresses.find(host);
    if (it == s.fixedAddresses.end()) return {};
    return abroad ? it->second.abroad : it->second.home;
}

void runProbe(const std::shared_ptr<State::Probe>& self, bool first, const std::string& firstHost);

void startProbe(bool first, const std::string& host) {
    auto& st = state();
    vrl::LockGuard lk(st.probeMutex);
    // Reap probes that have ended.
    for (auto it = st.probes.begin(); it != st.probes.end();) {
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
    probe->thread = VRLThread(kProbeThreadName, [probe, first, h = first ? host : std::string()] { runProbe(probe, first, h); });
    st.probes.push_back(probe);
}

void runProbe(const std::shared_ptr<State::Probe>& self, bool first, const std::string& firstHost) {
    auto& st = state();
    vrl::runGuarded("dns probe", [&st, first, &firstHost] {
        const bool abroad = check_is_oversea();
        st.overSea.store(abroad);
        VRL_LOGI("check oversea is %d", abroad ? 1 : 0);
        if (first && abroad && !st.stopping.load()) {
            VRL_LOGI("re-query first custom dns query");
            (void)queryDns(firstHost.c_str(), 0);
        }
    });
    vrl::LockGuard lk(st.probeMutex);
    self->finished = true;
    st.probeDone.notify_all();
}

}  // namespace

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

int64_t get_from_cache(const std::string& host, std::vector<std::string>& out) {
    auto& st = state();
    vrl::LockGuard lk(st.cacheMutex);
    auto it = st.cache.find(host);
    if (it == st.cache.end()) return 0;
    out = it->second.addresses;
    return it->second.expiry;
}

int64_t queryByStdDOHJson(const std::string& host, const VRLHttpEndpoint& resolver, std::vector<std::string>& out,
                          std::string prefix) {
    if (resolver.empty()) return 0;
    const auto s = VRLHttpSettings::current();
    std::string body;
    try {
        body = VRLHttpClient::getIns_()->get(resolver.host, resolver.port, prefix + host,
                                             {{"accept", "application/dns-json"}}, s.dohConnectMs, s.dohIoMs);
    } catch (const HttpException& e) {
        VRL_LOGI("failed to using STD DOH %s, error:%d", resolver.host.c_str(), e.code);
        return 0;
    }
    VRL_LOGI("query std DOH json by %s for domain %s result:%s", resolver.host.c_str(), host.c_str(), body.c_str());
    try {
        auto doc = nlohmann::json::parse(body);
        if (!doc.is_object() || !doc.contains("Status") || doc.at("Status").get<int>() != 0 ||
            !doc.contains("Answer")) {
            return 0;
        }
        const auto& answers = doc.at("Answer");
        if (!answers.is_array()) throw std::runtime_error("Answer is not a list");
        out.clear();
        int64_t ttl = 0;
        for (const auto& a : answers) {
            if (!a.is_object() || !a.contains("type")) {
                VRL_LOGW("cannot find type field in one of answer: %s",
                         a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
                continue;
            }
            const int type = a.at("type").get<int>();
            if (type == kTypeA || type == kTypeAAAA) {
                auto data = a.at("data").get<std::string>();
                if (isNumericAddress(data)) {
                    out.push_back(std::move(data));
                } else {
                    VRL_LOGW("ignored non-numeric address in answer for %s", host.c_str());
                }
            }
            if (a.contains("TTL")) ttl = std::max(ttl, clampTtl(a.at("TTL").get<int64_t>()));
        }
        if (out.empty()) {
            VRL_LOGW("Cannot find any valid answer from %s. Answer cnt:%d", body.c_str(),
                     static_cast<int>(answers.size()));
        }
        return nowMs() + ttl * kMsPerSecond;
    } catch (const std::exception& e) {
        VRL_LOGW("cannot parse result to json. %s", e.what());
        return 0;
    }
}

int64_t queryByOXAliyunDns(const std::string& host, std::vector<std::string>& out) {
    const auto s = VRLHttpSettings::current();
    if (s.httpDnsAccount.empty() || (s.httpDnsHttps.empty() && s.httpDnsPlain.empty())) return 0;
    const std::string path = "/" + encodePathValue(s.httpDnsAccount) + "/d?host=" + host;
    std::string body;
    bool answered = false;
    if (!s.httpDnsHttps.empty()) {
        try {
            body = VRLHttpClient::getIns_()->get(s.httpDnsHttps.host, s.httpDnsHttps.port, path, {},
                                                 s.httpDnsConnectMs, s.httpDnsIoMs);
            answered = true;
        } catch (const HttpException& e) {
            VRL_LOGI("failed to using Aliyun https-DNS, error:%d", e.code);
        }
    }
    if (!answered && !s.httpDnsPlain.empty()) {
        const auto& plain = s.httpDnsPlain[vrl::Random::u32() % s.httpDnsPlain.size()];
        try {
            body = VRLHttpClient::getIns_()->getPlain(plain.host, plain.port, path, {}, s.httpDnsConnectMs,
                                                      s.httpDnsIoMs);
            answered = true;
        } catch (const HttpException& e) {
            VRL_LOGW("failed to using Aliyun http-DNS %s, error:%d", plain.host.c_str(), e.code);
        }
    }
    if (!answered) return 0;

    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body);
    } catch (const std::exception& e) {
        VRL_LOGW("Aliqun query result %s isn't json for host:%s. %s", body.c_str(), host.c_str(), e.what());
        return 0;
    }
    if (!doc.is_object() || !doc.contains("ips")) {
        VRL_LOGW("illegal result json from aliyun httpdns :%s", body.c_str());
        return 0;
    }
    std::vector<std::string> ips;
    try {
        ips = doc.at("ips").get<std::vector<std::string>>();
    } catch (const std::exception& e) {
        VRL_LOGW("illegal result json from aliyun httpdns :%s, exp:%s", body.c_str(), e.what());
        return 0;
    }
    out.clear();
    for (auto& ip : ips) {
        if (isNumericAddress(ip)) {
            out.push_back(std::move(ip));
        } else {
            VRL_LOGW("ignored non-numeric address in answer for %s", host.c_str());
        }
    }
    if (out.empty()) {
        VRL_LOGI("No-result for dns query %s in aliyun httpdns", host.c_str());
        return 0;
    }
    try {
        const int64_t ttl = clampTtl(doc.at("ttl").get<int64_t>());
        return nowMs() + std::max(ttl, kMinCloudTtlSeconds) * kMsPerSecond;
    } catch (const std::exception& e) {
        VRL_LOGW("illegal result json from aliyun httpdns :%s, exp:%s", body.c_str(), e.what());
        return 0;
    }
}

bool check_is_oversea() {
    const auto s = VRLHttpSettings::current();
    if (s.probeSite.empty()) return false;
    try {
        VRLHttpClient::getIns_()->get(s.probeSite.host, s.probeSite.port, "/", {}, s.probeConnectMs, s.probeIoMs);
        return true;
    } catch (const HttpException& e) {
        return e.code >= kFirstReachedCode && e.code <= kLastReachedCode;
    }
}

std::vector<std::string> queryDns(const char* hostText, int reason) {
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
    const auto s = VRLHttpSettings::current();

    const int64_t now = nowMs();
    int64_t last = st.lastCheckOverSea.load();
    if (!s.probeSite.empty() && now - last > s.probeIntervalMs && !st.stopping.load() &&
        st.lastCheckOverSea.compare_exchange_strong(last, now)) {
        try {
            startProbe(last == 0, host);
        } catch (const std::exception& e) {
            // The attempt's time is stored, so the next one comes an hour later.
            VRL_LOGE("cannot start the dns probe: %s", e.what());
        }
    }

    std::vector<std::string> working;
    const int64_t cachedExpiry = get_from_cache(host, working);
    if (cachedExpiry >= now && !working.empty()) return working;

    const bool abroad = st.overSea.load();
    int64_t e = 0;
    if (!abroad && host != s.probeSite.host) {
        e = queryByOXAliyunDns(host, working);
    } else {
        e = queryByStdDOHJson(host, s.dohResolverA, working, kDohPathA);
        if (e < 1) e = queryByStdDOHJson(host, s.dohResolverB, working, kDohPathB);
        if (e < 1) e = queryByOXAliyunDns(host, working);
    }
    if (working.empty()) return fixedList(s, host, abroad);
    if (e > 0) {
        vrl::LockGuard lk(st.cacheMutex);
        auto& entry = st.cache[host];
        if (entry.expiry < e) {
            entry.expiry = e;
            entry.addresses = working;
        }
    }
    return working;
}

void stopProbes(int timeoutMs) { joinProbes(timeoutMs, true); }

void waitForProbes(int timeoutMs) { joinProbes(timeoutMs, false); }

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
    if (stop) st.stopping.store(false);
}

bool isOverSea() { return state().overSea.load(); }

void setOverSeaForTesting(bool abroad) { state().overSea.store(abroad); }

void resetForTesting() {
    auto& st = state();
    stopProbes(kExitJoinMs * 5);
    vrl::LockGuard lk(st.cacheMutex);
    st.cache.clear();
    st.overSea.store(false);
    st.lastCheckOverSea.store(0);
}

}  // namespace Corbalith
