/*
 * Turns each report record into its JSON envelope. nlohmann/json finds the to_json overloads when
 * a record is converted, and they share one order: j becomes an empty object, the header is
 * written, then the body is built from the common identifiers, completed and moved in. The key
 * strings are the format itself, so renaming one changes what is sent.
 */
#include "VRLKit/CallQuality/VRLRealTimeRecords.h"

#include <nlohmann/json.hpp>

namespace {

void putHeader(nlohmann::json& j, const VRLQRealTimeHeader& h) {
    j["id"] = h.id;
    j["ts"] = h.ts;
    j["type"] = h.type;
}

nlohmann::json idsOf(const VRLQRealTimeBodyIds& b) {
    // A brace list of string-and-value pairs becomes a JSON object, so callers can add further
    // keys to it.
    return {{"s", b.s}, {"uu", b.uu}, {"u", b.u}, {"t", b.t}};
}

nlohmann::json statusValue(const VRLQRealTimeCallStatusModel::value& v) {
    return {{"min", v.min}, {"max", v.max}, {"average", v.average}};
}

// Floats are widened to double as they are, so 0.1f reads 0.10000000149011612.
nlohmann::json cpuValue(const VRLQRealTimeCPUDataModel::value& v) {
    return {{"min", static_cast<double>(v.min)},
            {"max", static_cast<double>(v.max)},
            {"average", static_cast<double>(v.average)},
            {"median", static_cast<double>(v.median)}};
}

}  // namespace

void to_json(nlohmann::json& j, const VRLQRealTimeXLAModel& m) {
    j = nlohmann::json::object();
    putHeader(j, m);
    auto body = idsOf(m.body);
    // Created as an array up front, so a report without members carries [] and not null.
    auto d = nlohmann::json::array();
    for (const auto& v : m.body.d) {
        d.push_back({{"XR", static_cast<double>(v.XR)},
                     {"Xa", static_cast<double>(v.Xa)},
                     {"Xv", static_cast<double>(v.Xv)},
                     {"u", v.u}});
    }
    body["d"] = std::move(d);
    j["body"] = std::move(body);
}

void to_json(nlohmann::json& j, const VRLQRealTimeCallStatusModel& m) {
    j = nlohmann::json::object();
    putHeader(j, m);
    auto body = idsOf(m.body);
    const auto& d = m.body.d;
    // nwr is a single number; the other entries hold min, max and average.
    body["d"] = {{"score", statusValue(d.score)}, {"ld", statusValue(d.ld)},
                 {"lu", statusValue(d.lu)},       {"jc", statusValue(d.jc)},
                 {"RTT", statusValue(d.RTT)},     {"bwu", statusValue(d.bwu)},
                 {"bwd", statusValue(d.bwd)},     {"jlr", statusValue(d.jlr)},
                 {"nwr", d.nwr},                  {"local_rtt", statusValue(d.local_rtt)},
                 {"local_loss", statusValue(d.local_loss)}};
    j["body"] = std::move(body);
}

void to_json(nlohmann::json& j, const VRLQRealTimeCallDataModel& m) {
    j = nlohmann::json::object();
    putHeader(j, m);
    auto body = idsOf(m.body);
    // These two fields sit directly in the body, with no d.
    body["r"] = m.body.r;
    body["c"] = m.body.c;
    j["body"] = std::move(body);
}

void to_json(nlohmann::json& j, const VRLQRealTimeCPUDataModel& m) {
    j = nlohmann::json::object();
    putHeader(j, m);
    auto body = idsOf(m.body);
    const auto& d = m.body.d;
    // GPU records use this form too and differ by type; their time_usage is all zeros.
    body["d"] = {{"total", cpuValue(d.total)}, {"total_self", cpuValue(d.total_self)},
                 {"time_usage", cpuValue(d.time_usage)}};
    j["body"] = std::move(body);
}
