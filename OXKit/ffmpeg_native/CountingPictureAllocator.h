#pragma once
// Where a decoder's software contexts take their picture buffers, so that
// DecoderPictureAccount counts what FFmpeg really holds for its pictures, for
// as long as it holds it. FFmpeg's own buffer callback hands out buffers from
// a pool of the context: a picture that leaves the stream's references goes
// back to that pool, not to the system, and nothing outside sees when the
// pool frees it. Here the pool is the kit's: each buffer is charged when it
// is allocated and given back when its memory is freed (the pool's end, on
// whichever thread lets its last buffer go), exactly once.
//
// Each buffer is charged with what the codec allocates beside it for the
// same picture and frees with it, which FFmpeg's buffer callback never sees:
// H.264's motion vectors, reference indices, macroblock types and quantizers,
// HEVC's motion field and reference-list tables (one per coding tree block,
// and one per NAL unit of the access unit the picture came in). The
// decoder's output images are charged the same way through outputBuffer.
//
// Everything but the frees runs on the decoder's strand, FFmpeg's callback
// included: the kit decodes with one thread per context.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "OXKit/ffmpeg_native/DecoderPictureAccount.h"
#include "OXKit/ffmpeg_native/SpsPictureSize.h"

extern "C" {
struct AVBufferPool;
struct AVCodecContext;
struct AVFrame;
}

namespace vrl {
namespace decoder {

class CountingPictureAllocator {
public:
    explicit CountingPictureAllocator(std::shared_ptr<DecoderPictureAccount> account);
    ~CountingPictureAllocator();
    CountingPictureAllocator(const CountingPictureAllocator&) = delete;
    CountingPictureAllocator& operator=(const CountingPictureAllocator&) = delete;

    // Makes `context` (not yet opened) take its picture buffers here, through
    // getBuffer2, declared thread-safe as FFmpeg asks.
    void attach(AVCodecContext* context);
    // After the context was freed: its pool goes (buffers still in use are
    // freed, and given back, when their last reference goes).
    void detach();
    // The bytes of the access unit the context gets next (Annex-B).
    void nextUnit(const uint8_t* data, size_t size);
    // The NAL units FFmpeg finds in Annex-B bytes.
    static uint64_t unitsIn(const uint8_t* data, size_t size);
    // The coding tree block size the stream's HEVC parameter sets announce
    // (16 until known: the smallest, whose tables take the most).
    void setCodingTreeSize(uint64_t size);
    // The bytes of one output image: mapped from the system and unmapped,
    // with the charge given back, when the last holder lets them go.
    class Image {
    public:
        Image(std::shared_ptr<DecoderPictureAccount> account, uint8_t* data, size_t size)
            : account_(std::move(account)), data_(data), size_(size) {}
        ~Image();
        Image(const Image&) = delete;
        Image& operator=(const Image&) = delete;
        uint8_t* data() const { return data_; }
        size_t size() const { return size_; }

    private:
        const std::shared_ptr<DecoderPictureAccount> account_;
        uint8_t* const data_;
        const size_t size_;
    };
    // An output image of `size` bytes (zero-filled), charged until it is
    // freed; null when the charge was refused or no memory was had.
    std::shared_ptr<Image> outputBuffer(size_t size);

    DecoderPictureAccount& account() { return *account_; }

    // Declares `context`'s buffer callback thread-safe, as FFmpeg asks of a
    // callback of its user's.
    static void declareThreadSafe(AVCodecContext* context);
    // FFmpeg's buffer callback of every attached context; other contexts get
    // FFmpeg's own buffers.
    static int getBuffer2(AVCodecContext* context, AVFrame* frame, int flags);
    // What the codec `codecId` (FFmpeg's) allocates beside each picture of
    // width x height (coded), for HEVC with coding tree blocks of
    // `codingTree` pixels square.
    static uint64_t tableBytes(int codecId, int width, int height, uint64_t codingTree);
    // What it allocates for each NAL unit of an access unit, per picture.
    static uint64_t unitBytes(int codecId);
    // What a decoder of pictures `size` (as an SPS announces them, read as
    // H.264 when `h264`, else as HEVC) is expected to have charged once its
    // references are full: each picture it holds in a buffer of FFmpeg's
    // alignment with the codec's tables, and the output images. Taken when
    // its context is made, so that streams that meet at the total are
    // refused whole there, not each part of the way through its references.
    static uint64_t expectedBytes(bool h264, const NALUnitUtil::PictureSize& size);

    // Where a picture's planes lie in its buffer.
    struct Layout {
        int format = -1;
        int width = 0;
        int height = 0;
        int linesize[4] = {0, 0, 0, 0};
        size_t offset[4] = {0, 0, 0, 0};
        int planes = 0;
        size_t bytes = 0;
        bool sameAs(const Layout& o) const { return format == o.format && width == o.width && height == o.height; }
    };

private:
    struct PoolCharge;
    int allocate(AVCodecContext* context, AVFrame* frame, int flags);
    bool poolFor(AVCodecContext* context, const Layout& layout);
    void dropPool();

    const std::shared_ptr<DecoderPictureAccount> account_;
    AVCodecContext* context_ = nullptr;
    AVBufferPool* pool_ = nullptr;
    Layout poolLayout_;
    uint64_t units_ = 0;
    uint64_t codingTree_;
};

}  // namespace decoder
}  // namespace vrl
