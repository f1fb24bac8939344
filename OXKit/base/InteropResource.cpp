/*
 * Translates the platform's pixel-buffer types into the kit's own formats, fills in row pitches a
 * caller left open, and serves OpenGL parameters per plane. Those parameters come from a hook the
 * application sets; each resource keeps the answer for the last type it was asked about. Mapping
 * to a texture is left to other resources, as the one built here refuses it.
 */
#include "OXKit/base/InteropResource.h"

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace cv {

std::atomic<PixelFormatExToGL> g_OXPixelFormatExToGL{nullptr};

namespace {

struct CvPair {
    uint32_t cv;
    OXPixelFormatEx::PixelFormat own;
};

// Both bi-planar types become NV12, so the own format no longer tells them apart.
constexpr CvPair kCvPairs[] = {
    {cvstub::kFormat420Planar, OXPixelFormatEx::Format_YUV420P},
    {cvstub::kFormat422Uyvy, OXPixelFormatEx::Format_UYVY},
    {cvstub::kFormat420BiPlanarFull, OXPixelFormatEx::Format_NV12},
    {cvstub::kFormat420BiPlanarVideo, OXPixelFormatEx::Format_NV12},
    {cvstub::kFormat422Yuyv, OXPixelFormatEx::Format_YUYV},
    {cvstub::kFormat32Bgra, OXPixelFormatEx::Format_BGRA32},
    {cvstub::kFormat24Rgb, OXPixelFormatEx::Format_RGB24},
};

constexpr int kPackedBytesPerPixel = 2;

// A positive pitch is kept as the caller gave it, even when it differs from the computed one.
void fillMissing(int& pitch, int value) {
    if (pitch <= 0) pitch = value;
}

}  // namespace

OXPixelFormatEx::PixelFormat format_from_cv(uint32_t cvFormat) {
    for (const CvPair& p : kCvPairs)
        if (p.cv == cvFormat) return p.own;
    return OXPixelFormatEx::Format_Invalid;
}

bool InteropResource::stridesForWidth(uint32_t cvFormat, int width, int* pitches,
                                      OXPixelFormatEx::PixelFormat* format) {
    // The format is stored before the type is judged, so a BGRA buffer reports Format_BGRA32
    // although the function then returns false.
    if (format) *format = format_from_cv(cvFormat);
    switch (cvFormat) {
        case cvstub::kFormat422Uyvy:
        // Packed 4:2:2 averages two bytes per pixel: width 1280 gives a pitch of 2560. Only the
        // first pitch is touched.
        case cvstub::kFormat422Yuyv: fillMissing(pitches[0], width > 0 ? kPackedBytesPerPixel * width : width); return true;
        case cvstub::kFormat420BiPlanarFull:
        case cvstub::kFormat420BiPlanarVideo:
            // The chroma plane holds half as many samples per row but two bytes for each, so its
            // pitch equals the luma pitch.
            fillMissing(pitches[1], width);
            fillMissing(pitches[0], width);
            return true;
        case cvstub::kFormat420Planar:
            // Three planes mean that pitches needs three entries; width 1280 gives 1280, 640 and
            // 640.
            fillMissing(pitches[1], width / 2);
            fillMissing(pitches[2], width / 2);
            fillMissing(pitches[0], width);
            return true;
        default: return false;
    }
}

void InteropResource::getParametersGL(uint32_t cvFormat, int* internalFormat, unsigned* format, unsigned* dataType,
                                      int plane) {
    // The hook fills all planes in one call, so asking for planes 0 and 1 of the same type in turn
    // calls it once.
    if (cvFormat != m_cv_format) {
        const OXPixelFormatEx fmt(format_from_cv(cvFormat));
        // Loading the pointer once makes the null test and the call see the same hook, even if the
        // application changes it in between.
        const PixelFormatExToGL hook = g_OXPixelFormatExToGL.load();
        if (!hook)
            VRL_LOGE("getParametersGL not supported because g_OXPixelFormatExToGL is null.");
        else if (!hook(fmt, m_internal_format, m_format, m_data_type))
            VRL_LOGE("SHOULD NOT HAPPEN: failed to get iformat, format, dtype from fmt:%d", fmt.pixelFormatFFmpeg());
        m_cv_format = cvFormat;
    }
    // The check follows the refresh: a plane out of range leaves the outputs unwritten but may
    // still have updated the kept values.
    if (plane < 0 || plane >= kMaxGLPlanes) return;
    if (internalFormat) *internalFormat = m_internal_format[plane];
    if (format) *format = static_cast<unsigned>(m_format[plane]);
    if (dataType) *dataType = static_cast<unsigned>(m_data_type[plane]);
}

bool InteropResourceCVPixelBuffer::map(const cvstub::PixelBufferRef&, unsigned int*, int, int, int) {
    VRL_LOGW("InteropResourceCVPixelBuffer not supported.");
    return false;
}

std::shared_ptr<InteropResource> CreateInteropCVPixelbuffer() {
    return std::make_shared<InteropResourceCVPixelBuffer>();
}

}  // namespace cv
