/*
 * Pairs the kit's own format numbers with FFmpeg's and answers layout questions from FFmpeg's
 * pixel descriptors. Construction and assignment from either kind of number fill in the other
 * through the pair table, then fetch the descriptor and plane count. The size, flag and channel
 * queries read that descriptor and have a fallback for when there is none. The table is resolved
 * against the linked library on first use and shared by all objects.
 */
#include "OXKit/base/OXPixelFormatEx.h"

#include <array>
#include <cstddef>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// FFmpeg's side is held as a name because the number behind it belongs to the linked library.
struct Pair {
    int own;
    const char* ffmpeg;  // FFmpeg's short name; null for none
};

// Searched in order: the first match wins in either direction, so several own
// values share one FFmpeg format and come back as the first of them.
constexpr Pair kPairs[] = {
    {15, "yuv420p"},     {18, "yuv420p"},     {21, "yuyv422"},     {6, "rgb24"},        {7, "bgr24"},
    {14, "yuv422p"},     {13, "yuv444p"},     {17, "yuv410p"},     {16, "yuv411p"},     {29, "gray"},
    {15, "yuvj420p"},    {19, "uyvy422"},     {23, "nv12"},        {24, "nv21"},        {0, "argb"},
    {3, "rgba"},         {2, "abgr"},         {1, "bgra"},         {30, "gray16le"},    {64, "rgb48be"},
    {63, "rgb48le"},     {8, "rgb565le"},     {10, "rgb555le"},    {9, "bgr565le"},     {11, "bgr555le"},
    {67, "bgr48be"},     {66, "bgr48le"},     {47, "yuv420p9be"},  {32, "yuv420p9le"},  {50, "yuv420p10be"},
    {35, "yuv420p10le"}, {51, "yuv422p10be"}, {36, "yuv422p10le"}, {49, "yuv444p9be"},  {34, "yuv444p9le"},
    {52, "yuv444p10be"}, {37, "yuv444p10le"}, {48, "yuv422p9be"},  {33, "yuv422p9le"},  {22, "yvyu422"},
    {70, "rgba64be"},    {69, "rgba64le"},    {73, "bgra64be"},    {72, "bgra64le"},    {4, "bgra"},
    {5, "rgba"},         {62, "rgb48le"},     {65, "bgr48le"},     {68, "rgba64le"},    {71, "bgra64le"},
    {20, "uyvy422"},     {74, "bgra"},        {75, "xyz12le"},     {76, "xyz12le"},     {77, "xyz12be"},
    {-1, nullptr},
};

// The count includes the closing -1 entry, which the loops treat as an ordinary pair and not as a
// stop mark.
constexpr size_t kPairCount = sizeof(kPairs) / sizeof(kPairs[0]);

// The linked library's value of each pair, resolved once by name.
const int* ffmpegValues() {
    // A function-local static is initialised once even when several threads arrive first together;
    // afterwards it is only read.
    static const std::array<int, kPairCount> values = [] {
        std::array<int, kPairCount> v{};
        // A name the linked library does not know resolves to -1, the same value as having no
        // FFmpeg format.
        for (size_t i = 0; i < kPairCount; ++i)
            v[i] = kPairs[i].ffmpeg ? static_cast<int>(av_get_pix_fmt(kPairs[i].ffmpeg)) : -1;
        return v;
    }();
    return values.data();
}

constexpr OXPixelFormatEx::PixelFormat kOwnBgraAsRgb = OXPixelFormatEx::Format_RGB32_Mapped;

}  // namespace

OXPixelFormatEx::PixelFormat OXPixelFormatEx::pixelFormatFromFFmpeg(int ffmpeg) {
    const int* values = ffmpegValues();
    // FFmpeg's bgra comes back as own value 1, although 4 and 74 name it too, because 1 stands
    // first in the table.
    for (size_t i = 0; i < kPairCount; ++i)
        if (values[i] == ffmpeg) return static_cast<PixelFormat>(kPairs[i].own);
    return Format_Invalid;
}

int OXPixelFormatEx::pixelFormatToFFmpeg(PixelFormat own) {
    const int* values = ffmpegValues();
    // Own value 15 is listed with yuv420p and yuvj420p and gives yuv420p. An object made from
    // yuvj420p still keeps that FFmpeg number, as init(int) does not convert it back.
    for (size_t i = 0; i < kPairCount; ++i)
        if (kPairs[i].own == own) return values[i];
    return -1;
}

const std::vector<int>& OXPixelFormatEx::pixelFormatsFFmpeg() {
    static const std::vector<int> formats = [] {
        std::vector<int> out;
        // Formats flagged as hardware accelerated are left out, as their descriptors stand for
        // surfaces and not for pixel bytes.
        for (const AVPixFmtDescriptor* d = av_pix_fmt_desc_next(nullptr); d; d = av_pix_fmt_desc_next(d))
            if (!(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) out.push_back(static_cast<int>(av_pix_fmt_desc_get_id(d)));
        return out;
    }();
    return formats;
}

OXPixelFormatEx::OXPixelFormatEx(PixelFormat own) { init(own); }
OXPixelFormatEx::OXPixelFormatEx(int ffmpeg) { init(ffmpeg); }

OXPixelFormatEx& OXPixelFormatEx::operator=(PixelFormat own) {
    init(own);
    return *this;
}

OXPixelFormatEx& OXPixelFormatEx::operator=(int ffmpeg) {
    init(ffmpeg);
    return *this;
}

void OXPixelFormatEx::init(PixelFormat own) {
    m_own = own;
    m_ffmpeg = pixelFormatToFFmpeg(own);
    init();
}

void OXPixelFormatEx::init(int ffmpeg) {
    // The FFmpeg number is kept even when the table has no own value for it, so the layout queries
    // still work while m_own is invalid.
    m_ffmpeg = ffmpeg;
    m_own = pixelFormatFromFFmpeg(ffmpeg);
    init();
}

void OXPixelFormatEx::init() { describe(); }

void OXPixelFormatEx::describe() {
    // Both fields are cleared first because assignment reuses the object: the early return below
    // would otherwise leave the previous format's layout in place.
    m_planes = 0;
    m_desc = nullptr;
    if (m_ffmpeg == -1) {
        VRL_LOGW("Invalid pixel format");
        return;
    }
    const AVPixelFormat f = static_cast<AVPixelFormat>(m_ffmpeg);
    m_desc = av_pix_fmt_desc_get(f);
    const int planes = av_pix_fmt_count_planes(f);
    // FFmpeg reports an unknown format with a negative error code, which becomes zero planes.
    m_planes = planes < 0 ? 0 : planes;
}

int OXPixelFormatEx::bytesPerLine(int width, int plane) const {
    if (!m_desc) return 0;
    // This is the bare row size without alignment padding: yuv420p at width 641 gives 641 for
    // plane 0 and 321 for plane 1. An error from FFmpeg becomes 0.
    const int n = av_image_get_linesize(static_cast<AVPixelFormat>(m_ffmpeg), width, plane);
    return n < 0 ? 0 : n;
}

int OXPixelFormatEx::chromaWidth(int w) const {
    if (!m_desc) return w;
    // Negating around the shift rounds up, so an odd width keeps its last chroma sample: for 5
    // with a shift of 1, -5 >> 1 is -3 and the result is 3, where 5 >> 1 would give 2.
    return -((-w) >> m_desc->log2_chroma_w);
}

int OXPixelFormatEx::chromaHeight(int h) const {
    if (!m_desc) return h;
    // Rounds up as chromaWidth does: 1080 rows with a shift of 1 give 540, and 5 rows give 3.
    return -((-h) >> m_desc->log2_chroma_h);
}

uint64_t OXPixelFormatEx::flags() const { return m_desc ? m_desc->flags : 0; }

int OXPixelFormatEx::channels() const { return m_desc ? m_desc->nb_components : 0; }

// One own value is reported as not RGB whatever FFmpeg's flag says. The test is on m_own, so other
// own values that share its FFmpeg format keep the flag's answer.
bool OXPixelFormatEx::isRGB() const { return (flags() & AV_PIX_FMT_FLAG_RGB) && m_own != kOwnBgraAsRgb; }
