#include "tests/OXKit/ffmpeg_native/NalTestUnits.h"

#include <cstdint>

namespace vrltest {

namespace {

constexpr uint8_t kH264SeiHeader = 0x06;
// Prefix SEI (type 39), layer 0, temporal id 1.
constexpr uint8_t kHevcSeiHeader[2] = {0x4E, 0x01};
constexpr uint8_t kUserDataUnregistered = 5;
constexpr size_t kUuidBytes = 16;
constexpr uint8_t kSizeStep = 255;
constexpr uint8_t kFill = 0x55;
constexpr uint8_t kTrailing = 0x80;

size_t sizeBytes(size_t payload) { return payload / kSizeStep + 1; }

}  // namespace

std::vector<std::string> nalUnits(const std::string& annexB) {
    const std::string sc("\x00\x00\x01", 3);
    std::vector<std::string> out;
    size_t start = annexB.find(sc);
    while (start != std::string::npos) {
        const size_t payload = start + sc.size();
        size_t next = annexB.find(sc, payload);
        size_t end = next == std::string::npos ? annexB.size() : next;
        if (next != std::string::npos && end > payload && annexB[end - 1] == 0) --end;
        out.push_back(annexB.substr(payload, end - payload));
        start = next;
    }
    return out;
}

std::string lengthPrefixed(const std::vector<std::string>& units) {
    std::string out;
    for (const std::string& u : units) {
        const uint32_t n = static_cast<uint32_t>(u.size());
        out.push_back(static_cast<char>(n >> 24));
        out.push_back(static_cast<char>(n >> 16));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n));
        out += u;
    }
    return out;
}

std::string annexB(const std::vector<std::string>& units, bool shortFirst) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        out += i == 0 && shortFirst ? std::string("\x00\x00\x01", 3) : std::string("\x00\x00\x00\x01", 4);
        out += units[i];
    }
    return out;
}

std::string seiUnit(bool h264, size_t bytes) {
    const size_t header = h264 ? 1 : 2;
    // header, payload type, size bytes, payload, trailing bits
    const size_t fixed = header + 2;
    size_t payload = bytes - fixed;
    while (payload > kUuidBytes && payload + sizeBytes(payload) + fixed > bytes) --payload;
    std::string out;
    if (h264) {
        out.push_back(static_cast<char>(kH264SeiHeader));
    } else {
        out.append(reinterpret_cast<const char*>(kHevcSeiHeader), sizeof(kHevcSeiHeader));
    }
    out.push_back(static_cast<char>(kUserDataUnregistered));
    for (size_t left = payload;; left -= kSizeStep) {
        if (left < kSizeStep) {
            out.push_back(static_cast<char>(left));
            break;
        }
        out.push_back(static_cast<char>(kSizeStep));
    }
    for (size_t i = 0; i < kUuidBytes; ++i) out.push_back(static_cast<char>(0x10 + i));
    out.append(payload - kUuidBytes, static_cast<char>(kFill));
    out.push_back(static_cast<char>(kTrailing));
    return out;
}

}  // namespace vrltest
