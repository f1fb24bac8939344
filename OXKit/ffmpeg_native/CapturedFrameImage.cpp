/*
 * Presents a captured picture's bytes as an image by pointing planes into them without a copy;
 * bytes_ is held as long as the image, which those pointers rely on.
 */
#include "OXKit/ffmpeg_native/CapturedFrameImage.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include "VRLKit/Video/OXPixelFormatAV.h"

namespace {
constexpr int kPackedRows = 1;
}

CapturedFrameImage::CapturedFrameImage(shared_const_buffer bytes, int format, int width, int height)
    : bytes_(std::move(bytes)),
      format_(format < 0 ? OX_PIX_FMT_NONE : vrl::fromAVPixelFormat(static_cast<AVPixelFormat>(format))),
      size_{width, height} {
    ref_count_[kRefSw].fetch_add(1);
    if (format >= 0 && width > 0 && height > 0) {
        // Packed, a 4x2 YUV 4:2:0 picture needs 8 + 2 + 2 = 12 bytes; with fewer, or a negative
        // error code, no planes are set here, so none can point past the bytes.
        const int need = av_image_get_buffer_size(static_cast<AVPixelFormat>(format), width, height, kPackedRows);
        if (need > 0 && static_cast<size_t>(need) <= bytes_.size()) {
            uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
            int strides[4] = {0, 0, 0, 0};
            // The planes point into shared read-only bytes; nothing writes
            // through them.
            av_image_fill_arrays(planes, strides, const_cast<uint8_t*>(bytes_.bytes()),
                                 static_cast<AVPixelFormat>(format), width, height, kPackedRows);
            for (int i = 0; i < kMaxPlanes; ++i) {
                planes_[i] = planes[i];
                strides_[i] = strides[i];
            }
        }
    }
    // Set even when no planes were laid out, so it does not tell that there are any.
    valid_ = true;
}

CapturedFrameImage::~CapturedFrameImage() { ref_count_[kRefSw].fetch_sub(1); }
