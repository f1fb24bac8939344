/*
 * Controls a datagram proxy through JSON commands to the test service. The constructor adds the
 * proxy and keeps the id from the answer, which set, stats and the destructor use to name it, so
 * the service must outlive this object.
 */
#include "tests/support/TestImpairProxy.h"

namespace vrltest {

// The seed is left out: only the constructor sends it, with "add".
nlohmann::json Impairment::toJson() const {
    return {{"loss", loss}, {"delay_ms", delayMs}, {"jitter_ms", jitterMs}, {"dup", dup},
            {"reorder", reorder}, {"reorder_ms", reorderMs}, {"rate_kbps", rateKbps}, {"queue_ms", queueMs}};
}

TestImpairProxy::TestImpairProxy(TestService& service, int targetPort, const Impairment& impairment)
    : service_(service) {
    nlohmann::json cmd = impairment.toJson();
    cmd["role"] = "impair";
    cmd["cmd"] = "add";
    cmd["target"] = "127.0.0.1:" + std::to_string(targetPort);
    cmd["seed"] = impairment.seed;
    const auto answer = service_.command(cmd);
    // Without "ok" the id stays -1 and the port 0, so ok() is false and the destructor sends no
    // "remove".
    if (answer.value("ok", false)) {
        id_ = answer.value("id", -1);
        port_ = answer.value("port", 0);
    }
}

TestImpairProxy::~TestImpairProxy() {
    if (id_ >= 0) service_.command({{"role", "impair"}, {"cmd", "remove"}, {"id", id_}});
}

bool TestImpairProxy::set(const Impairment& impairment) {
    nlohmann::json cmd = impairment.toJson();
    cmd["role"] = "impair";
    cmd["cmd"] = "set";
    cmd["id"] = id_;
    return service_.command(cmd).value("ok", false);
}

nlohmann::json TestImpairProxy::stats() { return service_.command({{"role", "impair"}, {"cmd", "stats"}, {"id", id_}}); }

}  // namespace vrltest
