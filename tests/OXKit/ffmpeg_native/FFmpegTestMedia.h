#pragma once
// Test media made and checked with the real ffmpeg/ffprobe tools: encoded
// streams, their access units as a demuxer reads them, and the per-frame
// MD5s the ffmpeg tool computes.

#include <cstdint>
#include <string>
#include <vector>

namespace vrltest {

class LogCapture;

struct AccessUnit {
    std::string bytes;
    bool key = false;
    // The container's presentation time stamp (its own time base).
    int64_t pts = 0;
};

// Runs ffmpeg with `args` (after "-hide_banner -loglevel error -y"); true on success.
bool runFfmpeg(const std::vector<std::string>& args, std::string* output = nullptr);
// ffprobe's output for `args`.
std::string runFfprobe(const std::vector<std::string>& args);

// Encodes `frames` of testsrc2 at w x h, 30 fps, into `path` with `codec`
// (libx264 or libx265), no B-frames, a key frame every `gop` frames. The
// container follows the extension (.264/.265 raw Annex-B, .mp4).
bool makeStream(const std::string& path, const std::string& codec, int w, int h, int frames, int gop);

// Encodes `frames` of testsrc2 at w x h, 30 fps, into the MPEG-TS file
// `path` with `codec` (libx264 or libx265), two B-frames between references
// and a closed group of pictures every `gop` frames.
bool makeBFrameStream(const std::string& path, const std::string& codec, int w, int h, int frames, int gop);

// The access units of a file as libavformat reads them (length-prefixed
// for MP4 input).
std::vector<AccessUnit> readAccessUnits(const std::string& path);

// ffmpeg's per-frame MD5s of the decoded yuv420p pictures.
std::vector<std::string> framemd5(const std::string& path);

// MD5 of a byte range, lower-case hex.
std::string md5Hex(const uint8_t* data, size_t n);

// A synthetic I420 picture: moving bars with a noise band, so that the
// encoder has to spend bits; `seed` varies the noise.
std::vector<uint8_t> syntheticI420(int w, int h, int frame, uint32_t seed = 1);

// While alive, the debug setting `key` is on, read from a configuration in
// `dataDir`, which is the kit's data directory.
class DebugSwitchOn {
public:
    DebugSwitchOn(const std::string& dataDir, const std::string& key);
    ~DebugSwitchOn();
    DebugSwitchOn(const DebugSwitchOn&) = delete;
    DebugSwitchOn& operator=(const DebugSwitchOn&) = delete;
};

// The path named after `prefix` (less a trailing " :ok") by the one record
// holding `prefix`; empty unless there is exactly one and it is a warning.
std::string pathOfTheOneWarning(const LogCapture& log, const std::string& prefix);

}  // namespace vrltest
