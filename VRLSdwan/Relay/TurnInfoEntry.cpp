#include "VRLSdwan/Relay/TurnInfoEntry.h"

#include <limits>
#include <stdexcept>

#include "VRLSdwan/Utils/VRLJsonNumber.h"

namespace {

int64_t readId(const nlohmann::json& v) {
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        size_t used = 0;
        const long long id = std::stoll(s, &used, 10);
        // The text itself is a relay's (or a spoofer's) and may be long: only
        // its length goes into the reason, which is logged.
        if (used != s.size())
            throw std::invalid_argument("Id is not a decimal number (a text of " + std::to_string(s.size()) +
                                        " bytes)");
        return id;
    }
    const auto id = VRLJsonNumber::wholeIn(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    if (!id) throw std::out_of_range("Id is not a whole number");
    return *id;
}

// A port a relay reports is a whole number a UDP port can be.
constexpr int64_t kMinPort = 1;
constexpr int64_t kMaxPort = 65535;

// Field `key` of `j` as a whole number within [lo, hi]; anything else refuses
// the entry (a cast of 1e300 to an integer is undefined, and a large integer
// would wrap to a small one).
int32_t wholeField(const nlohmann::json& j, const char* key, int64_t lo, int64_t hi) {
    const auto v = VRLJsonNumber::wholeIn(j.at(key), lo, hi);
    if (!v) throw std::out_of_range(std::string(key) + " is not a whole number in its range");
    return static_cast<int32_t>(*v);
}

int32_t intOrZero(const nlohmann::json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return static_cast<int32_t>(v.get<int64_t>());
    return 0;
}

}  // namespace

void to_json(nlohmann::json& j, const TurnInfoEntry& e) {
    j = nlohmann::json{{"Id", e.Id}, {"Seq", e.Seq}, {"Udp", e.Udp}, {"InnerIp", e.InnerIp}};
}

void from_json(const nlohmann::json& j, TurnInfoEntry& e) {
    e.Id = readId(j.at("Id"));
    using Limits = std::numeric_limits<int32_t>;
    e.Seq = j.contains("Seq") ? wholeField(j, "Seq", Limits::min(), Limits::max()) : 0;
    e.Udp = j.at("Udp").get<std::string>();
    e.InnerIp = j.contains("InnerIp") ? j.at("InnerIp").get<std::string>() : std::string();
}

void to_json(nlohmann::json& j, const TurnInfoAddEntry& e) {
    j = nlohmann::json{{"Id", e.Id}, {"Ip", e.Ip}, {"Port", e.Port}};
}

void from_json(const nlohmann::json& j, TurnInfoAddEntry& e) {
    e.Id = readId(j.at("Id"));
    e.Ip = j.at("Ip").get<std::string>();
    e.Port = wholeField(j, "Port", kMinPort, kMaxPort);
}

namespace turninfo {

bool isChangeItem(const nlohmann::json& element) {
    if (!element.is_object()) return false;
    const auto it = element.find("C");
    if (it == element.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) return it->get_ref<const std::string&>() == "true";
    // The integer part is compared; a value beyond every integer is no mark.
    if (it->is_number()) {
        const double c = it->get<double>();
        return c >= 1 && c < 2;
    }
    return false;
}

bool namesMember(const nlohmann::json& element, int64_t uid) {
    if (!element.is_object()) return false;
    const auto it = element.find("Id");
    if (it == element.end()) return false;
    if (it->is_number_unsigned()) return uid >= 0 && it->get<uint64_t>() == static_cast<uint64_t>(uid);
    if (it->is_number_integer()) return it->get<int64_t>() == uid;
    if (it->is_string()) return it->get_ref<const std::string&>() == std::to_string(uid);
    return false;
}

SeqPair parseSeqPair(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("me") || !j.contains("peer"))
        throw std::invalid_argument("sequence pair needs \"me\" and \"peer\"");
    return SeqPair{intOrZero(j.at("me")), intOrZero(j.at("peer"))};
}

nlohmann::json makeSeqPair(int32_t me, int32_t peer) { return nlohmann::json{{"me", me}, {"peer", peer}}; }

}  // namespace turninfo
