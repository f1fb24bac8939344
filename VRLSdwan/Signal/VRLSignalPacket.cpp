/*
 * Moves a signalling packet between its typed fields and one JSON document. Incoming bytes pass a
 * guarded parse, then from_json keeps the whole document in raw before reading the fields; on the
 * way out to_json lays the current fields over raw, so a changed field wins over the received
 * value. Both directions must use the same short keys.
 */
#include "VRLSdwan/Signal/VRLSignalPacket.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLHex.h"
#include "VRLSdwan/Utils/VRLJsonGuard.h"

using nlohmann::json;

namespace {

constexpr size_t kUuidBytes = 16;

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from what has arrived. It returns only with the buffer full and throws on any other
// error.
void fillRandom(unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("system random source failed");
        }
        got += static_cast<size_t>(r);
    }
}

// A JSON number (and, where allowed, a boolean) as a 64-bit pattern, to be
// narrowed by the caller with a plain cast. Fractions are truncated; a
// floating value beyond 64 bits saturates instead of being undefined.
uint64_t numberBits(const json& doc, const char* key, bool allowBool) {
    const json& v = doc.at(key);
    if (v.is_boolean() && allowBool) return v.get<bool>() ? 1u : 0u;
    // is_number_integer() is also true for unsigned values, so this test comes first.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // A negative number keeps its two's complement pattern: -1 becomes all ones, which numberAs
    // turns back into -1 for int64_t and into 65535 for uint16_t.
    if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        if (std::isnan(d)) return 0;
        // The bounds are 2^64 and 2^63. They are tested before the casts because casting a double
        // outside the target's range is undefined.
        if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
        if (d >= 9223372036854775808.0) return static_cast<uint64_t>(d);
        if (d < -9223372036854775808.0) return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
        return static_cast<uint64_t>(static_cast<int64_t>(d));
    }
    throw json::type_error::create(302, std::string("type must be number, but is ") + v.type_name() + " for key " + key,
                                   &v);
}

template <typename T>
T numberAs(const json& doc, const char* key, bool allowBool = false) {
    return static_cast<T>(numberBits(doc, key, allowBool));
}

}  // namespace

VRLSignalPacket::VRLSignalPacket() : timestamp(vrl::KitClock::serverMs()), uuid(newUuid()) {}

std::string VRLSignalPacket::newUuid() {
    unsigned char b[kUuidBytes];
    fillRandom(b, sizeof(b));
    // Byte 6 carries the version in its high half (0xAB becomes 0x4B), byte 8 the variant in its
    // top two bits (0xFF becomes 0xBF).
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < kUuidBytes; ++i) {
        VRLHex::append(s, b[i]);
        if (i == 3 || i == 5 || i == 7 || i == 9) s.push_back('-');
    }
    return s;
}

void to_json(json& j, const VRLSignalPacket& p) {
    json patch = json::object();
    patch["c"] = p.category;
    patch["g"] = p.type;
    patch["ts"] = p.timestamp;
    patch["s"] = p.sessionId;
    patch["f"] = p.from;
    patch["t"] = p.to;
    patch["l"] = p.ttl;
    // In a merge patch null means delete, so a null option or info leaves no "o" or "i" in the
    // result, even when raw had one.
    patch["o"] = p.option;
    patch["i"] = p.info;
    patch["id"] = p.uuid;
    json doc = p.raw;
    doc.merge_patch(patch);
    j = std::move(doc);
}

void from_json(const json& j, VRLSignalPacket& p) {
    p.raw = j;
    p.category = numberAs<uint16_t>(j, "c", true);
    p.type = numberAs<int32_t>(j, "g", true);
    p.timestamp = numberAs<int64_t>(j, "ts");
    p.sessionId = numberAs<int64_t>(j, "s");
    p.from = numberAs<int64_t>(j, "f");
    p.to = numberAs<int64_t>(j, "t");
    p.ttl = numberAs<uint32_t>(j, "l", true);
    // Reset first, so a missing "o" or "i" reads as null even when p held older values.
    p.option = nullptr;
    p.info = nullptr;
    if (j.is_object()) {
        if (auto it = j.find("o"); it != j.end()) p.option = *it;
        if (auto it = j.find("i"); it != j.end()) p.info = *it;
    }
    const json& id = j.at("id");
    if (!id.is_string()) {
        throw json::type_error::create(302, std::string("type must be string, but is ") + id.type_name() + " for key id",
                                       &id);
    }
    p.uuid = id.get<std::string>();
}

std::string VRLSignalPacket::toString() const {
    json j;
    to_json(j, *this);
    return j.dump(-1, ' ', false, json::error_handler_t::strict);
}

std::shared_ptr<VRLSignalPacket> VRLSignalPacket::initWithData(boost::asio::const_buffer data) {
    const char* bytes = static_cast<const char*>(data.data());
    // Payloads come from other users: a document nested deep enough to
    // exhaust the stack when later copied or written is refused like a
    // syntax error.
    json doc;
    std::string why;
    if (!VRLJsonGuard::parse(bytes, data.size(), doc, &why)) {
        throw json::parse_error::create(101, 0, "signal document refused: " + why, nullptr);
    }
    auto packet = std::make_shared<VRLSignalPacket>();
    // from_json fills a local object, so an exception leaves no half-read packet with the caller.
    VRLSignalPacket parsed = doc.get<VRLSignalPacket>();
    parsed.source = 0;
    *packet = std::move(parsed);
    return packet;
}
