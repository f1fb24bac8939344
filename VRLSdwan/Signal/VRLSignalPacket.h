#pragma once
// One signalling message between two users (or a user and the service). It
// travels as one compact JSON text with sorted keys inside a signal datagram.
// A received packet keeps its whole document in `raw`, so members this build
// does not know survive when the packet is written again.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <nlohmann/json.hpp>

class VRLSignalPacket {
public:
    // Stamps a new packet: server-aligned now and a fresh random UUID; every
    // other field zero or null.
    VRLSignalPacket();

    // The compact JSON form: `raw` with the ten fields merged in as a JSON
    // merge patch, keys sorted at every level, raw UTF-8. Throws the JSON
    // library's type error when a text is not valid UTF-8.
    std::string toString() const;

    // Parses one JSON text into a new packet; `source` stays 0. Throws the
    // JSON library's error on a bad text, a missing member or a wrong type.
    static std::shared_ptr<VRLSignalPacket> initWithData(boost::asio::const_buffer data);

    // A random version-4 UUID in its 36-character lower-case form, from the
    // system's random source.
    static std::string newUuid();

    uint16_t category = 0;
    int64_t timestamp = 0;
    int64_t from = 0;
    int64_t to = 0;
    uint32_t ttl = 0;
    std::string uuid;
    int32_t type = 0;
    int64_t sessionId = 0;
    nlohmann::json option;
    nlohmann::json info;
    nlohmann::json raw;
    // How the packet reached the kit (1: the signal channel); never written.
    int32_t source = 0;
};

void to_json(nlohmann::json& j, const VRLSignalPacket& packet);
void from_json(const nlohmann::json& j, VRLSignalPacket& packet);
