#pragma once
// A signal of the application (category 100), passed through unread, or a
// command to the kit itself (category 1000).

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

class VRLSignalPacket;

class VRLCustomSignal {
public:
    static constexpr uint32_t kDefaultLifetimeSec = 30;

    // Type 0, valid for 30 s, stamped now with a fresh id.
    static std::shared_ptr<VRLCustomSignal> init();

    // A new packet of category 100. It keeps its own "id" and "ts": the
    // receiver sees another id than this object holds.
    std::shared_ptr<VRLSignalPacket> packetOfCustomSignal() const;
    // Accepts category 100 only.
    static std::shared_ptr<VRLCustomSignal> signalFromPacket(const std::shared_ptr<VRLSignalPacket>& packet);
    // Accepts categories 100 and 1000.
    static std::shared_ptr<VRLCustomSignal> signalFromPacket(const VRLSignalPacket& packet);

    // Custom signals have no name table.
    std::string signalString() const { return std::string(); }

    int32_t type = 0;
    int64_t from = 0;
    int64_t to = 0;
    int64_t sessionId = 0;
    uint32_t lifetime = 0;
    int64_t timestamp = 0;
    std::string uuid;
    std::shared_ptr<nlohmann::json> option;
    std::shared_ptr<nlohmann::json> info;

private:
    static std::shared_ptr<VRLCustomSignal> copied(const VRLSignalPacket& packet);
};
