#pragma once
// Work on finished recordings without re-encoding: sizes and copies, their
// durations and codec parameters, whether several can be joined, converting
// one into another container and merging several into one file. Every file
// here has one video and one audio stream; durations and offsets are in
// microseconds. Paths are local files only; a destination that exists (a
// link included) is refused, and a failed or cancelled copy deletes it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavformat/avformat.h>
}

struct ScopedPtrAVFormatContext {
    void operator()(AVFormatContext* context) const;
};
struct ScopedPtrAVCodecParameters {
    void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};

class RecorderManagerUtility {
public:
    using FormatContext = std::unique_ptr<AVFormatContext, ScopedPtrAVFormatContext>;
    using CodecParameters = std::unique_ptr<AVCodecParameters, ScopedPtrAVCodecParameters>;
    static constexpr AVRational kTimeBase{1, 1000000};
    // Entries of the media-type tables (FFmpeg's media types 0 to 4).
    static constexpr size_t kMediaTypes = 5;

    class Progress {
    public:
        // Set `stop` to cancel the copy.
        virtual void onProgress(int64_t processed, int64_t total, bool& stop) = 0;
        virtual ~Progress() = default;
    };
    static void OnProgress(const std::shared_ptr<Progress>& progress, int64_t processed, int64_t total, bool& stop);

    // What a conversion reports to the service.
    struct Report {
        std::string eventType;
        std::string text;
        int64_t id = 0;
        bool success = false;
    };
    // Installed by the kit, which owns the service connection; without one
    // reports are only logged. `owner` names who installed it, for
    // clearReporter.
    static void setReporter(std::function<void(const Report&)> reporter, const void* owner = nullptr);
    // Takes the reporter out when `owner` installed the one in place (a later
    // owner's stays); true when it did.
    static bool clearReporter(const void* owner);
    // Who installed the reporter in place (null when none or unnamed).
    static const void* reporterOwner();

    static bool CompareFileExt(const std::string& path1, const std::string& path2);
    static int64_t GetFileSize(const std::string& path);
    static bool CopyFile(const std::string& src, const std::string& dst);
    static bool DeleteFile(const std::string& path);
    static bool CreateFile(const std::string& path, FormatContext& out);
    static bool OpenFile(const std::string& path, FormatContext& in);
    static bool GetFileDuration(AVFormatContext* context, bool read_packets, std::vector<int64_t>& durations);
    static bool GetFileDuration(const std::string& path, bool read_packets, std::vector<int64_t>& durations);
    static bool GetFileDuration(const std::string& path, int64_t& duration);
    static bool GetFileInfo(const std::string& path, int64_t& size, std::vector<CodecParameters>& parameters);
    static bool CheckAudioCodecParameters(const AVCodecParameters* a, const AVCodecParameters* b);
    static bool CheckVideoCodecParameters(const AVCodecParameters* a, const AVCodecParameters* b);
    static bool CheckFiles(const std::vector<std::string>& paths, std::vector<int64_t>& sizes);
    static bool GetStreams(AVFormatContext* context, std::vector<AVStream*>& streams);
    static bool InitializeStreams(AVFormatContext* output, const std::vector<AVStream*>& in_streams,
                                  const std::vector<AVStream*>& out_streams);
    static int64_t CopyStreamData(AVFormatContext* in, AVFormatContext* out, const std::vector<AVStream*>& in_streams,
                                  const std::vector<AVStream*>& out_streams, int64_t offset_us,
                                  int64_t processed_before, int64_t total_bytes,
                                  const std::shared_ptr<Progress>& progress);
    static bool ConvertFile(const std::string& src, const std::string& dst, const std::shared_ptr<Progress>& progress);
    static bool MergeFiles(const std::vector<std::string>& srcs, const std::string& dst,
                           const std::shared_ptr<Progress>& progress);
    static int64_t GetAverageBitrate(const std::string& path);
    static void ReportError(const std::string& src, const std::string& dst, bool success, const char* error);
};
