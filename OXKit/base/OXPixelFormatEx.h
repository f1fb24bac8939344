#pragma once
// A pixel-format descriptor in the library's own numbering, with FFmpeg's
// format, plane count and descriptor beside it. The own numbering is fixed
// (applications and stored settings carry it); it is mapped to the linked
// FFmpeg by format name, so a library release that renumbers its formats
// changes nothing here.

#include <cstdint>
#include <vector>

extern "C" {
struct AVPixFmtDescriptor;
}

class OXPixelFormatEx {
public:
    enum PixelFormat : int32_t {
        Format_Invalid = -1,
        Format_ARGB32 = 0,
        Format_BGRA32 = 1,
        Format_ABGR32 = 2,
        Format_RGBA32 = 3,
        Format_RGB32 = 4,
        Format_BGR32 = 5,
        Format_RGB24 = 6,
        Format_BGR24 = 7,
        Format_RGB565 = 8,
        Format_BGR565 = 9,
        Format_RGB555 = 10,
        Format_BGR555 = 11,
        Format_AYUV444 = 12,
        Format_YUV444P = 13,
        Format_YUV422P = 14,
        Format_YUV420P = 15,
        Format_YUV411P = 16,
        Format_YUV410P = 17,
        Format_YV12 = 18,
        Format_UYVY = 19,
        Format_VYUY = 20,
        Format_YUYV = 21,
        Format_YVYU = 22,
        Format_NV12 = 23,
        Format_NV21 = 24,
        Format_IMC1 = 25,
        Format_IMC2 = 26,
        Format_IMC3 = 27,
        Format_IMC4 = 28,
        Format_Y8 = 29,
        Format_Y16 = 30,
        Format_Jpeg = 31,
        Format_YUV420P9LE = 32,
        Format_YUV444P9LE = 34,
        Format_YUV420P10LE = 35,
        Format_RGB48 = 62,
        Format_RGB48LE = 63,
        Format_RGB48BE = 64,
        Format_BGRA64 = 71,
        Format_RGB32_Mapped = 74,
        Format_XYZ12 = 75,
        Format_XYZ12LE = 76,
        Format_XYZ12BE = 77,
        // The highest value of the numbering.
        Format_Last = 77,
    };

    OXPixelFormatEx() = default;
    OXPixelFormatEx(PixelFormat own);  // NOLINT: a value type built from either numbering
    explicit OXPixelFormatEx(int ffmpeg);
    OXPixelFormatEx& operator=(PixelFormat own);
    OXPixelFormatEx& operator=(int ffmpeg);
    void init(PixelFormat own);
    void init(int ffmpeg);
    // Plane count and descriptor again from the stored FFmpeg format.
    void init();

    PixelFormat pixelFormat() const { return m_own; }
    int pixelFormatFFmpeg() const { return m_ffmpeg; }
    int planeCount() const { return m_planes; }
    const AVPixFmtDescriptor* descriptor() const { return m_desc; }
    bool isValid() const { return m_own != Format_Invalid; }

    bool operator==(const OXPixelFormatEx& o) const { return m_own == o.m_own; }
    bool operator==(PixelFormat own) const { return m_own == own; }
    bool operator==(int ffmpeg) const { return m_ffmpeg == ffmpeg; }

    // FFmpeg's line size of this format for `width` on `plane`.
    int bytesPerLine(int width, int plane) const;
    int chromaWidth(int w) const;
    int chromaHeight(int h) const;
    uint64_t flags() const;
    int channels() const;
    bool isRGB() const;

    // The table lookups; -1 for a value found nowhere.
    static PixelFormat pixelFormatFromFFmpeg(int ffmpeg);
    static int pixelFormatToFFmpeg(PixelFormat own);
    // Every FFmpeg format that is not a hardware-acceleration format, in
    // FFmpeg's descriptor order; computed once for the process.
    static const std::vector<int>& pixelFormatsFFmpeg();

private:
    void describe();

    PixelFormat m_own = Format_Invalid;
    int m_ffmpeg = -1;
    int m_planes = 0;
    const AVPixFmtDescriptor* m_desc = nullptr;
};
