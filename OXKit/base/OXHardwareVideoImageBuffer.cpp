/*
 * Holds the layout of an image that lives in a hardware surface and passes pixel access on to the
 * attached interop; with none attached, copies report false and maps return null. The per-plane
 * vectors are sized from the format at construction, and the accessors check a plane index against
 * the same count. The copied-to-host variant points its planes into a byte buffer, which needs the
 * bytes per line to be set before the bytes are handed over.
 */
#include "OXKit/base/OXHardwareVideoImageBuffer.h"

#include <cmath>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr double kMsPerSecond = 1000.0;

}  // namespace

// The vectors take their size from the format's plane count, so a format with no planes leaves
// them empty and every plane index is refused.
OXHardwareVideoImageBuffer::OXHardwareVideoImageBuffer(OXVideoSize size, const OXPixelFormatEx& format)
    : m_format(format),
      m_width(size.width),
      m_height(size.height),
      m_bytes_per_line(static_cast<size_t>(format.planeCount()), 0),
      m_bits(static_cast<size_t>(format.planeCount()), nullptr) {
    ref_count_[kRefHw].fetch_add(1);
    valid_ = true;
}

OXHardwareVideoImageBuffer::~OXHardwareVideoImageBuffer() { ref_count_[kRefHw].fetch_sub(1); }

void OXHardwareVideoImageBuffer::setTs(uint64_t ms) {
    m_ts_seconds.store(static_cast<double>(ms) / kMsPerSecond);
}

uint64_t OXHardwareVideoImageBuffer::getTs() const {
    // Time is stored in seconds as a double, so 33 ms becomes 0.033. The product may land just
    // below a whole number, and rounding keeps a truncating cast from losing a millisecond.
    return static_cast<uint64_t>(std::llround(m_ts_seconds.load() * kMsPerSecond));
}

bool OXHardwareVideoImageBuffer::CopyTo(unsigned char** planes, int* pitches) {
    return m_interop && m_interop->CopyTo(planes, pitches) != 0;
}

bool OXHardwareVideoImageBuffer::CopyTo(void** handle) { return m_interop && m_interop->CopyTo(handle) != 0; }

bool OXHardwareVideoImageBuffer::planeInRange(int plane) const {
    if (plane >= 0 && plane < planeCount()) return true;
    VRL_LOGW("Invalid plane! Valid range is [0, %d)", planeCount());
    return false;
}

// The result counts samples, not bytes: plane 1 of a 1920 wide NV12 image gives 960, while its
// rows take 1920 bytes.
int OXHardwareVideoImageBuffer::planeWidth(int plane) const {
    return plane <= 0 ? m_width : m_format.chromaWidth(m_width);
}

int OXHardwareVideoImageBuffer::planeHeight(int plane) const {
    return plane == 0 ? m_height : m_format.chromaHeight(m_height);
}

int OXHardwareVideoImageBuffer::bytesPerLine(int plane) const {
    return planeInRange(plane) ? m_bytes_per_line[static_cast<size_t>(plane)] : 0;
}

uint8_t* OXHardwareVideoImageBuffer::bits(int plane) {
    return planeInRange(plane) ? m_bits[static_cast<size_t>(plane)] : nullptr;
}

const uint8_t* OXHardwareVideoImageBuffer::constBits(int plane) const {
    return planeInRange(plane) ? m_bits[static_cast<size_t>(plane)] : nullptr;
}

void OXHardwareVideoImageBuffer::setBytesPerLine(int value, int plane) {
    if (planeInRange(plane)) m_bytes_per_line[static_cast<size_t>(plane)] = value;
}

void OXHardwareVideoImageBuffer::setBytesPerLine(const std::vector<int>& values) {
    m_bytes_per_line = values;
    // Missing planes get 0 and surplus values are cut, which keeps the vector as long as the plane
    // count that planeInRange checks against.
    m_bytes_per_line.resize(static_cast<size_t>(planeCount()), 0);
}

void OXHardwareVideoImageBuffer::setBytesPerLine(const int* values) {
    if (!values) return;
    // The array must hold a value for each plane, since its length cannot be checked here.
    for (int p = 0; p < planeCount(); ++p) m_bytes_per_line[static_cast<size_t>(p)] = values[p];
}

float OXHardwareVideoImageBuffer::displayAspectRatio() const {
    // A positive ratio that was set wins; otherwise the size decides, so 1920x1080 gives about
    // 1.78, and an empty size gives 0.
    if (m_aspect > 0) return m_aspect;
    if (m_width > 0 && m_height > 0) return static_cast<float>(m_width) / static_cast<float>(m_height);
    return 0.0f;
}

void* OXHardwareVideoImageBuffer::map(SurfaceType type, void* handle, int plane) {
    return map(type, handle, m_format, plane);
}

void* OXHardwareVideoImageBuffer::map(SurfaceType type, void* handle, const OXPixelFormatEx& format, int plane) {
    // A bad plane returns null without the warning that planeInRange would log.
    if (!m_interop || plane < 0 || plane >= planeCount()) return nullptr;
    const OXPixelFormatEx copy = format;
    return m_interop->map(type, copy, handle, plane);
}

void OXHardwareVideoImageBuffer::unmap(void* handle) {
    if (m_interop) m_interop->unmap(handle);
}

void* OXHardwareVideoImageBuffer::createInteropHandle(void* handle, SurfaceType type, int plane) {
    if (!m_interop || plane < 0 || plane >= planeCount()) return nullptr;
    // The handle is asked for at the plane's own size, so a chroma plane of a 4:2:0 image is half
    // as wide and high as the image.
    return m_interop->createHandle(handle, type, m_format, planeWidth(plane), planeHeight(plane), plane);
}

// Planes are laid one after another with no gap. NV12 at 640x480 with 640 bytes per line puts
// plane 0 at 0 (307200 bytes) and plane 1 at 307200 (153600 bytes). Given only 400000 bytes, plane
// 1 stays null.
void OXHardwareVideoImageBufferCopiedToHost::setHostBytes(shared_const_buffer bytes) {
    // The buffer is taken over first so that the plane pointers refer to the bytes this object
    // keeps alive.
    m_host = std::move(bytes);
    std::vector<uint8_t*>& bits = planePointers();
    uint8_t* base = m_host.empty() ? nullptr : const_cast<uint8_t*>(m_host.bytes());
    size_t offset = 0;
    for (int p = 0; p < planeCount(); ++p) {
        const int line = bytesPerLine(p);
        const int rows = planeHeight(p);
        const size_t need = line > 0 && rows > 0 ? static_cast<size_t>(line) * static_cast<size_t>(rows) : 0;
        const bool fits = base && need > 0 && offset + need <= m_host.size();
        bits[static_cast<size_t>(p)] = fits ? base + offset : nullptr;
        // The offset moves on even when a plane did not fit, so a smaller plane after it cannot be
        // placed over the wrong bytes.
        offset += need;
    }
}
