/*
 * Reads and writes the fixed-size image of the device selection. A write loads the whole image,
 * replaces two fields and puts the whole image back, so the choices for the other devices survive.
 * The lock spans that sequence, or two writers could lose each other's change. It has to be
 * recursive because writePair and read_camera_set hold it while calling read_dev_set, which takes
 * it again.
 */
#include "VRLKit/DeviceUtil/OXDeviceConfig.h"

#include <sys/stat.h>

#include <cstring>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLSafeFile.h"

namespace {
constexpr const char* kFileName = "/dev_conf2";
constexpr mode_t kFileMode = 0600;

void putField(std::string& image, size_t offset, const std::string& text) {
    // Leaves room for the closing zero: a text of 250 bytes keeps its first 199.
    const size_t n = std::min(text.size(), OXDeviceConfig::kFieldBytes - 1);
    // Clears the field first, so no tail of a longer earlier text stays behind.
    std::memset(&image[offset], 0, OXDeviceConfig::kFieldBytes);
    std::memcpy(&image[offset], text.data(), n);
}
}  // namespace

vrl::RecursiveMutex OXDeviceConfig::mutex;

OXDeviceConfig::OXDeviceConfig(const std::string& dataDir) : path(dataDir + kFileName) {}

std::string OXDeviceConfig::read_dev_set() {
    vrl::RecursiveLockGuard lock(mutex);
    std::string image(kFileBytes, '\0');
    VRLSafeFile file;
    if (!file.openRegularForReading(path)) return image;
    size_t got = 0;
    // One read may deliver less than asked for, so it goes on until the image is full or a read
    // gives nothing.
    while (got < kFileBytes) {
        const long n = file.read(&image[got], kFileBytes - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < kFileBytes) {
        // A partial image is dropped whole: with 900 bytes read, even the complete microphone and
        // speaker fields come back empty.
        image.assign(kFileBytes, '\0');
        VRL_LOGW("read_dev_conf_file_size_fail::need %d.\n", static_cast<int>(kFileBytes));
    }
    return image;
}

std::string OXDeviceConfig::fieldOf(const std::string& image, size_t offset) {
    if (image.size() < offset + kFieldBytes) return {};
    const char* p = image.data() + offset;
    // A field of a damaged file may lack its closing zero: its last byte
    // counts as one.
    return std::string(p, strnlen(p, kFieldBytes - 1));
}

bool OXDeviceConfig::writePair(const std::string& name, const std::string& id, size_t nameAt, size_t idAt) {
    vrl::RecursiveLockGuard lock(mutex);
    if (name.empty() || id.empty()) return false;
    std::string image = read_dev_set();
    putField(image, nameAt, name);
    putField(image, idAt, id);
    std::string why;
    if (!VRLSafeFile::replaceAtomically(path, image, kFileMode, &why)) {
        VRL_LOGW("write of the device selection failed: %s", why.c_str());
        return false;
    }
    return true;
}

bool OXDeviceConfig::write_dev_set(const std::string& name, const std::string& id, bool isMicrophone) {
    return isMicrophone ? writePair(name, id, kMicNameAt, kMicIdAt) : writePair(name, id, kSpeakerNameAt, kSpeakerIdAt);
}

bool OXDeviceConfig::write_camera_set(const std::string& name, const std::string& id) {
    return writePair(name, id, kCameraNameAt, kCameraIdAt);
}

bool OXDeviceConfig::read_camera_set(std::string& name, std::string& id) {
    vrl::RecursiveLockGuard lock(mutex);
    const std::string image = read_dev_set();
    name = fieldOf(image, kCameraNameAt);
    id = fieldOf(image, kCameraIdAt);
    // A name without an id also counts as set, so a caller that needs the id has to check it.
    return !name.empty() || !id.empty();
}
