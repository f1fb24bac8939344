/*
 * Scales 32-bit BGRA pictures and writes them as JPEG or PNG files. SaveScaledImage passes its
 * input through ScaleImage and then SaveImage, which checks the pixels, opens the file and picks
 * the encoder from the path. Both encoders pull one row at a time through RowToRgb, so alpha is
 * dropped and no full RGB copy is built. The encoders leave the FILE open on success and failure
 * alike, and SaveImage flushes and closes it.
 */
#include "OXKit/ScreenRecorder/screen/ImageFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <strings.h>
#include <vector>

#include <jpeglib.h>
#include <libyuv.h>
#include <png.h>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace image_files {
namespace {

constexpr int kBgraBytes = 4;
constexpr int kRgbBytes = 3;
constexpr int kJpegQuality = 90;  // the 0.9 lossy quality of the stored pictures
constexpr char kJpegExtension[] = "jpg";

// The last dot counts only when it lies after the last slash, so "/a.jpg/shot" has no extension.
// "shot.JPG" matches, while "shot.jpeg" does not and becomes a PNG.
bool IsJpegPath(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    return strcasecmp(path.c_str() + dot + 1, kJpegExtension) == 0;
}

// Opens the path for writing without following a final link and refuses
// anything that is not a regular file.
FILE* OpenForWrite(const std::string& path) {
    // An existing file is emptied here, before any encoding, so a save that fails later can leave
    // an empty or partial file. O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Checks the opened descriptor rather than the path, so the answer concerns the very file that
    // will be written.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "wb");
    // fdopen takes over the descriptor only when it succeeds; otherwise it must be closed here or
    // it leaks.
    if (!f) ::close(fd);
    return f;
}

// One row of BGRX as RGB.
void RowToRgb(const uint8_t* bgra, int width, std::vector<uint8_t>& rgb) {
    // The caller passes the same vector for each row, so storage is allocated once and then
    // reused. A pixel stored as 10, 20, 30, 255 comes out as 30, 20, 10.
    rgb.resize(static_cast<size_t>(width) * kRgbBytes);
    for (int x = 0; x < width; ++x) {
        rgb[x * kRgbBytes + 0] = bgra[x * kBgraBytes + 2];
        rgb[x * kRgbBytes + 1] = bgra[x * kBgraBytes + 1];
        rgb[x * kRgbBytes + 2] = bgra[x * kBgraBytes + 0];
    }
}

// mgr must stay the first member, because OnJpegError casts the library's error pointer back to
// this struct.
struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg requires error_exit not to return, and its default ends the process. Jumping back to
// WriteJpeg turns a fatal error into a false result.
void OnJpegError(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }

bool WriteJpeg(FILE* f, const uint8_t* data, int stride, const DesktopSize& size) {
    jpeg_compress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = OnJpegError;
    std::vector<uint8_t> rgb;
    // The jump target must be set before the first libjpeg call that can fail, starting with
    // jpeg_create_compress.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = static_cast<JDIMENSION>(size.width());
    cinfo.image_height = static_cast<JDIMENSION>(size.height());
    cinfo.input_components = kRgbBytes;
    cinfo.in_color_space = JCS_RGB;
    // Reads in_color_space, so that must be set earlier. It also resets the quality, which is why
    // jpeg_set_quality follows.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // jpeg_write_scanlines advances next_scanline, so the loop has no counter of its own.
    while (cinfo.next_scanline < cinfo.image_height) {
        RowToRgb(data + static_cast<size_t>(cinfo.next_scanline) * stride, size.width(), rgb);
        JSAMPROW row = rgb.data();
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

bool WritePng(FILE* f, const uint8_t* data, int stride, const DesktopSize& size) {
    // Null handlers select libpng's default error handling, which jumps to the setjmp point below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> rgb;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(size.width()), static_cast<png_uint_32>(size.height()), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < size.height(); ++y) {
        RowToRgb(data + static_cast<size_t>(y) * stride, size.width(), rgb);
        png_write_row(png, rgb.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The product is taken in 64 bits so a huge width cannot wrap. A width of 100 needs a stride of at
// least 400, and negative strides are refused.
bool ValidPixels(const uint8_t* data, int stride, const DesktopSize& size) {
    return data && size.width() > 0 && size.height() > 0 &&
           static_cast<int64_t>(stride) >= static_cast<int64_t>(size.width()) * kBgraBytes;
}

}  // namespace

std::unique_ptr<BasicDesktopFrame> ScaleImage(const uint8_t* data, int stride, const DesktopSize& size,
                                              const DesktopSize& dst_size) {
    if (!ValidPixels(data, stride, size) || dst_size.width() <= 0 || dst_size.height() <= 0) return nullptr;
    auto out = std::make_unique<BasicDesktopFrame>(dst_size);
    // Equal sizes need only a row copy. Otherwise libyuv filters the picture; its ARGB is stored
    // in memory as B, G, R, A, so no channel swap is needed.
    if (size.equals(dst_size)) {
        out->CopyPixelsFrom(data, stride, DesktopRect::MakeSize(size));
    } else if (libyuv::ARGBScale(data, stride, size.width(), size.height(), out->data(), out->stride(),
                                 dst_size.width(), dst_size.height(), libyuv::kFilterBilinear) != 0) {
        return nullptr;
    }
    return out;
}

bool SaveImage(const std::string& path, const uint8_t* data, int stride, const DesktopSize& size) {
    // Checked before the file is opened, so bad arguments never empty an existing file.
    if (path.empty() || !ValidPixels(data, stride, size)) {
        VRL_LOGE("invalid parameter - %s, data: %p, stride: %d, size: %s", path.c_str(),
                 static_cast<const void*>(data), stride, size.to_string().c_str());
        return false;
    }
    FILE* f = OpenForWrite(path);
    if (!f) {
        VRL_LOGE("CGImageDestinationCreateWithURL failed - path: %s", path.c_str());
        return false;
    }
    const bool written = IsJpegPath(path) ? WriteJpeg(f, data, stride, size) : WritePng(f, data, stride, size);
    // A full disk often shows only when the buffered tail is flushed.
    const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
    // Closed as its own statement, so the handle is released even when encoding or flushing
    // failed.
    const bool closed = std::fclose(f) == 0;
    return written && flushed && closed;
}

bool SaveScaledImage(const std::string& path, const OXVideoSize& dst_size, const OXVideoSize& src_size,
                     const uint8_t* data, int stride) {
    // Only a size with both sides zero is refused here; one such as 0x600 gets past and is refused
    // by ScaleImage.
    if (path.empty() || (dst_size.width == 0 && dst_size.height == 0) || stride <= 0 || !data ||
        (src_size.width == 0 && src_size.height == 0))
        return false;
    auto scaled = ScaleImage(data, stride, DesktopSize(src_size.width, src_size.height),
                             DesktopSize(dst_size.width, dst_size.height));
    if (!scaled) return false;
    return SaveImage(path, scaled->data(), scaled->stride(), scaled->size());
}

}  // namespace image_files
