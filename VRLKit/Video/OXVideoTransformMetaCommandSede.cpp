/*
 * Turns transform commands into the JSON text of the data channel and back. Writing goes through
 * to_json and a dump; reading checks the length, parses behind VRLJsonGuard and lets from_json
 * fill a fresh command. The helpers report bad input by throwing, and the two public methods catch
 * std::exception, log it and return an empty buffer or false. No state is kept between calls.
 */
#include "VRLKit/Video/OXVideoTransformMetaCommandSede.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLJsonGuard.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace {

using nlohmann::json;

const char* const kMatrixKeys[OXVideoTransformMeta::kMatrixSize] = {"m00", "m01", "m02", "m10", "m11",
                                                                    "m12", "m20", "m21", "m22"};

// Any JSON number that fits a 64-bit signed field (reals toward zero).
int64_t readInt64(const json& j, const char* key) {
    const json& v = j.at(key);
    // The library's integer test is also true for unsigned values, hence the second test. Its
    // parser stores non-negative integers as unsigned, so ordinary ids read from text take the
    // next branch.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        // 9223372036854775808, one past the signed maximum, would turn negative in the cast below,
        // so it is refused here.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            throw std::out_of_range(std::string(key) + " out of range");
        }
        return static_cast<int64_t>(u);
    }
    // A real keeps the library's own type error when it is not a number.
    const double d = v.get<double>();
    // 2^63 is exact as a double; the range is [-2^63, 2^63).
    constexpr double kLimit = 9223372036854775808.0;
    // The range is checked before the cast because converting a double that does not fit is
    // undefined behaviour. Fractions are cut: 12.9 gives 12 and -12.9 gives -12.
    if (!std::isfinite(d) || d >= kLimit || d < -kLimit) throw std::out_of_range(std::string(key) + " out of range");
    return static_cast<int64_t>(d);
}

float readFloat(const json& j, const char* key) {
    const double d = j.at(key).get<double>();
    // A finite value such as 1e39 has no place in a float, and narrowing it would be undefined, so
    // it is refused first.
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
        throw std::out_of_range(std::string(key) + " out of range");
    }
    return static_cast<float>(d);
}

}  // namespace

void to_json(json& j, const OXVideoTransformMetaCommand& command) {
    j = json{{"opuid", command.opuid},
             {"tuid", command.tuid},
             {"op", command.op},
             {"mh", command.mh},
             {"mv", command.mv}};
    // The presence of "matrix" is itself the flag, so no separate boolean is written. The inactive
    // value is not written either; deserialize sets it.
    if (command.matrix) {
        json m = json::object();
        for (size_t i = 0; i < OXVideoTransformMeta::kMatrixSize; ++i) {
            m[kMatrixKeys[i]] = static_cast<double>(command.m[i]);
        }
        j["matrix"] = std::move(m);
    }
}

void from_json(const json& j, OXVideoTransformMetaCommand& command) {
    command.opuid = readInt64(j, "opuid");
    command.tuid = readInt64(j, "tuid");
    command.op = j.at("op").get<std::string>();
    // Absent mirror members leave the command's present values, so the caller should pass a
    // freshly made command. A throw part way through leaves it half filled.
    if (j.contains("mv")) command.mv = j.at("mv").get<bool>();
    if (j.contains("mh")) command.mh = j.at("mh").get<bool>();
    if (j.contains("matrix")) {
        const json& m = j.at("matrix");
        for (size_t i = 0; i < OXVideoTransformMeta::kMatrixSize; ++i) command.m[i] = readFloat(m, kMatrixKeys[i]);
        command.matrix = true;
    } else {
        command.matrix = false;
    }
}

shared_const_buffer OXVideoTransformMetaCommandSede::serialize(const OXVideoTransformMetaCommand& command) {
    try {
        json j;
        to_json(j, command);
        return shared_const_buffer(j.dump());
    } catch (const std::exception& e) {
        VRL_LOGE("Should not happen: OXVideoTransformMetaCommand to json failed. %s",
                 VRLLogText::escape(e.what()).c_str());
        return shared_const_buffer::EMPTY();
    }
}

bool OXVideoTransformMetaCommandSede::deserialize(shared_const_buffer data,
                                                  std::unique_ptr<OXVideoTransformMetaCommand>& out) {
    const std::string text(reinterpret_cast<const char*>(data.data()), data.size());
    std::string why;
    try {
        // Thrown before parsing, so an oversized payload costs no parse and ends in the same
        // sampled warning as malformed text.
        if (text.size() > kMaxPayloadBytes) throw std::length_error("payload of " + std::to_string(text.size()) + " bytes");
        json j;
        if (!VRLJsonGuard::parse(text, j, &why)) throw std::invalid_argument(why);
        auto command = std::make_unique<OXVideoTransformMetaCommand>();
        // The text has no member for this, so a received command counts as in force, unlike a
        // default-constructed one.
        command->inactive = 0;
        command->m.fill(0.0f);
        from_json(j, *command);
        // Handed over only after from_json has returned, so a throw never exposes a half-read
        // command.
        out = std::move(command);
        return true;
    } catch (const std::exception& e) {
        VRL_LOG_SAMPLED(VRL_LOGW, "failed to prase rawdata as OXVideoTransformMetaCommand json. raw:%s, e:%s",
                        VRLLogText::escape(text, kLogPayloadBytes).c_str(), VRLLogText::escape(e.what()).c_str());
        return false;
    }
}
