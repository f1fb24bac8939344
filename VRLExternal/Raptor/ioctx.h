#pragma once
// Where symbol bytes come from and go to: memory, a stdio file or a mapped
// file, behind one interface.

#include <cstddef>
#include <cstdint>
#include <memory>

struct ioctx {
    bool seekable = false;
    bool writable = false;

    virtual ~ioctx() = default;
    // Bytes moved.
    virtual size_t read(void* buf, size_t len) = 0;
    virtual size_t write(const void* buf, size_t len) = 0;
    virtual bool seek(uint64_t offset) = 0;
    virtual uint64_t size() = 0;
    virtual uint64_t tell() = 0;
};

using ioctx_ptr = std::unique_ptr<ioctx>;

// Over caller-owned memory; seek succeeds only below len.
ioctx_ptr ioctx_from_mem(uint8_t* ptr, size_t len);
uint8_t* ioctx_mem_getbuf(ioctx* ctx);
// A stdio file, "r" when readOnly, else "w+"; null when it cannot be opened.
ioctx_ptr ioctx_from_file(const char* path, bool readOnly);
// A file through a moving mapped window; null when it cannot be opened or
// mapped.
ioctx_ptr ioctx_mmap_file(const char* path, bool readOnly);
