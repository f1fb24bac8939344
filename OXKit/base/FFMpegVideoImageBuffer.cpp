#include "OXKit/base/FFMpegVideoImageBuffer.h"

extern "C" {
#include <libavutil/imgutils.h>
}

#include "VRLKit/Video/OXPixelFormatAV.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

FFMpegVideoImageBuffer::FFMpegVideoImageBuffer(shared_const_buffer bytes, OXPixelFormat format, OXVideoSize size,
                                               int alignment)
    : bytes_(std::move(bytes)), format_(format), width_(size.width), height_(size.height) {
    ref_count_[kRefSw].fetch_add(1);
    if (!bytes_.empty()) {
        // The image never writes through these; the base's interface hands
        // out mutable plane pointers for the copy helpers' sake.
        uint8_t* base = const_cast<uint8_t*>(bytes_.bytes());
        const AVPixelFormat av = vrl::toAVPixelFormat(format_);
        const int need = av != AV_PIX_FMT_NONE && width_ > 0 && height_ > 0
                             ? av_image_get_buffer_size(av, width_, height_, alignment)
                             : -1;
        // Planes that would reach past the bytes are never laid out: a reader
        // of the image would run off the buffer.
        if (need > 0 && static_cast<size_t>(need) <= bytes_.size()) {
            av_image_fill_arrays(planes_, strides_, base, av, width_, height_, alignment);
        } else if (need > 0) {
            VRL_LOGE("image bytes %zu short of %d for format %d %d*%d", bytes_.size(), need, static_cast<int>(format_),
                     width_, height_);
        }
    }
    valid_ = true;
}

FFMpegVideoImageBuffer::~FFMpegVideoImageBuffer() { ref_count_[kRefSw].fetch_sub(1); }

const uint8_t* FFMpegVideoImageBuffer::getRawBuffer() const { return bytes_.empty() ? nullptr : bytes_.bytes(); }
