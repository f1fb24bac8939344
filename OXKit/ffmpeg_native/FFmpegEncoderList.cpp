/*
 * Answers whether H.264 and HEVC VideoToolbox encoders really open here, and finds a hardware
 * encoder name to use, in both cases by opening a candidate for trial in tryCreate. The two
 * answers live in atomics that are mirrored in a two-byte file. OX_listEncoders takes them from
 * memory, then from the file with a background probe to renew them, and probes in the calling
 * thread when neither has both. Saved names, excluded names and the refresh thread each have their
 * own mutex, and no function here takes one while holding another.
 */
#include "OXKit/ffmpeg_native/FFmpegEncoderList.h"

#include <sys/stat.h>

#include <chrono>
#include <set>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "OXKit/base/FFmpegLogBridge.h"
#include "OXKit/ffmpeg_native/FFmpegEncoderRateControl.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDataDirectory.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLSafeFile.h"
#include "VRLSdwan/Utils/VRLThread.h"

// Each flag is stored on its own, so a reader can see one renewed before the other. A -1 in either
// one sends OX_listEncoders back to the file and, if that does not help, to a probe.
std::atomic<int> has264Encoder{-1};
std::atomic<int> has265Encoder{-1};

namespace {

// One byte for each codec, HEVC first and H.264 second. loadEncoderListCache and
// saveEncoderListCache must keep the same order.
constexpr size_t kCacheBytes = 2;
constexpr mode_t kCacheMode = 0600;
constexpr int64_t kProbeBitrate = 1000000;
constexpr int64_t kProbeMaxRate = 1500000;
constexpr int kProbeWidth = 1280;
constexpr int kProbeHeight = 720;
constexpr int kTimeBaseDen = 1000;
constexpr int kProbeFps = 30;
constexpr int kHighProfile = FF_PROFILE_H264_HIGH;
constexpr int kLevel30 = 30;
constexpr int kErrTextBytes = 64;
constexpr uint32_t kFallbackLogOneIn = 100;
// Tried in this order by find_specified_encoder, each joined to "h264_" or "hevc_", so the first
// one that opens wins.
const char* const kHardwareSuffixes[] = {"videotoolbox", "qsv", "amf", "nvenc", "mf"};

vrl::Mutex g_excludeMutex;
std::set<std::string> g_excludeEncoders VRL_GUARDED_BY(g_excludeMutex);
vrl::Mutex g_namesMutex;
std::string codec264_name VRL_GUARDED_BY(g_namesMutex);
std::string codec265_name VRL_GUARDED_BY(g_namesMutex);
vrl::Mutex g_refreshMutex;
// Once this thread is joinable, OX_listEncoders starts no second one.
VRLThread g_refreshThread VRL_GUARDED_BY(g_refreshMutex);

// Gives an empty path when there is no data directory, which callers take as having no cache. The
// name is appended with nothing in between, so the directory string is expected to end with its
// separator.
std::string cachePath() {
    const std::string dir = vrl::DataDirectory::get();
    return dir.empty() ? std::string() : dir + vrl::encoder::kCacheFileName;
}

// Both trial opens finish before either flag is stored, so readers keep the previous answers while
// the slow part runs. FFmpeg's log is flagged to be ignored meanwhile, because a failed open is an
// ordinary result here.
void probe() {
    g_ox_ignore_ff_log.store(true);
    const int h265 = hasHardwareEncoder(AV_CODEC_ID_HEVC) ? 1 : 0;
    const int h264 = hasHardwareEncoder(AV_CODEC_ID_H264) ? 1 : 0;
    has265Encoder.store(h265);
    has264Encoder.store(h264);
    g_ox_ignore_ff_log.store(false);
}

}  // namespace

// A format FFmpeg does not know has no descriptor and counts as not hardware.
bool isHardwarePixelFormat(int format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return d && (d->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0;
}

// An invalid format or size comes back as a negative FFmpeg error, so callers must test the result
// before using it as a size.
int getBufferSize(int format, int width, int height) {
    return av_image_get_buffer_size(static_cast<AVPixelFormat>(format), width, height, 1);
}

void loadEncoderListCache() {
    const std::string path = cachePath();
    if (path.empty()) return;
    std::string bytes;
    if (!VRLSafeFile::readAll(path, bytes, kCacheBytes)) return;
    // Anything but the two one-byte flags is a damaged file, read as absent.
    for (char c : bytes) {
        if (c != 0 && c != 1) {
            VRL_LOGW("ignoring damaged %s", vrl::encoder::kCacheFileName);
            return;
        }
    }
    // Bytes 1, 0 mean HEVC yes and H.264 no. A file cut to one byte sets the HEVC flag alone;
    // H.264 stays as it was, so OX_listEncoders still probes if that was -1.
    if (bytes.size() >= 1) has265Encoder.store(static_cast<signed char>(bytes[0]));
    if (bytes.size() >= kCacheBytes) {
        has264Encoder.store(static_cast<signed char>(bytes[1]));
        VRL_LOGI("loaded 265:%d, 264:%d", has265Encoder.load(), has264Encoder.load());
    }
}

void saveEncoderListCache() {
    const std::string path = cachePath();
    // A flag that is still -1 is written as 0xFF, which the loader rejects as neither 0 nor 1, so
    // an unknown answer cannot come back as a known one.
    const std::string bytes{static_cast<char>(has265Encoder.load() & 0xFF), static_cast<char>(has264Encoder.load() & 0xFF)};
    std::string why;
    if (!path.empty() && !VRLSafeFile::replaceAtomically(path, bytes, kCacheMode, &why))
        VRL_LOGW("cannot write %s: %s", path.c_str(), why.c_str());
    VRL_LOGI("saved 265:%d, 264:%d", has265Encoder.load(), has264Encoder.load());
}

// True needs both codecs: H.264 at 1 with HEVC at 0 gives false, and callers that want one codec
// must read its flag.
bool OX_listEncoders() {
    if (has264Encoder.load() != -1 && has265Encoder.load() != -1) return has264Encoder.load() == 1 && has265Encoder.load() == 1;
    loadEncoderListCache();
    if (has264Encoder.load() == -1 || has265Encoder.load() == -1) {
        const int64_t start = vrl::KitClock::steadyMs();
        probe();
        VRL_LOGI("list h26x encoder duration: %dms\n", static_cast<int>(vrl::KitClock::steadyMs() - start));
        saveEncoderListCache();
    } else {
        // The file's answers are returned at once while the background probe checks them again, so
        // the flags may change later. The lock makes testing and starting the thread one step, or
        // two callers could each start one.
        vrl::LockGuard lk(g_refreshMutex);
        if (!g_refreshThread.joinable()) {
            // Touches only the process-wide encoder list.
            g_refreshThread = VRLThread(
                "RefreshListEncoder",
                [] {
                    probe();
                    saveEncoderListCache();
                },
                VRLThread::Uses::kOnlyWhatItHolds);
        }
    }
    return has264Encoder.load() == 1 && has265Encoder.load() == 1;
}

// Probes in the calling thread and renews the flags, but leaves the cache file as it is.
bool OX_RefreshEncoders() {
    probe();
    return has264Encoder.load() == 1 && has265Encoder.load() == 1;
}

bool isExcludeEncoder(const char* name) {
    if (name == nullptr) return false;
    vrl::LockGuard lk(g_excludeMutex);
    return g_excludeEncoders.count(name) != 0;
}

// An exclusion takes effect at the next probe; flags already stored keep their value. Names are
// matched whole, so "h264" does not exclude "h264_videotoolbox".
void addExcludeEncoderName(const std::string& name) {
    if (name.empty()) return;
    vrl::LockGuard lk(g_excludeMutex);
    g_excludeEncoders.insert(name);
}

void clearExcludeEncoderNames() {
    vrl::LockGuard lk(g_excludeMutex);
    g_excludeEncoders.clear();
}

namespace {

// What a probed hardware encoder offers, for reading a user's log when the
// encoder later misbehaves.
void logEncoderDetails(const AVCodec* codec) {
    if (const AVCodecHWConfig* cfg = avcodec_get_hw_config(codec, 0)) {
        VRL_LOGI("fmt is:%d, type is:%d\n", static_cast<int>(cfg->pix_fmt), static_cast<int>(cfg->device_type));
    } else {
        VRL_LOGI("no hardware config find\n");
    }
    VRL_LOGI(" hardware based:%d, HYBRID based:%d, cap:%d\n", (codec->capabilities & AV_CODEC_CAP_HARDWARE) ? 1 : 0,
             (codec->capabilities & AV_CODEC_CAP_HYBRID) ? 1 : 0, codec->capabilities);
    if (!codec->pix_fmts || codec->pix_fmts[0] == AV_PIX_FMT_NONE) {
        VRL_LOGI("this codec pix fmt is empty\n");
        return;
    }
    for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
        VRL_LOGI("supported fmt:%d\n", static_cast<int>(*f));
    }
}

}  // namespace

// Codecs other than H.264 and HEVC answer false. The exclusion is tested before the lookup, so an
// excluded encoder is not even opened for trial.
bool hasHardwareEncoder(int codecId) {
    if (codecId != AV_CODEC_ID_H264 && codecId != AV_CODEC_ID_HEVC) return false;
    const char* name = codecId == AV_CODEC_ID_H264 ? "h264_videotoolbox" : "hevc_videotoolbox";
    if (isExcludeEncoder(name)) {
        VRL_LOGI("exclude encoder codec_id:%d, codec_name:%s\n", codecId, name);
        VRL_LOGW("cannot find encoder for : %d\n", codecId);
        return false;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec) VRL_LOGI("find by name :%s\n", name);
    // Being built into FFmpeg does not mean the encoder works on this machine, so only a
    // successful open counts.
    if (codec && tryCreate(codec)) {
        VRL_LOGI("find encoder %d %s: %s. wrapper name:%s\n", codecId, codec->name, codec->long_name,
                 codec->wrapper_name ? codec->wrapper_name : "");
        logEncoderDetails(codec);
        return true;
    }
    VRL_LOGW("cannot find encoder for : %d\n", codecId);
    return false;
}

// Tests go from FFmpeg's hardware configuration to the capability bits and last to the name. The
// name test covers a VideoToolbox encoder that declares neither a configuration nor a wrapper
// name.
bool isHardwareEncoder(const AVCodec* codec) {
    if (codec == nullptr) return false;
    if (const AVCodecHWConfig* cfg = avcodec_get_hw_config(codec, 0)) {
        VRL_LOGI("video encoder %s is hardware encoder, type:%d\n", codec->name, static_cast<int>(cfg->device_type));
        return true;
    }
    const char* wrapper = codec->wrapper_name ? codec->wrapper_name : "";
    if (codec->capabilities & AV_CODEC_CAP_HARDWARE) {
        VRL_LOGI("video encoder %s is hardware encoder by capabilities. wrapper name:%s\n", codec->name, wrapper);
        return true;
    }
    if (codec->capabilities & AV_CODEC_CAP_HYBRID) {
        VRL_LOGI("video encoder %s is hardware encoder by capabilities hybird bit. wrapper name:%s\n", codec->name,
                 wrapper);
        return true;
    }
    if (codec->wrapper_name == nullptr && std::string(codec->name).find("videotoolbox") != std::string::npos) {
        VRL_LOGI("We always think video encoder %s is hardware encoder . wrapper name:%s\n", codec->name, wrapper);
        return true;
    }
    return false;
}

// Opens the encoder with a modest 1280x720, 30 fps setup and closes it again. The context is freed
// on success and failure alike, so nothing of the trial remains but the answer.
bool tryCreate(const AVCodec* codec) {
    if (codec == nullptr) return false;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (c == nullptr) {
        VRL_LOGE("Could not allocate video codec context\n");
        return false;
    }
    c->bit_rate = kProbeBitrate;
    c->rc_max_rate = kProbeMaxRate;
    c->width = kProbeWidth;
    c->height = kProbeHeight;
    // The context already knows its codec from allocation, which lets the format be chosen from
    // that encoder's own list.
    c->pix_fmt = static_cast<AVPixelFormat>(getFormatMostSuitable(AV_PIX_FMT_YUV420P, -1, c));
    c->time_base = AVRational{1, kTimeBaseDen};
    c->framerate = AVRational{kProbeFps, 1};
    if (codec->id == AV_CODEC_ID_H264) {
        c->profile = kHighProfile;
        c->level = kLevel30;
    }
    // Private options are read when the encoder opens, so this comes before avcodec_open2. The
    // result is not used: a family without presets is still tried with FFmpeg's defaults.
    pre_open_encoder_hw(c, getEncoderType(codec->name), RATE_CONTROL_VBR, VIDEO_CONTENT_CAMERA);
    const int ret = avcodec_open2(c, codec, nullptr);
    if (ret < 0) {
        char err[kErrTextBytes] = {0};
        av_strerror(ret, err, sizeof(err));
        VRL_LOGW("try create open codec %s failed, ret: %d, %s", codec->name, ret, err);
    } else {
        VRL_LOGI("try create open codec %s success.\n", codec->name);
    }
    avcodec_free_context(&c);
    return ret >= 0;
}

// FFmpeg's default encoder is tried first, then the hardware names in order. With useSaved false
// the saved name is neither read nor replaced. A search that finds nothing saves nothing, so the
// next call searches again.
std::string find_specified_encoder(bool h264, bool useSaved, const char* skip) {
    VRL_LOGI("finding %s encoder\n", h264 ? "264" : "265");
    if (useSaved) {
        vrl::LockGuard lk(g_namesMutex);
        const std::string& saved = h264 ? codec264_name : codec265_name;
        if (!saved.empty()) return saved;
    }
    // Takes g_namesMutex itself, so it must not be called with that lock held.
    auto save = [&](const std::string& name) {
        if (!useSaved) return;
        vrl::LockGuard lk(g_namesMutex);
        (h264 ? codec264_name : codec265_name) = name;
    };
    const AVCodec* def = avcodec_find_encoder(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    if (def == nullptr) {
        VRL_LOGW("cannot find default codec for %s\n", h264 ? "264" : "265");
        return std::string();
    }
    // The default may be a software encoder such as libx264; that fails the hardware test and the
    // search goes on by name.
    if (isHardwareEncoder(def) && tryCreate(def)) {
        VRL_LOGI("found as %s\n", def->name);
        save(def->name);
        return def->name;
    }
    for (const char* suffix : kHardwareSuffixes) {
        const std::string name = std::string(h264 ? "h264_" : "hevc_") + suffix;
        if (skip && name == skip) {
            VRL_LOGI("force skip %s as skip set.\n", name.c_str());
            continue;
        }
        VRL_LOGI("checking %s\n", name.c_str());
        const AVCodec* c = avcodec_find_encoder_by_name(name.c_str());
        if (c && isHardwareEncoder(c) && tryCreate(c)) {
            save(name);
            VRL_LOGI("found2 as %s\n", name.c_str());
            return name;
        }
    }
    return std::string();
}

// Returns a hardware format unchanged, and otherwise whichever of `format` and `preferred` stands
// first in the encoder's list. With NV12 as format, YUV420P preferred and a list of YUV420P, NV12,
// the answer is YUV420P. A preferred of -1 means the format itself.
int getFormatMostSuitable(int format, int preferred, const AVCodecContext* context) {
    if (isHardwarePixelFormat(format)) return format;
    if (preferred == -1) preferred = format;
    if (context == nullptr || context->codec == nullptr) return preferred;
    const AVCodec* codec = context->codec;
    const AVPixelFormat* list = codec->pix_fmts;
    if (list == nullptr) {
        VRL_LOGW("video codec %s supported pixel format is empty. \n", codec->name);
        return AV_PIX_FMT_YUV420P;
    }
    if (list[0] == AV_PIX_FMT_NONE) {
        VRL_LOGW("video codec %s supported pixel format is NONE. \n", codec->name);
        return AV_PIX_FMT_YUV420P;
    }
    int count = 0;
    for (const AVPixelFormat* p = list; *p != AV_PIX_FMT_NONE; ++p, ++count) {
        if (*p == format) return format;
        if (*p == preferred) return preferred;
    }
    int fallback = list[0];
    // Memory pictures cannot be fed as a hardware surface format, so the second entry is taken:
    // VIDEOTOOLBOX, NV12 gives NV12, and VIDEOTOOLBOX alone gives YUV420P.
    if (isHardwarePixelFormat(fallback)) fallback = list[1] == AV_PIX_FMT_NONE ? AV_PIX_FMT_YUV420P : list[1];
    if (vrl::Random::chance(1, kFallbackLogOneIn))
        VRL_LOGI("cannot find matched fmt in codec %s for %d. supported cnt:%d. return first:%d. (1/20)\n", codec->name,
                 format, count, fallback);
    return fallback;
}

namespace vrl {
namespace encoder {
void resetEncoderListForTesting() {
    {
        // The background probe must be over before the flags are cleared, or it would store its
        // answers over the -1 values.
        vrl::LockGuard lk(g_refreshMutex);
        g_refreshThread.join();
    }
    has264Encoder.store(-1);
    has265Encoder.store(-1);
    clearExcludeEncoderNames();
    vrl::LockGuard lk(g_namesMutex);
    codec264_name.clear();
    codec265_name.clear();
}
}  // namespace encoder
}  // namespace vrl
