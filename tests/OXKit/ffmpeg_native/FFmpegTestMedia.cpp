/*
 * Makes small test videos with the ffmpeg command-line tools, reads them back as packets or
 * per-frame checksums, and supplies synthetic pictures and log helpers for tests. Encoding and
 * frame hashing run in child processes, while packet reading and `md5Hex` use the FFmpeg libraries
 * in-process. The usual path is to write a stream to disk, split it with `readAccessUnits`, and
 * compare a decoder's output with `framemd5`. `DebugSwitchOn` is the exception to this file-in,
 * value-out style, because it changes process-wide configuration for as long as it lives.
 */
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"

#include <sstream>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}

#include "VRLKit/DebugConfig/DebugConfig.h"
#include "VRLSdwan/Utils/VRLDataDirectory.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace vrltest {

bool runFfmpeg(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, output) == 0;
}

// The exit status is dropped, so a failed probe shows up only in the text that comes back.
std::string runFfprobe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    runCommand(argv, &out);
    return out;
}

bool makeStream(const std::string& path, const std::string& codec, int w, int h, int frames, int gop) {
    // With no B-frames, packets leave the encoder in display order. `makeBFrameStream` is the
    // counterpart that reorders.
    std::vector<std::string> args = {"-f",       "lavfi",       "-i",
                                     "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30",
                                     "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v", codec,
                                     "-preset",  "ultrafast",   "-g",       std::to_string(gop), "-bf", "0"};
    // x265 takes its GOP settings and log level through its own parameter string. Equal `keyint`
    // and `min-keyint` hold the key frames at a fixed distance.
    if (codec == "libx265") {
        args.push_back("-x265-params");
        args.push_back("bframes=0:keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) +
                       ":log-level=error");
    }
    // MP4 samples are made by remuxing the raw stream, so that the key
    // frames carry their parameter sets in-band as a sender's do.
    const bool mp4 = path.size() > 4 && path.compare(path.size() - 4, 4, ".mp4") == 0;
    // For "a.mp4" the encoder writes "a.mp4.264" or "a.mp4.265", which stays on disk beside the
    // remuxed file. Any other path is encoded directly, and its extension picks the format.
    const std::string raw = mp4 ? path + (codec == "libx265" ? ".265" : ".264") : path;
    args.push_back(raw);
    if (!runFfmpeg(args)) return false;
    return !mp4 || runFfmpeg({"-i", raw, "-c", "copy", path});
}

bool makeBFrameStream(const std::string& path, const std::string& codec, int w, int h, int frames, int gop) {
    std::vector<std::string> args = {"-f",       "lavfi",       "-i",
                                     "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30",
                                     "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p", "-c:v", codec,
                                     "-preset",  "ultrafast",   "-g",       std::to_string(gop), "-bf", "2"};
    if (codec == "libx265") {
        args.push_back("-x265-params");
        // Turning adaptive placement off keeps the B-frame pattern regular, and closed GOPs stop
        // frames from referencing across a key frame.
        args.push_back("bframes=2:b-adapt=0:open-gop=0:keyint=" + std::to_string(gop) +
                       ":min-keyint=" + std::to_string(gop) + ":log-level=error");
    } else {
        args.push_back("-x264-params");
        args.push_back("b-adapt=0:open-gop=0");
    }
    // MPEG-TS is forced whatever the extension, since it stores the presentation times that
    // reordered frames need.
    args.push_back("-f");
    args.push_back("mpegts");
    args.push_back(path);
    return runFfmpeg(args);
}

// Returns one unit per packet in file order, which is decode order, with `pts` left in the
// stream's time base. A file that can't be opened gives an empty list, and a read error ends the
// list just as end of file does.
std::vector<AccessUnit> readAccessUnits(const std::string& path) {
    std::vector<AccessUnit> units;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return units;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            units.push_back({std::string(reinterpret_cast<const char*>(pkt->data), static_cast<size_t>(pkt->size)),
                             (pkt->flags & AV_PKT_FLAG_KEY) != 0, pkt->pts});
            // Each packet's payload was copied into the string above, so its buffer can be
            // released before the next read.
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    return units;
}

std::vector<std::string> framemd5(const std::string& path) {
    std::string out;
    runFfmpeg({"-i", path, "-f", "framemd5", "-pix_fmt", "yuv420p", "-"}, &out);
    std::vector<std::string> sums;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The digest is the last comma-separated field: "0, 0, 0, 1, 3110400, ab12" yields "ab12"
        // once the leading space is gone.
        const size_t comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        std::string s = line.substr(comma + 1);
        s.erase(0, s.find_first_not_of(' '));
        sums.push_back(s);
    }
    return sums;
}

// Gives 32 lowercase digits, high nibble first, so 0xAF becomes "af". A tightly packed I420
// picture hashed here can be compared directly with a `framemd5` entry.
std::string md5Hex(const uint8_t* data, size_t n) {
    uint8_t sum[16];
    av_md5_sum(sum, data, n);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (uint8_t b : sum) {
        s.push_back(hex[b >> 4]);
        s.push_back(hex[b & 15]);
    }
    return s;
}

std::vector<uint8_t> syntheticI420(int w, int h, int frame, uint32_t seed) {
    // Chroma sizes round up for odd dimensions: 5x3 has 3x2 chroma planes, so the buffer holds 15
    // + 6 + 6 = 27 bytes.
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    std::vector<uint8_t> img(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch);
    uint32_t r = seed * 2654435761u + static_cast<uint32_t>(frame) * 40503u + 1;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t v = static_cast<uint8_t>((x + frame * 4) ^ (y * 2));
            // A thin noise band sits just below the middle; at height 720 it covers rows 361 to
            // 381. Below height 64 it is empty and `seed` has no effect.
            if (y > h / 2 && y < h / 2 + h / 32) {
                r = r * 1664525u + 1013904223u;
                v = static_cast<uint8_t>(r >> 24);
            }
            img[static_cast<size_t>(y) * w + x] = v;
        }
    }
    uint8_t* u = img.data() + static_cast<size_t>(w) * h;
    uint8_t* v = u + static_cast<size_t>(cw) * ch;
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            // Chroma stays within 96 to 159 and shifts by one step per frame.
            u[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(128 + ((x + frame) % 64) - 32);
            v[static_cast<size_t>(y) * cw + x] = static_cast<uint8_t>(128 + ((y + frame) % 64) - 32);
        }
    }
    return img;
}

// `dataDir` must end with a separator because the file name is appended as is. The reset comes
// last, once the directory and file are both in place.
DebugSwitchOn::DebugSwitchOn(const std::string& dataDir, const std::string& key) {
    vrl::DataDirectory::set(dataDir);
    writeFile(dataDir + "debugconfig.json", "{\"" + key + "\": true}");
    DebugConfig::resetForTesting();
}

DebugSwitchOn::~DebugSwitchOn() {
    vrl::DataDirectory::set("");
    DebugConfig::resetForTesting();
}

// Returns the text after `prefix` in the single matching record, without a trailing " :ok". No
// match, a second match or a match at another priority gives an empty string, so one check covers
// them all.
std::string pathOfTheOneWarning(const LogCapture& log, const std::string& prefix) {
    std::string path;
    int found = 0;
    for (const auto& r : log.records()) {
        const size_t at = r.text.find(prefix);
        if (at == std::string::npos) continue;
        if (++found > 1 || r.priority != VRL_LOG_WARN) return std::string();
        path = r.text.substr(at + prefix.size());
        const std::string ok = " :ok";
        if (path.size() >= ok.size() && path.compare(path.size() - ok.size(), ok.size(), ok) == 0) {
            path.resize(path.size() - ok.size());
        }
    }
    return path;
}

}  // namespace vrltest
