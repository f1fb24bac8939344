/*
 * Maps an environment text to a host and a port through one shared classification, so both lookups
 * agree on which kind of text they were given. Named environments take their host from the
 * settings store at each call, while their ports are fixed here. A host text is split at its last
 * ":" by both functions.
 */
#include "VRLSdwan/Http/corbalith/VRLHttpOption.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int kDevPort = 1443;
constexpr int kTlsPort = 443;
constexpr int kErrorPort = 80;
constexpr int kDecimal = 10;

enum class Env { Dev, Prod, KelvoDev, KelvoProd, Custom, Error };

Env classify(const std::string& env) {
    // Names match exactly and with case, before the dot test. "Prod" and "localhost:8080" contain
    // no dot, so both end as Error.
    if (env == "dev") return Env::Dev;
    if (env == "prod") return Env::Prod;
    if (env == "kelvodev") return Env::KelvoDev;
    if (env == "kelvoprod") return Env::KelvoProd;
    if (env.find('.') != std::string::npos) return Env::Custom;
    return Env::Error;
}

// The signed decimal after the last ":", as strtol reads it; 443 when there
// is no ":", no number, or one that does not fit an int.
int customPort(const std::string& env) {
    auto colon = env.rfind(':');
    if (colon == std::string::npos) return kTlsPort;
    const char* start = env.c_str() + colon + 1;
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so a stale
    // ERANGE would wrongly select 443.
    errno = 0;
    long v = strtol(start, &end, kDecimal);
    if (end == start || errno == ERANGE || v < INT_MIN || v > INT_MAX) return kTlsPort;
    return static_cast<int>(v);
}

}  // namespace

std::string VRLHttpOption::getSdkServerDomain(std::string env) {
    switch (classify(env)) {
        case Env::Dev: return vrl::settings::http::devHost.get();
        case Env::Prod: return vrl::settings::http::prodHost.get();
        case Env::KelvoDev: return vrl::settings::http::kelvoDevHost.get();
        case Env::KelvoProd: return vrl::settings::http::kelvoProdHost.get();
        case Env::Custom: {
            // The port travels separately; a host with ":port" left on it
            // could never be resolved.
            auto colon = env.rfind(':');
            // "api.example.com:8443" gives "api.example.com" here and 8443 from customPort().
            return colon == std::string::npos ? env : env.substr(0, colon);
        }
        case Env::Error: break;
    }
    VRL_LOGE("env is error");
    return {};
}

int VRLHttpOption::getSdkServerPort(std::string env) {
    switch (classify(env)) {
        case Env::Dev: return kDevPort;
        case Env::Prod:
        case Env::KelvoDev:
        case Env::KelvoProd: return kTlsPort;
        case Env::Custom: return customPort(env);
        case Env::Error: break;
    }
    VRL_LOGE("env is error");
    return kErrorPort;
}
