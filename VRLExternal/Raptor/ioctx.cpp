#include "VRLExternal/Raptor/ioctx.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

class MemCtx final : public ioctx {
public:
    MemCtx(uint8_t* p, size_t len) : buf_(p), len_(len) { seekable = writable = true; }
    size_t read(void* out, size_t len) override {
        const size_t n = std::min(len, len_ - pos_);
        if (n) std::memcpy(out, buf_ + pos_, n);
        pos_ += n;
        return n;
    }
    size_t write(const void* in, size_t len) override {
        const size_t n = std::min(len, len_ - pos_);
        if (n) std::memcpy(buf_ + pos_, in, n);
        pos_ += n;
        return n;
    }
    bool seek(uint64_t off) override {
        if (off >= len_) return false;
        pos_ = static_cast<size_t>(off);
        return true;
    }
    uint64_t size() override { return len_; }
    uint64_t tell() override { return pos_; }
    uint8_t* buffer() const { return buf_; }

private:
    uint8_t* buf_;
    size_t len_;
    size_t pos_ = 0;
};

class FileCtx final : public ioctx {
public:
    FileCtx(FILE* f, bool readOnly) : f_(f) {
        seekable = true;
        writable = !readOnly;
    }
    ~FileCtx() override { std::fclose(f_); }
    size_t read(void* out, size_t len) override { return std::fread(out, 1, len, f_); }
    size_t write(const void* in, size_t len) override { return writable ? std::fwrite(in, 1, len, f_) : 0; }
    bool seek(uint64_t off) override { return fseeko(f_, static_cast<off_t>(off), SEEK_SET) == 0; }
    uint64_t size() override {
        const off_t here = ftello(f_);
        fseeko(f_, 0, SEEK_END);
        const off_t end = ftello(f_);
        fseeko(f_, here, SEEK_SET);
        return end < 0 ? 0 : static_cast<uint64_t>(end);
    }
    uint64_t tell() override {
        const off_t t = ftello(f_);
        return t < 0 ? 0 : static_cast<uint64_t>(t);
    }

private:
    FILE* f_;
};

constexpr size_t kMapWindow = 65536;

class MmapCtx final : public ioctx {
public:
    MmapCtx(int fd, bool readOnly, uint64_t fileSize) : fd_(fd), fileSize_(fileSize) {
        seekable = true;
        writable = !readOnly;
        const long page = sysconf(_SC_PAGESIZE);
        window_ = std::max<size_t>(kMapWindow / static_cast<size_t>(page) * static_cast<size_t>(page),
                                   static_cast<size_t>(page));
        end_ = readOnly ? fileSize : 0;
    }
    ~MmapCtx() override {
        unmap();
        if (writable && ftruncate(fd_, static_cast<off_t>(end_)) != 0)
            VRL_LOGW("mmap file truncate failed: %s", std::strerror(errno));
        close(fd_);
    }
    bool open() { return mapAt(0); }
    size_t read(void* out, size_t len) override {
        size_t done = 0;
        while (done < len && pos_ < end_) {
            if (!ensure(pos_)) break;
            const size_t n = std::min({len - done, static_cast<size_t>(end_ - pos_),
                                       static_cast<size_t>(base_ + window_ - pos_)});
            std::memcpy(static_cast<uint8_t*>(out) + done, map_ + (pos_ - base_), n);
            done += n;
            pos_ += n;
        }
        return done;
    }
    size_t write(const void* in, size_t len) override {
        if (!writable) return 0;
        size_t done = 0;
        while (done < len) {
            if (!ensure(pos_)) break;
            const size_t n = std::min(len - done, static_cast<size_t>(base_ + window_ - pos_));
            std::memcpy(map_ + (pos_ - base_), static_cast<const uint8_t*>(in) + done, n);
            done += n;
            pos_ += n;
            end_ = std::max(end_, pos_);
        }
        return done;
    }
    bool seek(uint64_t off) override {
        if (!writable && off >= end_) return false;
        if (!ensure(off)) return false;
        pos_ = off;
        if (writable) end_ = std::max(end_, pos_);
        return true;
    }
    uint64_t size() override { return end_; }
    uint64_t tell() override { return pos_; }

private:
    bool ensure(uint64_t off) {
        if (map_ && off >= base_ && off < base_ + window_) return true;
        return mapAt(off / window_ * window_);
    }
    void unmap() {
        if (map_) munmap(map_, mapLen_);
        map_ = nullptr;
    }
    bool mapAt(uint64_t start) {
        unmap();
        size_t len = window_;
        if (writable) {
            if (fileSize_ < start + window_) {
                const uint64_t want = std::max<uint64_t>(start * 2, start + window_);
                if (ftruncate(fd_, static_cast<off_t>(want)) != 0) return fail();
                fileSize_ = want;
            }
        } else {
            if (start >= fileSize_) return false;
            len = static_cast<size_t>(std::min<uint64_t>(window_, fileSize_ - start));
        }
        void* p = mmap(nullptr, len, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd_,
                       static_cast<off_t>(start));
        if (p == MAP_FAILED) return fail();
        map_ = static_cast<uint8_t*>(p);
        mapLen_ = len;
        base_ = start;
        return true;
    }
    bool fail() {
        VRL_LOGE("mmap() failed: %s", std::strerror(errno));
        return false;
    }

    int fd_;
    uint64_t fileSize_;
    size_t window_ = kMapWindow;
    uint8_t* map_ = nullptr;
    size_t mapLen_ = 0;
    uint64_t base_ = 0;
    uint64_t pos_ = 0;
    uint64_t end_ = 0;
};

}  // namespace

ioctx_ptr ioctx_from_mem(uint8_t* ptr, size_t len) { return ioctx_ptr(new MemCtx(ptr, len)); }

uint8_t* ioctx_mem_getbuf(ioctx* ctx) {
    auto* m = dynamic_cast<MemCtx*>(ctx);
    return m ? m->buffer() : nullptr;
}

ioctx_ptr ioctx_from_file(const char* path, bool readOnly) {
    FILE* f = std::fopen(path, readOnly ? "r" : "w+");
    if (!f) return nullptr;
    return ioctx_ptr(new FileCtx(f, readOnly));
}

ioctx_ptr ioctx_mmap_file(const char* path, bool readOnly) {
    const int fd = readOnly ? ::open(path, O_RDONLY | O_CLOEXEC) : ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    auto ctx = std::make_unique<MmapCtx>(fd, readOnly, static_cast<uint64_t>(st.st_size));
    if (readOnly && st.st_size == 0) return ctx;  // nothing to map; reads return 0
    if (!ctx->open()) return nullptr;
    return ctx;
}
