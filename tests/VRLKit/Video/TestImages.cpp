/*
 * Lays out the planes of a test image inside one zero-filled byte vector and keeps the software
 * and hardware image counters in step with construction and destruction. The format decides
 * strides and offsets, and the plane pointers are derived from them once the vector has its final
 * size. A counter rises in the constructor and falls in the matching destructor, so it returns to
 * its earlier value when the image is gone.
 */
#include "tests/VRLKit/Video/TestImages.h"

namespace vrltest {

SoftwareTestImage::SoftwareTestImage(OXPixelFormat format, int width, int height)
    : format_(format), size_{width, height} {
    ref_count_[kRefSw].fetch_add(1);
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    size_t total = 0;
    size_t offsets[kMaxPlanes] = {0, 0, 0, 0};
    // A 5x3 image has 3x2 chroma. I420 puts U at 15 and V at 21, 27 bytes in total; NV12 and NV21
    // put one plane with stride 6 at 15, also 27 bytes.
    switch (format) {
        case OX_PIX_FMT_YUV420P:
            strides_[0] = width;
            strides_[1] = strides_[2] = cw;
            offsets[1] = static_cast<size_t>(width) * height;
            offsets[2] = offsets[1] + static_cast<size_t>(cw) * ch;
            total = offsets[2] + static_cast<size_t>(cw) * ch;
            break;
        case OX_PIX_FMT_NV12:
        case OX_PIX_FMT_NV21:
            strides_[0] = width;
            strides_[1] = cw * 2;
            offsets[1] = static_cast<size_t>(width) * height;
            total = offsets[1] + static_cast<size_t>(cw) * 2 * ch;
            break;
        // Any other format becomes a single packed plane of 4 bytes per pixel.
        default:
            strides_[0] = width * 4;
            total = static_cast<size_t>(width) * 4 * height;
            break;
    }
    bytes_.assign(total, 0);
    // Formats for which planesOf reports 0 still get their first plane pointer.
    const int n = planesOf(format) == 0 ? 1 : planesOf(format);
    for (int i = 0; i < n; ++i) planes_[i] = bytes_.data() + offsets[i];
}

SoftwareTestImage::~SoftwareTestImage() {
    // Whatever state a test left behind, valid_ is true by the time the base destructor runs.
    if (!valid_) valid_ = true;
    ref_count_[kRefSw].fetch_sub(1);
}

HardwareTestImage::HardwareTestImage(int width, int height) : size_{width, height} {
    ref_count_[kRefHw].fetch_add(1);
    valid_ = true;
}

HardwareTestImage::~HardwareTestImage() { ref_count_[kRefHw].fetch_sub(1); }

std::shared_ptr<SoftwareTestImage> makeI420(int width, int height, uint64_t ts) {
    auto img = std::make_shared<SoftwareTestImage>(OX_PIX_FMT_YUV420P, width, height);
    img->setTs(ts);
    return img;
}

}  // namespace vrltest
