#pragma once
// The FFmpeg video decoder behind VRLVideoDecoder: one remote member's H.264
// or HEVC stream, decoded on a strand of the shared decode pool, delivered
// as images through the wrapper's delegate on pool threads.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>

#include "OXKit/ffmpeg_native/CountingPictureAllocator.h"
#include "OXKit/ffmpeg_native/DecodeThreadPool.h"
#include "OXKit/ffmpeg_native/DecoderErrorTable.h"
#include "OXKit/ffmpeg_native/DecoderPictureAccount.h"
#include "OXKit/ffmpeg_native/HeldPictureLedger.h"
#include "OXKit/ffmpeg_native/NALUnitUtil.h"
#include "OXKit/ffmpeg_native/OXCodecCostTimeMetrix.h"
#include "OXKit/ffmpeg_native/ffmpeg_hw_surface_decoder.h"
#include "VRLKit/Video/VRLVideoDecoder.h"
#include "VRLKit/Video/VRLVideoDecoderImpl.h"
#include "VRLSdwan/Utils/VRLMutex.h"

extern "C" {
struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct SwsContext;
}

void* FFmpegVideoDecoderImplFactory(VRLVideoDecoder* owner);
// The decoder holds a share of `pool` (the process-wide one when null).
void* FFmpegVideoDecoderImplFactoryWithSpecifiedPool(VRLVideoDecoder* owner,
                                                     std::shared_ptr<decode_thread_pool> pool);

// Pixel formats (FFmpeg's) software-decoded images may have, in order of
// preference; at most kMaxForcedFormats are kept. A count of 0 empties it.
void setForceOutputPixelFormat(const int* formats, int count);
void setSupportHardwareSurfaceOutput(bool allowed);
bool listDecoders();
bool isHardwareDecoder(const AVCodec* codec);
// An FFmpeg log callback that also writes FFmpeg's default output; nothing
// installs it, an application may.
extern "C" void ox_av_log_callback(void* avcl, int level, const char* fmt, va_list vl);

namespace vrl {
namespace decoder {
// The largest picture area a decoder accepts from a peer's parameter sets;
// larger pictures are refused like corrupt frames. A few hundred bytes of
// parameter sets can announce any size, and decoding 16384 x 8192 takes a
// gigabyte and seconds per frame. This is the largest picture any H.264 or
// HEVC level admits (8192 x 4352), and covers what the kit itself shares: its
// screen share sends the desktop at the desktop's own size, an 8K screen
// (7680 x 4320) or three 4K screens side by side (11520 x 2160) included.
constexpr int64_t kMaxPicturePixels = 35651584;
// The same bound in bytes, for pictures whose samples take more room (4:4:4,
// more than 8 bits): one picture holds at most what a 4:2:0 8-bit picture at
// the pixel bound does (1.5 bytes a pixel, 53,477,376 bytes).
constexpr int64_t kMaxPictureBytes = kMaxPicturePixels * 3 / 2;
// What every picture a decoder may hold at once takes, as its parameter sets
// announce them (those they let it keep for reference and output order, and
// the one it decodes): 512 MiB, 536,870,912 bytes. A stream is refused on
// what it announces before anything is allocated for it. Ordinary encoder
// settings come close: an 8K (7680x4320) 4:2:0 stream with 6 references and
// a B-frame pyramid announces 9 pictures, 447,897,600 bytes; a 2160p 4:4:4
// one with 16 references and B-frames 19, 472,780,800 bytes. At the largest
// picture (8192x4352 4:2:0 8-bit, 53,477,376 bytes) it is 10 pictures.
constexpr int64_t kMaxHeldPictureBytes = int64_t{512} * 1024 * 1024;
// What a decoder may really hold for its pictures at once (see
// DecoderPictureAccount and CountingPictureAllocator), counted as allocated
// whatever its parameter sets announce: FFmpeg's picture buffers, in use or
// kept in its pool, the codec's tables beside each (about a third more for
// H.264, half for HEVC) and the decoder's output images. 1 GiB,
// 1,073,741,824 bytes: a stream at the bound above holds less. Measured: 10
// pictures at the largest size (8192x4352, 9 references) hold 843,663,352
// bytes; the 2160p 4:4:4 stream with 16 references and B-frames the bound
// above is made for, 616,197,364.
constexpr int64_t kMaxCountedPictureBytes = int64_t{1024} * 1024 * 1024;
// What every decoder of the process may hold together, counted as each
// decoder's own bound counts it (see HeldPictureLedger): 2.5 GiB,
// 2,684,354,560 bytes. Every member of a call sends one stream, so one
// decoder's bound alone leaves memory to the number of members. Two streams
// at one decoder's bound fit, and beside them 512 MiB of ordinary ones.
// x264's medium preset at 1080p counts 36,670,036 bytes (73 of them fit).
// A stream that finds no room is refused as one above a decoder's bound is,
// and asks for a key frame once room frees.
constexpr int64_t kMaxHeldPictureBytesTogether = int64_t{5} * 512 * 1024 * 1024;
// The most NAL units a frame may carry. FFmpeg keeps a record of each unit
// of a frame for as long as its context lives, and HEVC a reference-list
// table of each for every picture the frame makes: a frame of a few
// megabytes of minimal units would make it hold hundreds of megabytes that
// no picture count shows. Far above what encoders send: HEVC allows at most
// 600 slice segments in a picture, and an 8K H.264 key frame cut into
// network-sized slices (1,200 bytes) of 4 MB has about 3,500.
constexpr uint64_t kMaxUnitsPerFrame = 4096;
std::vector<int> forcedOutputFormats();
bool hardwareSurfaceOutputAllowed();
// A stream refused for room asks for a key frame once room waits for it,
// and again this long after its last ask while it waits and no key frame
// came: a sender's ordinary key-frame spacing, within which it drops asks
// (its first two forced key frames come at once, later ones 0.5 to 3 s
// apart).
constexpr int64_t kRoomAskAgainMs = 1100;
// Whether a hardware device of FFmpeg's type `deviceType` opens here. A test
// installs its own answer, given at once on the asking thread (null puts
// the real probe back, which answers from a thread of its own: see
// HardwareDeviceProbe); installing one forgets what was probed and the
// capability answers built from it.
using DeviceProbe = std::function<bool(int deviceType)>;
void setHardwareDeviceProbeForTesting(DeviceProbe probe);
}  // namespace decoder
}  // namespace vrl

// FFmpegVideoDecoderImpl is defined in FFmpegVideoDecoderImpl.cpp, FFmpegVideoDecoderFramePath.cpp and
// FFmpegVideoDecoderPictures.cpp.
class FFmpegVideoDecoderImpl : public VRLVideoDecoderImpl {
public:
    static constexpr int kMaxForcedFormats = 24;
    static constexpr int kRingSize = 2;

    FFmpegVideoDecoderImpl(VRLVideoDecoder* owner, std::shared_ptr<decode_thread_pool> pool);

    void decode(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context) override;
    void invalidDecodeConfig() override;
    void pause(bool paused) override;
    // True once no task of this decoder is queued or running.
    bool isLastFrameDecoded() const override { return m_unfinished.load() == 0; }
    std::string detailTimeCost() const override;
    int lastAvgFrameTimeCost() const override;
    VRLPublicIndicator getCodecCostTimeMetrix() override;
    VideoCodecSupport queryCodecSupport(VideoCodecCategory c) const override;
    int32_t isHardwareAccelerated() const override;
    bool setVideoCodecMode(VideoCodecMode mode) const override;
    void destroy() override;

protected:
    ~FFmpegVideoDecoderImpl() override;
    virtual bool createDecodeCont();

private:
    using Task = std::function<int()>;
    void runTask(Task task);
    // Once the owner is gone (see destroyAfterOwnTasks) there is no delegate
    // and the uid is the one it had.
    std::shared_ptr<VRLVideoDecoderDelegate> delegate() const {
        return m_owner_gone.load() ? nullptr : m_owner->getDelegate();
    }
    long long uid() const {
        return m_owner_gone.load() ? m_final_uid.load() : static_cast<long long>(m_owner->uid.load());
    }
    void destroyAfterOwnTasks();

    void decodeTask(shared_const_buffer payload, std::shared_ptr<VRLVideoFrameContext> context);
    bool realDecode(const uint8_t* data, size_t size, const std::shared_ptr<VRLVideoFrameContext>& context,
                    int attempt);
    bool re_create_and_decode(const uint8_t* data, size_t size, const std::shared_ptr<VRLVideoFrameContext>& context,
                              int attempt);
    // The steps of realDecode.
    std::optional<int> submitUnit(const uint8_t* data, size_t size, const std::shared_ptr<VRLVideoFrameContext>& context);
    bool receivePictures(const uint8_t* data, size_t size, const std::shared_ptr<VRLVideoFrameContext>& context,
                         int attempt, int64_t t0);
    bool actOnDecodeError(vrl::decoder::ErrorAction a, bool send, const uint8_t* data, size_t size,
                          const std::shared_ptr<VRLVideoFrameContext>& context, int attempt);
    // The time stamp a unit's packet carries; its picture finds `context` with it.
    int64_t rememberContext(std::shared_ptr<VRLVideoFrameContext> context);
    // The context of the unit the picture in m_decoded_frame came from;
    // `fallback` when it is not known.
    std::shared_ptr<VRLVideoFrameContext> contextOfPicture(const std::shared_ptr<VRLVideoFrameContext>& fallback);
    // Takes the picture's size and format; on the first picture, or when they
    // moved, sets up the converter and tells the delegate. False when that
    // failed (the context is then closed).
    bool takePictureFormat(bool first, size_t payloadSize);
    // Delivers the picture in m_decoded_frame as a software image; true when
    // delivered. t0 and t1: when its unit was sent, and when the sending ended.
    bool softwarePicture(const std::shared_ptr<VRLVideoFrameContext>& context, size_t payloadSize, int64_t t0,
                         int64_t t1);
    // The same through the hardware surface decoder; answers what
    // realDecode answers for the unit.
    bool hardwarePicture(const uint8_t* data, size_t size, const std::shared_ptr<VRLVideoFrameContext>& context,
                         int attempt);
    // Delivers the pictures the codec context still holds, before it closes.
    void drainPictures();
    bool createConvertorIfNeed();
    void makeSureOutputBufSize(size_t size);
    std::shared_ptr<vrl::decoder::CountingPictureAllocator::Image> nextOutputBuffer(size_t size);
    void invalidDecodeInThread(bool keepPool);
    void prepare_hw_output_decoder();
    void notifyFormat(bool firstFrame, size_t payloadSize);
    // False, after one log line and a key-frame request, when an SPS among
    // the bytes FFmpeg is to get (read as H.264 when `h264`, else as HEVC)
    // announces pictures above kMaxPicturePixels or kMaxPictureBytes, or
    // more held pictures than kMaxHeldPictureBytes; the frame is then dropped.
    bool picturesAllowed(const uint8_t* data, size_t size, bool h264, bool key);
    // False, after one log line per interval and a key-frame request, when
    // the bytes FFmpeg is to get carry more than kMaxUnitsPerFrame NAL units;
    // the frame is then dropped.
    bool unitsAllowed(const uint8_t* data, size_t size, bool key);
    // True once the context's share of what every decoder may hold together
    // holds `bytes`; false, after one log line per interval, when the other
    // decoders leave no room for them: the frame is then dropped, the
    // stream waits in the ledger's line for room, and a key frame is asked
    // for once room frees for it (askKeyFrameOnceRoomFrees).
    bool roomForPictures(uint64_t bytes, bool key);
    // Asks for a key frame when room waits for a refused stream, and again
    // at the sender's key-frame spacing while it still waits.
    void askKeyFrameOnceRoomFrees();
    // True, after the same log line, once the context released, when an
    // allocation for the stream's pictures was refused for want of room (the
    // decoder's bound or the others' share of the total): a stream refused
    // for room, not a decode error; it waits in line as a stream refused on
    // what it announces does.
    bool refusedForRoom(bool key);
    // The stream no longer waits for room: it got it, or the decoder is
    // released; room claimed for it is free at once.
    void stopWaitingForRoom();
    void openDumpIfNeeded();

    VRLVideoDecoder* m_owner;
    std::atomic<bool> m_owner_gone{false};
    std::atomic<long long> m_final_uid{0};
    // Shared: the strand, the metric's timers and the tasks live on its loop.
    const std::shared_ptr<decode_thread_pool> m_pool;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    mutable vrl::Mutex m_task_mutex;
    std::shared_future<int> m_last_task VRL_GUARDED_BY(m_task_mutex);
    std::atomic<int32_t> m_unfinished{0};
    std::atomic<int32_t> m_task_id{0};
    std::atomic<bool> m_destroying{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_has_context{false};
    bool m_counted = false;
    HEVC_CSD0_Info m_csd0;
    // What isHardwareAccelerated answers (0 none, 1 hardware, 2 shared
    // surfaces). The codec state below is the strand's alone; the stream's
    // tick asks from another thread, so the strand keeps this copy as it
    // creates and retires the surface decoder.
    std::atomic<int32_t> m_hw_accelerated{0};
    const AVCodec* m_codec = nullptr;
    AVCodecContext* m_codec_ctx = nullptr;
    AVFrame* m_decoded_frame = nullptr;
    int m_video_codecID;
    int m_width = 0;
    int m_height = 0;
    int m_pix_fmt = -1;
    int64_t m_bitrate;
    int m_out_fmt = -1;
    SwsContext* m_sws_ctx = nullptr;
    int m_fail_cnt = 0;
    // The frame being decoded carries an SPS (its size read or not), and
    // what a context for the largest one read is expected to hold (see
    // CountingPictureAllocator::expectedBytes).
    bool m_frame_has_sps = false;
    uint64_t m_frame_held = 0;
    // What the decoder holds in the process's total: what its context's
    // parameter sets announce (reserved; it stays while a context for the
    // same stream is made again, and goes back when the decoder stops
    // decoding, see invalidDecodeInThread), or what its pictures really
    // take, charged by m_allocator, when that is more. Its place in the
    // line of streams refused room is the decoder's.
    const std::shared_ptr<vrl::decoder::DecoderPictureAccount> m_pictures;
    vrl::decoder::CountingPictureAllocator m_allocator;
    // What a stream refused for want of room waits for (0: none), and when
    // it last asked for a key frame since.
    static constexpr int64_t kNeverAsked = -1;
    uint64_t m_room_wanted = 0;
    int64_t m_room_asked_ms = kNeverAsked;
    // The decoder waits in line: a release from another thread
    // then has a task to run.
    std::atomic<bool> m_waits_for_room{false};
    bool m_wait_output = false;
    std::vector<int> m_hw_kinds;
    int m_hw_idx = 0;
    std::unique_ptr<ffmpeg_hw_surface_decoder> m_hw_decoder;
    std::unique_ptr<ffmpeg_hw_surface_decoder> m_retired_hw_decoder;
    int64_t m_retired_ms = 0;
    int64_t m_last_decode_ms = 0;
    // Contexts of units sent to the codec context whose pictures have not
    // come out yet, by the time stamp their packets carried.
    std::map<int64_t, std::shared_ptr<VRLVideoFrameContext>> m_held_contexts;
    int64_t m_next_pts = 0;
    std::vector<std::shared_ptr<vrl::decoder::CountingPictureAllocator::Image>> m_out_ring;
    uint32_t m_out_idx = 0;
    FILE* m_dump = nullptr;
    std::shared_ptr<OXCodecCostTimeMetrix> m_metrix;
    std::shared_ptr<std::atomic<int>> m_avg_cost = std::make_shared<std::atomic<int>>(-1);
};
