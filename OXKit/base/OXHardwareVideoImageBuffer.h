#pragma once
// A video image whose planes stay in a hardware surface. The pixels are
// reached only through the attached surface interop (map, or a copy where the
// interop offers one); the image itself holds the layout: size, format, bytes
// per line, time stamp and display aspect ratio.

#include <atomic>
#include <memory>
#include <vector>

#include "OXKit/base/OXPixelFormatEx.h"
#include "OXKit/base/VideoSurfaceInterop.h"
#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class OXHardwareVideoImageBuffer : public OXVideoImageBuffer {
public:
    OXHardwareVideoImageBuffer(OXVideoSize size, const OXPixelFormatEx& format);
    ~OXHardwareVideoImageBuffer() override;

    void* getNativeBufferObj() override { return this; }
    OXVideoSize getImageSize() const override { return OXVideoSize{m_width, m_height}; }
    bool isDMA() const override { return true; }
    bool isHardwareOwnedBuffer() override { return true; }
    const uint8_t* getRawBuffer() const override { return nullptr; }
    uint64_t getRawBufferSize() const override { return 0; }
    OXPixelFormat getPixelFormat() const override { return m_reported_format; }
    void setTs(uint64_t ms) override;
    uint64_t getTs() const override;
    bool CopyTo(unsigned char** planes, int* pitches) override;
    bool CopyTo(void** handle) override;
    OXPixelFormat getPixelFormatForEncoder() const override { return kHardwareSurfaceFormat; }
    void retain() override {}
    void release() override {}
    void free() override {}
    int32_t getOwnMode() const override { return kOwnModeHardware; }

    int channelCount() const { return m_format.isValid() ? m_format.channels() : 0; }
    int planeCount() const { return m_format.planeCount(); }
    bool isValid() const { return m_width > 0 && m_height > 0 && m_format.isValid(); }
    const OXPixelFormatEx& format() const { return m_format; }

    int planeWidth(int plane) const;
    int planeHeight(int plane) const;
    int bytesPerLine(int plane) const;
    uint8_t* bits(int plane);
    const uint8_t* constBits(int plane) const;
    void setBytesPerLine(int value, int plane);
    void setBytesPerLine(const std::vector<int>& values);
    void setBytesPerLine(const int* values);
    int effectiveBytesPerLine(int plane) const { return m_format.bytesPerLine(m_width, plane); }

    float displayAspectRatio() const;
    void setDisplayAspectRatio(float ratio) { m_aspect = ratio; }

    void setInterop(std::shared_ptr<VideoSurfaceInterop> interop) { m_interop = std::move(interop); }
    const std::shared_ptr<VideoSurfaceInterop>& interop() const { return m_interop; }
    void setNot2DMappableForTesting(bool v) { m_not_2d_mappable = v; }
    bool isNot2DMappableForTesting() const { return m_not_2d_mappable; }

    void* map(SurfaceType type, void* handle, int plane);
    void* map(SurfaceType type, void* handle, const OXPixelFormatEx& format, int plane);
    void unmap(void* handle);
    void* createInteropHandle(void* handle, SurfaceType type, int plane);

    static constexpr int32_t kOwnModeHardware = 0;

protected:
    bool planeInRange(int plane) const;
    std::vector<uint8_t*>& planePointers() { return m_bits; }

private:
    OXPixelFormatEx m_format;
    // Hardware images report no software format; the encoder asks for the
    // surface format instead.
    const OXPixelFormat m_reported_format = OX_PIX_FMT_NONE;
    int32_t m_width;
    int32_t m_height;
    std::shared_ptr<VideoSurfaceInterop> m_interop;
    std::vector<int> m_bytes_per_line;
    std::vector<uint8_t*> m_bits;
    std::atomic<double> m_ts_seconds{0.0};
    float m_aspect = 0.0f;
    bool m_not_2d_mappable = false;
};

// The same image with its planes copied to host memory: the copy's bytes are
// its raw buffer and the plane pointers point into them.
class OXHardwareVideoImageBufferCopiedToHost : public OXHardwareVideoImageBuffer {
public:
    using OXHardwareVideoImageBuffer::OXHardwareVideoImageBuffer;

    const uint8_t* getRawBuffer() const override { return m_host.empty() ? nullptr : m_host.bytes(); }
    uint64_t getRawBufferSize() const override { return m_host.size(); }

    // Takes the copied bytes and lays the planes over them with the bytes per
    // line already set; planes that would reach past the bytes stay null.
    void setHostBytes(shared_const_buffer bytes);

private:
    shared_const_buffer m_host = shared_const_buffer::EMPTY();
};
