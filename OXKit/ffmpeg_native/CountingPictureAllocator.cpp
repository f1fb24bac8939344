#include "OXKit/ffmpeg_native/CountingPictureAllocator.h"

#include <sys/mman.h>

#include <new>
#include <unordered_map>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "VRLSdwan/Utils/VRLMutex.h"

namespace vrl {
namespace decoder {

namespace {

// Each plane starts on the widest SIMD alignment FFmpeg uses, and is
// followed by the bytes FFmpeg's own pool leaves for reads past its end.
constexpr size_t kPlaneAlign = 64;
constexpr size_t kPlanePadding = 16 + kPlaneAlign - 1;
constexpr int kPlanes = 4;

// H.264 keeps per picture, for each macroblock of a row one wider and a
// column one taller than the picture: two motion vector lists (16 blocks of
// two 16-bit values each, 128 bytes), two reference index lists (8), the
// macroblock type (4) and its quantizer (1), rounded up.
constexpr uint64_t kH264MacroblockPixels = 16;
constexpr uint64_t kH264TableBytesPerMacroblock = 144;
// HEVC keeps per picture a motion field entry (12 bytes) for each 4x4 block,
// the smallest prediction unit, and two reference lists of 16 entries (528
// bytes) for each coding tree block and for each NAL unit of the access
// unit the picture came in.
constexpr uint64_t kHevcMotionBlockPixels = 4;
constexpr uint64_t kHevcMotionBytesPerBlock = 12;
constexpr uint64_t kHevcListBytes = 528;
constexpr uint64_t kSmallestCodingTree = 16;
constexpr uint64_t kLargestCodingTree = 64;
// The parsed record FFmpeg keeps of each NAL unit of the largest access unit
// a context has seen, for as long as the context lives; charged with each
// picture, which counts it more than once and never less.
constexpr uint64_t kParsedUnitBytes = 160;

// FFmpeg's buffers for H.264 and HEVC pictures: lines widened until every
// plane's line (half as wide for subsampled chroma) is a multiple of the
// widest SIMD alignment, and two lines more than the height rounded up to
// 32 (H.264 reads that far).
constexpr uint64_t kBufferWidthAlign = 2 * kPlaneAlign;
constexpr uint64_t kBufferHeightAlign = 32;
constexpr uint64_t kBufferExtraLines = 2;
// The images a decoder hands out from (see FFmpegVideoDecoderImpl's ring).
constexpr uint64_t kOutputImages = 2;
// NAL units an ordinary access unit carries (delimiter, parameter sets,
// SEI, slices): a stream that sends more is charged for them as it goes.
constexpr uint64_t kExpectedUnitsPerPicture = 8;

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

size_t alignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

// The attached contexts. FFmpeg's callback finds the allocator of its
// context here: the context's opaque belongs to a hardware surface decoder
// while one is hooked. Allocated once and never destroyed: a decoder ended
// by an exit hook or a static destructor still finds it.
struct Registry {
    vrl::Mutex mutex;
    std::unordered_map<const AVCodecContext*, CountingPictureAllocator*> allocators VRL_GUARDED_BY(mutex);
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

CountingPictureAllocator* allocatorOf(const AVCodecContext* context) {
    Registry& r = registry();
    vrl::LockGuard lk(r.mutex);
    const auto it = r.allocators.find(context);
    return it == r.allocators.end() ? nullptr : it->second;
}

bool layoutOf(AVCodecContext* context, const AVFrame* frame, CountingPictureAllocator::Layout& out) {
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
    int w = frame->width;
    int h = frame->height;
    int align[AV_NUM_DATA_POINTERS] = {0};
    avcodec_align_dimensions2(context, &w, &h, align);
    int linesize[kPlanes] = {0};
    // As FFmpeg's own pool: widen until every line meets its alignment
    // (w & ~(w - 1) is the lowest bit set, so this ends).
    for (;;) {
        if (w <= 0 || av_image_fill_linesizes(linesize, format, w) < 0) return false;
        bool unaligned = false;
        for (int i = 0; i < kPlanes; ++i) unaligned = unaligned || (align[i] > 0 && linesize[i] % align[i] != 0);
        if (!unaligned) break;
        w += w & ~(w - 1);
    }
    ptrdiff_t lines[kPlanes];
    for (int i = 0; i < kPlanes; ++i) lines[i] = linesize[i];
    size_t sizes[kPlanes] = {0};
    if (av_image_fill_plane_sizes(sizes, format, h, lines) < 0) return false;
    out = CountingPictureAllocator::Layout{};
    out.format = frame->format;
    out.width = frame->width;
    out.height = frame->height;
    size_t at = 0;
    for (int i = 0; i < kPlanes && sizes[i] > 0; ++i) {
        out.linesize[i] = linesize[i];
        out.offset[i] = at;
        at = alignUp(at + sizes[i] + kPlanePadding, kPlaneAlign);
        out.planes = i + 1;
    }
    out.bytes = at;
    return out.planes > 0;
}

// A charge that goes back when its buffer is freed.
struct UnitCharge {
    std::shared_ptr<DecoderPictureAccount> account;
    uint64_t bytes;
};

void freeUnitCharge(void* opaque, uint8_t*) {
    const std::unique_ptr<UnitCharge> charge(static_cast<UnitCharge*>(opaque));
    charge->account->giveBack(charge->bytes);
}

// What the unit charge's buffer points at: it holds no bytes of its own.
uint8_t gNoBytes = 0;

}  // namespace

// One pool's buffers: each is charged its bytes and the codec's tables.
// They are mapped from the system and unmapped when freed, so that the
// memory given back to the account is given back to the system too, not
// kept by the heap for later (zero-filled as FFmpeg's own are).
struct CountingPictureAllocator::PoolCharge {
    std::shared_ptr<DecoderPictureAccount> account;
    uint64_t bytes;
    size_t size;

    static AVBufferRef* allocate(void* opaque, size_t size) {
        PoolCharge* pool = static_cast<PoolCharge*>(opaque);
        if (size != pool->size || !pool->account->charge(pool->bytes)) return nullptr;
        void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        uint8_t* data = mapped == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapped);
        AVBufferRef* ref = data ? av_buffer_create(data, size, &PoolCharge::freeBuffer, pool, 0) : nullptr;
        if (!ref) {
            if (data) munmap(data, size);
            pool->account->giveBack(pool->bytes);
        }
        return ref;
    }
    static void freeBuffer(void* opaque, uint8_t* data) {
        PoolCharge* pool = static_cast<PoolCharge*>(opaque);
        munmap(data, pool->size);
        pool->account->giveBack(pool->bytes);
    }
    // After the pool freed every buffer.
    static void freePool(void* opaque) { delete static_cast<PoolCharge*>(opaque); }
};

CountingPictureAllocator::CountingPictureAllocator(std::shared_ptr<DecoderPictureAccount> account)
    : account_(std::move(account)), codingTree_(kSmallestCodingTree) {}

CountingPictureAllocator::~CountingPictureAllocator() { detach(); }

void CountingPictureAllocator::attach(AVCodecContext* context) {
    detach();
    context_ = context;
    {
        Registry& r = registry();
        vrl::LockGuard lk(r.mutex);
        r.allocators[context] = this;
    }
    context->get_buffer2 = &CountingPictureAllocator::getBuffer2;
    declareThreadSafe(context);
}

void CountingPictureAllocator::declareThreadSafe(AVCodecContext* context) {
    // FFmpeg 5.1 asks a custom buffer callback to say so (its option table
    // has no entry for it: the field is set as it is); frees come on any
    // thread. Later versions take every callback as thread-safe.
#if FF_API_THREAD_SAFE_CALLBACKS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    context->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#else
    (void)context;
#endif
}

void CountingPictureAllocator::detach() {
    dropPool();
    if (!context_) return;
    Registry& r = registry();
    vrl::LockGuard lk(r.mutex);
    r.allocators.erase(context_);
    context_ = nullptr;
}

void CountingPictureAllocator::dropPool() {
    // Buffers in the pool are freed now, those in use once they come back.
    av_buffer_pool_uninit(&pool_);
    poolLayout_ = Layout{};
}

uint64_t CountingPictureAllocator::unitsIn(const uint8_t* data, size_t size) {
    // FFmpeg finds a unit after every 00 00 01.
    uint64_t units = 0;
    for (size_t i = 2; i < size; ++i) {
        if (data[i] == 1 && data[i - 1] == 0 && data[i - 2] == 0) ++units;
    }
    return units;
}

void CountingPictureAllocator::nextUnit(const uint8_t* data, size_t size) { units_ = unitsIn(data, size); }

void CountingPictureAllocator::setCodingTreeSize(uint64_t size) {
    codingTree_ = size >= kSmallestCodingTree && size <= kLargestCodingTree ? size : kSmallestCodingTree;
}

CountingPictureAllocator::Image::~Image() {
    munmap(data_, size_);
    account_->giveBack(size_);
}

std::shared_ptr<CountingPictureAllocator::Image> CountingPictureAllocator::outputBuffer(size_t size) {
    if (size == 0 || !account_->charge(size)) return nullptr;
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        account_->giveBack(size);
        return nullptr;
    }
    try {
        return std::make_shared<Image>(account_, static_cast<uint8_t*>(mapped), size);
    } catch (const std::bad_alloc&) {
        munmap(mapped, size);
        account_->giveBack(size);
        return nullptr;
    }
}

uint64_t CountingPictureAllocator::tableBytes(int codecId, int width, int height, uint64_t codingTree) {
    const uint64_t w = width > 0 ? static_cast<uint64_t>(width) : 0;
    const uint64_t h = height > 0 ? static_cast<uint64_t>(height) : 0;
    if (codecId == AV_CODEC_ID_H264)
        return (ceilDiv(w, kH264MacroblockPixels) + 1) * (ceilDiv(h, kH264MacroblockPixels) + 1) *
               kH264TableBytesPerMacroblock;
    if (codecId == AV_CODEC_ID_HEVC) {
        const uint64_t tree = codingTree >= kSmallestCodingTree ? codingTree : kSmallestCodingTree;
        return ceilDiv(w, kHevcMotionBlockPixels) * ceilDiv(h, kHevcMotionBlockPixels) * kHevcMotionBytesPerBlock +
               ceilDiv(w, tree) * ceilDiv(h, tree) * kHevcListBytes;
    }
    return 0;
}

uint64_t CountingPictureAllocator::expectedBytes(bool h264, const NALUnitUtil::PictureSize& size) {
    NALUnitUtil::PictureSize buffer = size;
    buffer.width = ceilDiv(size.width, kBufferWidthAlign) * kBufferWidthAlign;
    buffer.height = ceilDiv(size.height, kBufferHeightAlign) * kBufferHeightAlign + kBufferExtraLines;
    const uint64_t perPicture =
        buffer.pictureBytes() + static_cast<uint64_t>(kPlanes) * (kPlanePadding + kPlaneAlign) +
        tableBytes(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC, static_cast<int>(size.width),
                   static_cast<int>(size.height), size.codingTree) +
        kExpectedUnitsPerPicture * unitBytes(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    return (size.keptPictures + 1) * perPicture + kOutputImages * size.pictureBytes();
}

uint64_t CountingPictureAllocator::unitBytes(int codecId) {
    return codecId == AV_CODEC_ID_HEVC ? kHevcListBytes + kParsedUnitBytes : kParsedUnitBytes;
}

int CountingPictureAllocator::getBuffer2(AVCodecContext* context, AVFrame* frame, int flags) {
    CountingPictureAllocator* allocator = allocatorOf(context);
    if (!allocator) return avcodec_default_get_buffer2(context, frame, flags);
    return allocator->allocate(context, frame, flags);
}

bool CountingPictureAllocator::poolFor(AVCodecContext* context, const Layout& layout) {
    if (pool_ && poolLayout_.sameAs(layout)) return true;
    dropPool();
    auto charge = std::make_unique<PoolCharge>();
    charge->account = account_;
    charge->bytes = layout.bytes + tableBytes(context->codec_id, layout.width, layout.height, codingTree_);
    charge->size = layout.bytes;
    pool_ = av_buffer_pool_init2(layout.bytes, charge.get(), &PoolCharge::allocate, &PoolCharge::freePool);
    if (!pool_) return false;
    charge.release();  // the pool's now: freed by freePool
    poolLayout_ = layout;
    return true;
}

int CountingPictureAllocator::allocate(AVCodecContext* context, AVFrame* frame, int flags) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    // Hardware frames and codecs that do not take outside buffers get
    // FFmpeg's own.
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL)) != 0 || context->hw_frames_ctx ||
        !context->codec || (context->codec->capabilities & AV_CODEC_CAP_DR1) == 0)
        return avcodec_default_get_buffer2(context, frame, flags);
    Layout layout;
    if (!layoutOf(context, frame, layout)) return AVERROR(EINVAL);
    if (!poolFor(context, layout)) return AVERROR(ENOMEM);
    AVBufferRef* picture = av_buffer_pool_get(pool_);
    if (!picture) return AVERROR(ENOMEM);
    const uint64_t unitCharge = units_ * unitBytes(context->codec_id);
    AVBufferRef* units = nullptr;
    if (unitCharge > 0) {
        if (!account_->charge(unitCharge)) {
            av_buffer_unref(&picture);
            return AVERROR(ENOMEM);
        }
        auto charge = std::make_unique<UnitCharge>(UnitCharge{account_, unitCharge});
        units = av_buffer_create(&gNoBytes, 0, &freeUnitCharge, charge.get(), 0);
        if (!units) {
            account_->giveBack(unitCharge);
            av_buffer_unref(&picture);
            return AVERROR(ENOMEM);
        }
        charge.release();  // the buffer's now: freed by freeUnitCharge
    }
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        frame->data[i] = i < layout.planes ? picture->data + layout.offset[i] : nullptr;
        frame->linesize[i] = i < layout.planes ? layout.linesize[i] : 0;
    }
    frame->buf[0] = picture;
    frame->buf[1] = units;
    frame->extended_data = frame->data;
    return 0;
}

}  // namespace decoder
}  // namespace vrl
