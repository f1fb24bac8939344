#pragma once
// What a finished recording must be, read back with the ffmpeg tools: an
// AAC and an H.264 stream each with its configuration, strictly increasing
// times per stream, a clean decode; and how far its sound lags its picture,
// measured on flashes (black to white) and beeps that began together.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"

namespace recordingcheck {

// A beep sample is louder than this; a flash frame brighter.
constexpr int kBeepLevel = 4000;
constexpr int kBrightLuma = 128;
// A beep starts after at least this many quiet milliseconds.
constexpr int kQuietBeforeBeepMs = 50;
// Sound track a flash needs on either side to be paired with its beep.
constexpr double kBeepRoomSeconds = 0.1;

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// Audio stream 0 (AAC) and video stream 1 (H.264), each with extradata,
// strictly increasing decoding times per stream in file order, and a decode
// of the whole file without an error. Returns the packets per stream.
inline std::pair<int, int> expectWholeRecording(const std::string& path) {
    const std::vector<std::string> streams =
        lines(vrltest::runFfprobe({"-show_entries", "stream=index,codec_name,extradata_size", "-of", "csv=p=0", path}));
    EXPECT_EQ(streams.size(), 2u);
    if (streams.size() != 2u) return {0, 0};
    EXPECT_EQ(streams[0].substr(0, 6), "0,aac,");
    EXPECT_EQ(streams[1].substr(0, 7), "1,h264,");
    for (const std::string& s : streams) EXPECT_NE(s.substr(s.rfind(',') + 1), "0") << "no extradata: " << s;
    std::vector<double> last = {-1e9, -1e9};
    int packets[2] = {0, 0};
    for (const std::string& p :
         lines(vrltest::runFfprobe({"-show_entries", "packet=stream_index,dts_time", "-of", "csv=p=0", path}))) {
        const size_t comma = p.find(',');
        if (comma == std::string::npos) {
            ADD_FAILURE() << "packet line " << p;
            continue;
        }
        const int index = std::atoi(p.substr(0, comma).c_str());
        const double t = std::atof(p.substr(comma + 1).c_str());
        if (index != 0 && index != 1) {
            ADD_FAILURE() << "stream " << index;
            continue;
        }
        EXPECT_GT(t, last[static_cast<size_t>(index)]) << p;
        last[static_cast<size_t>(index)] = t;
        ++packets[index];
    }
    // Decoded at the file's own timestamps on a millisecond clock: the screen
    // capture starts slowly and the recording's rate changes, so a rate the
    // tool guesses from the first frames (6 fps in Matroska) would make it
    // map later frames onto one output time and report that as an error.
    std::string errors;
    EXPECT_TRUE(vrltest::runFfmpeg(
        {"-v", "error", "-i", path, "-fps_mode", "passthrough", "-enc_time_base:v", "1:1000", "-f", "null", "-"},
        &errors));
    EXPECT_EQ(errors, "");
    return {packets[0], packets[1]};
}

// Audio minus video time of each flash that has a beep, in seconds. A
// flash's onset lies between the last dark frame and the first bright one;
// a beep inside that window counts as no skew.
inline std::vector<double> flashBeepSkews(const std::string& path) {
    std::vector<double> skews;
    std::vector<double> frameTimes;
    for (const std::string& line :
         lines(vrltest::runFfprobe({"-select_streams", "v", "-show_entries", "frame=pts_time", "-of", "csv=p=0", path})))
        frameTimes.push_back(std::atof(line.c_str()));
    std::string luma;
    if (!vrltest::runFfmpeg({"-i", path, "-map", "0:v", "-fps_mode", "passthrough", "-enc_time_base:v", "1:1000", "-vf",
                             "scale=4:4,format=gray", "-f", "rawvideo", "-"},
                            &luma) ||
        luma.size() != frameTimes.size() * 16) {
        ADD_FAILURE() << "frames of " << path;
        return skews;
    }
    std::vector<std::pair<double, double>> flashes;
    for (size_t i = 1; i < frameTimes.size(); ++i)
        if (static_cast<uint8_t>(luma[i * 16]) > kBrightLuma && static_cast<uint8_t>(luma[(i - 1) * 16]) <= kBrightLuma)
            flashes.emplace_back(frameTimes[i - 1], frameTimes[i]);
    // The sound track starts at its first packet: a stream's start time
    // reads 0 in a Matroska file whose sound begins after the probe's
    // look-ahead, as when a starved machine held the microphone back.
    const double audioStart = std::atof(vrltest::runFfprobe({"-select_streams", "a", "-show_entries", "packet=pts_time",
                                                             "-read_intervals", "%+#1", "-of", "csv=p=0", path})
                                            .c_str());
    std::string pcm;
    if (!vrltest::runFfmpeg({"-i", path, "-map", "0:a", "-f", "s16le", "-ac", "1", "-ar", "48000", "-"}, &pcm)) {
        ADD_FAILURE() << "audio of " << path;
        return skews;
    }
    constexpr size_t kBytesPerMs = 96;
    std::vector<double> beeps;
    int quiet = 0;
    for (size_t ms = 0; (ms + 1) * kBytesPerMs <= pcm.size(); ++ms) {
        int peak = 0;
        for (size_t k = 0; k < kBytesPerMs / 2; ++k) {
            int16_t v = 0;
            std::memcpy(&v, pcm.data() + ms * kBytesPerMs + k * 2, 2);
            peak = std::max(peak, std::abs(static_cast<int>(v)));
        }
        if (peak > kBeepLevel) {
            if (quiet >= kQuietBeforeBeepMs) beeps.push_back(audioStart + static_cast<double>(ms) / 1000);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    const double audioEnd = audioStart + static_cast<double>(pcm.size() / kBytesPerMs) / 1000;
    std::printf("audio track from %.3f to %.3f s, first beep at %.3f s\n", audioStart, audioEnd,
                beeps.empty() ? -1.0 : beeps.front());
    if (beeps.empty()) return skews;
    for (const auto& flash : flashes) {
        const double dark = flash.first;
        const double bright = flash.second;
        // A flash before the sound track starts has no beep to meet; nor has
        // one whose beep may lie before the track had the quiet a beep needs
        // ahead of it (the file opens late on a busy machine, and its sound
        // starts there), nor one at the end, where the last images drained
        // from the encoder outlast the sound.
        if (bright < audioStart + kBeepRoomSeconds) continue;
        if (dark < audioStart + kQuietBeforeBeepMs / 1000.0) continue;
        if (bright + kBeepRoomSeconds > audioEnd) continue;
        const double nearest = *std::min_element(beeps.begin(), beeps.end(), [bright](double a, double b) {
            return std::fabs(a - bright) < std::fabs(b - bright);
        });
        const double skew = nearest > bright ? nearest - bright : (nearest < dark ? nearest - dark : 0.0);
        std::printf("flash between %.3f and %.3f s, beep at %.3f s, skew %+.0f ms\n", dark, bright, nearest,
                    skew * 1000);
        skews.push_back(skew);
    }
    return skews;
}

}  // namespace recordingcheck
