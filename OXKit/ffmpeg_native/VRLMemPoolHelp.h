#pragma once
// A pool of equally sized byte chunks that grows one chunk at a time. A
// taken chunk comes back to the pool when its last holder lets go; the
// chunk keeps the pool alive, so a pool may go before its chunks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class VRLMemBuffer {
public:
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    ~VRLMemBuffer();
    VRLMemBuffer(const VRLMemBuffer&) = delete;
    VRLMemBuffer& operator=(const VRLMemBuffer&) = delete;

private:
    friend class VRLMemPoolHelp;
    struct Pool;
    VRLMemBuffer(std::shared_ptr<Pool> pool, std::unique_ptr<uint8_t[]> chunk, size_t size);

    std::shared_ptr<Pool> pool_;
    std::unique_ptr<uint8_t[]> chunk_;
    uint8_t* data_;
    size_t size_;
};

class VRLMemPoolHelp {
public:
    explicit VRLMemPoolHelp(size_t chunkSize);
    size_t chunkSize() const;
    // A chunk; empty when none can be had.
    std::shared_ptr<VRLMemBuffer> allocBuffer();

private:
    std::shared_ptr<VRLMemBuffer::Pool> pool_;
};
