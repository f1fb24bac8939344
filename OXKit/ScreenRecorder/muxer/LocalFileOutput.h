#pragma once
// A local file that an FFmpeg output writes into, opened by the kit itself
// instead of by FFmpeg's file protocol, so that what is opened is decided
// here: a symbolic link at the last path component is refused (links among
// the folders are followed), so is anything but a regular file (a FIFO, a
// device), and a file that must be new is never opened over an existing
// one. FFmpeg gets a seekable I/O context over the open
// descriptor; a failed write keeps its errno in that context's error state.

#include <cstdint>
#include <string>

struct AVIOContext;

class LocalFileOutput {
public:
    enum class Mode {
        Replace,  // an existing file at the path is truncated
        New,      // only a file that does not exist yet is made
    };

    LocalFileOutput() = default;
    ~LocalFileOutput();
    LocalFileOutput(const LocalFileOutput&) = delete;
    LocalFileOutput& operator=(const LocalFileOutput&) = delete;

    // The file's path in `url`: a leading "file:" names a local file for
    // FFmpeg and is not part of the path.
    static std::string pathOf(const std::string& url);

    // Opens the file `url` names for writing. 0, or a negative FFmpeg error
    // (AVERROR(ELOOP) for a link, AVERROR(EINVAL) for what is no regular
    // file, AVERROR(EEXIST) for an existing file in New mode). Never waits
    // for a reader. An open file is closed first.
    int open(const std::string& url, Mode mode);
    bool isOpen() const { return io_ != nullptr; }
    // For the output context's pb; owned here.
    AVIOContext* io() const { return io_; }
    // Writes what the I/O context still buffers and closes the file. 0, or
    // the first failure of any write or of the close (a negative FFmpeg
    // error).
    int close();

private:
    static int writePacket(void* opaque, uint8_t* data, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);

    int fd_ = -1;
    AVIOContext* io_ = nullptr;
};
