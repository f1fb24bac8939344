#include "OXKit/ScreenRecorder/muxer/LocalFileOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace {

constexpr const char* kFileProtocol = "file:";
// FFmpeg's own buffer size for file output.
constexpr int kBufferBytes = 32768;
constexpr mode_t kFileMode = 0644;
// The error of a destination that is no regular file (a FIFO, a device).
constexpr int kNotAFile = EINVAL;

// 0 when `fd` is a regular file, then switched to blocking writes; else the
// errno that refuses it.
int keepOnlyRegularFile(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return kNotAFile;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    return 0;
}

}  // namespace

LocalFileOutput::~LocalFileOutput() { close(); }

std::string LocalFileOutput::pathOf(const std::string& url) {
    const size_t prefix = strlen(kFileProtocol);
    return url.compare(0, prefix, kFileProtocol) == 0 ? url.substr(prefix) : url;
}

int LocalFileOutput::open(const std::string& url, Mode mode) {
    close();
    const std::string path = pathOf(url);
    if (path.empty()) return AVERROR(ENOENT);
    // Opened without waiting: a FIFO at the path would hold the opening
    // thread (the encoder's output, under the writer's lock) until a reader
    // came, and then every write until it read. Only a regular file is
    // written; once that is known, writes wait as usual.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                      (mode == Mode::New ? O_EXCL : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, kFileMode);
    if (fd < 0) return AVERROR(errno);
    const int status = keepOnlyRegularFile(fd);
    if (status != 0) {
        ::close(fd);
        return AVERROR(status);
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    AVIOContext* io = buffer != nullptr ? avio_alloc_context(buffer, kBufferBytes, 1, this, nullptr,
                                                             &LocalFileOutput::writePacket, &LocalFileOutput::seek)
                                        : nullptr;
    if (io == nullptr) {
        av_free(buffer);
        ::close(fd);
        return AVERROR(ENOMEM);
    }
    fd_ = fd;
    io_ = io;
    return 0;
}

int LocalFileOutput::close() {
    int error = 0;
    if (io_ != nullptr) {
        avio_flush(io_);
        error = io_->error;
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    if (fd_ >= 0) {
        if (::close(fd_) != 0 && error == 0) error = AVERROR(errno);
        fd_ = -1;
    }
    return error;
}

int LocalFileOutput::writePacket(void* opaque, uint8_t* data, int size) {
    const int fd = static_cast<LocalFileOutput*>(opaque)->fd_;
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        done += static_cast<int>(n);
    }
    return done;
}

int64_t LocalFileOutput::seek(void* opaque, int64_t offset, int whence) {
    const int fd = static_cast<LocalFileOutput*>(opaque)->fd_;
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t at = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}
