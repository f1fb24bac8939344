// What the REST layer costs besides the network: building and signing a
// request body on the caller's thread, turning a reply into the
// completion's arguments on a worker, and redacting a reply for the log.
// Each beside its bare outside reference (nlohmann dump/parse, OpenSSL's
// one-shot HMAC), so the difference is the layer's own work.
//
//   bench_restapi [--benchmark_filter=...]

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <benchmark/benchmark.h>

#include <cstring>

#include "VRLSdwan/Http/corbalith/VRLJsonBody.h"
#include "VRLSdwan/Http/corbalith/VRLLogRedact.h"
#include "VRLSdwan/Http/corbalith/VRLRestRequest.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"

namespace {

using nlohmann::json;

constexpr const char* kSecret = "application-secret";
constexpr int kRelays = 8;

// The body of a new live room: the largest body the kit builds.
json roomBody() {
    return json{{"title", "weekly review"},   {"details", "team call, screen and audio"},
                {"startTime", 1700000000000}, {"endTime", 1700003600000},
                {"enablePlayback", true},     {"enableChat", true},
                {"allowWatcherChat", true},   {"allowAnonymousChat", false},
                {"messageNeedCheck", false},  {"foreign", false},
                {"replayTranscode", true},    {"assistants", {"1001", "1002"}},
                {"enterpriseId", "e-42"},     {"resolutionType", "RESOLUTION_720P"}};
}

// A relay list with keys: the most frequent sizeable reply.
std::string relayReply() {
    json list = json::array();
    for (int i = 0; i < kRelays; ++i) {
        list.push_back({{"address", "10.0.0." + std::to_string(i) + ":7000"}, {"pubkey", std::string(66, 'a')}});
    }
    return json{{"responseHeader", {{"status", 200}}}, {"response", list}}.dump();
}

void BM_BodyAndSignature(benchmark::State& state) {
    const json body = roomBody();
    for (auto _ : state) {
        const std::string text = vrl::compactJson(body);
        benchmark::DoNotOptimize(VRLCommonUtil::signature("appId=A1" + text, kSecret));
    }
}
BENCHMARK(BM_BodyAndSignature);

void BM_Reference_DumpAndHmac(benchmark::State& state) {
    const json body = roomBody();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        const std::string text = "appId=A1" + body.dump();
        HMAC(EVP_sha256(), kSecret, static_cast<int>(strlen(kSecret)),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
        benchmark::DoNotOptimize(mac);
    }
}
BENCHMARK(BM_Reference_DumpAndHmac);

void BM_DeliverReply(benchmark::State& state) {
    const std::string reply = relayReply();
    int status = 0;
    const HttpCompletion completion = [&](std::shared_ptr<json>, int s, HttpResult, int) { status = s; };
    for (auto _ : state) {
        vrl::CompletionOnce done(completion, "bench");
        vrl::deliverRestReply(reply, done, false);
    }
    benchmark::DoNotOptimize(status);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_DeliverReply);

void BM_Reference_Parse(benchmark::State& state) {
    const std::string reply = relayReply();
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(reply));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_Reference_Parse);

void BM_RedactReplyForLog(benchmark::State& state) {
    const std::string reply = relayReply();
    for (auto _ : state) benchmark::DoNotOptimize(vrl::replyForLog(reply));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_RedactReplyForLog);

}  // namespace

BENCHMARK_MAIN();
