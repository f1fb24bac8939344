// libFuzzer entry for the DNS-over-HTTPS answer reader: any body either
// yields at most 16 numeric addresses with a TTL in range, or is refused
// with no address kept. Built only with clang
// (-fsanitize=fuzzer,address,undefined).

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VRLSdwan/Http/corbalith/OXCustomDNS.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        setStdoutLevel(5);
        return true;
    }();
    (void)quiet;
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> out{"stale"};
    const int64_t ttl = Corbalith::parseDohAnswer(body, "fuzz.test.invalid", out);
    if (ttl < 0) {
        if (ttl != -1 || !out.empty()) __builtin_trap();
        return 0;
    }
    if (ttl > INT32_MAX || out.empty() || out.size() > 16) __builtin_trap();
    for (const auto& a : out) {
        unsigned char buf[16];
        if (inet_pton(AF_INET, a.c_str(), buf) != 1 && inet_pton(AF_INET6, a.c_str(), buf) != 1) __builtin_trap();
    }
    return 0;
}
