#pragma once
// The device selection file "dev_conf2" of one data directory: exactly 1200
// bytes, six zero-padded fields of 200 bytes (microphone name and id,
// speaker name and id, camera name and id), each holding at most 199 bytes
// of text. A missing, short or unreadable file reads as all empty. Writes
// replace the file atomically (0600), so a writer that dies leaves the old
// file whole. One process-wide lock covers every read and write.

#include <cstddef>
#include <string>

#include "VRLSdwan/Utils/VRLMutex.h"

class OXDeviceConfig {
public:
    static constexpr size_t kFieldBytes = 200;
    static constexpr size_t kFileBytes = 6 * kFieldBytes;
    static constexpr size_t kMicNameAt = 0;
    static constexpr size_t kMicIdAt = 200;
    static constexpr size_t kSpeakerNameAt = 400;
    static constexpr size_t kSpeakerIdAt = 600;
    static constexpr size_t kCameraNameAt = 800;
    static constexpr size_t kCameraIdAt = 1000;

    explicit OXDeviceConfig(const std::string& dataDir);

    // The 1200-byte image (all zero when the file is missing or short).
    std::string read_dev_set();
    // Stores one microphone (speaker) name and id pair; false when either is
    // empty or the file could not be written.
    bool write_dev_set(const std::string& name, const std::string& id, bool isMicrophone);
    bool write_camera_set(const std::string& name, const std::string& id);
    // True when either camera field is set.
    bool read_camera_set(std::string& name, std::string& id);

    // The text of the field at `offset` of an image.
    static std::string fieldOf(const std::string& image, size_t offset);

    std::string path;

    static vrl::RecursiveMutex mutex;

private:
    bool writePair(const std::string& name, const std::string& id, size_t nameAt, size_t idAt);
};
