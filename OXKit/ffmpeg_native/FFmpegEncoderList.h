#pragma once
// Whether this machine has a usable hardware H.264 and HEVC encoder, which
// FFmpeg encoder names to use for them, and the encoder names that must not
// be used. The two answers are kept per process and in "cdc.list" in the
// data directory, so a later start uses them at once and probes again in the
// background.

#include <atomic>
#include <string>

extern "C" {
struct AVCodec;
struct AVCodecContext;
}

// 1 a hardware encoder opens, 0 it does not, -1 not known yet.
extern std::atomic<int> has264Encoder;
extern std::atomic<int> has265Encoder;

bool OX_listEncoders();
bool OX_RefreshEncoders();
bool hasHardwareEncoder(int codecId);
void loadEncoderListCache();
void saveEncoderListCache();
bool isExcludeEncoder(const char* name);
void addExcludeEncoderName(const std::string& name);
void clearExcludeEncoderNames();

// A hardware encoder name that opens, or empty.
std::string find_specified_encoder(bool h264, bool useSaved, const char* skip);
bool isHardwareEncoder(const AVCodec* codec);
bool tryCreate(const AVCodec* codec);

// The pixel format an encoder context gets for a source format; see the
// source for the walk over the encoder's list.
int getFormatMostSuitable(int format, int preferred, const AVCodecContext* context);
// FFmpeg's image buffer size at alignment 1.
int getBufferSize(int format, int width, int height);
// FFmpeg's hardware pixel formats (they carry a surface, no pixels).
bool isHardwarePixelFormat(int format);

namespace vrl {
namespace encoder {
// Forgets the flags, saved names and exclusions, and waits for a background
// probe, so that a test starts from a fresh process's state.
void resetEncoderListForTesting();
constexpr const char* kCacheFileName = "cdc.list";
}  // namespace encoder
}  // namespace vrl
