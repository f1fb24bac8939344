/*
 * Lends byte chunks of one size and gets them back through the destructor of the buffer that wraps
 * them, the two sides meeting only in the shared Pool, whose mutex guards the free list.
 */
#include "OXKit/ffmpeg_native/VRLMemPoolHelp.h"

#include <new>

#include "VRLSdwan/Utils/VRLMutex.h"

struct VRLMemBuffer::Pool {
    explicit Pool(size_t size) : chunkSize(size) {}
    const size_t chunkSize;
    mutable vrl::Mutex m;
    std::vector<std::unique_ptr<uint8_t[]>> freeList VRL_GUARDED_BY(m);
};

VRLMemBuffer::VRLMemBuffer(std::shared_ptr<Pool> pool, std::unique_ptr<uint8_t[]> chunk, size_t size)
    : pool_(std::move(pool)), chunk_(std::move(chunk)), data_(chunk_.get()), size_(size) {}

VRLMemBuffer::~VRLMemBuffer() {
    // The guard unlocks before pool_ is destroyed, so the mutex is free even when this buffer was
    // the Pool's last holder.
    vrl::LockGuard lk(pool_->m);
    pool_->freeList.push_back(std::move(chunk_));
}

VRLMemPoolHelp::VRLMemPoolHelp(size_t chunkSize) : pool_(std::make_shared<VRLMemBuffer::Pool>(chunkSize)) {}

size_t VRLMemPoolHelp::chunkSize() const { return pool_->chunkSize; }

std::shared_ptr<VRLMemBuffer> VRLMemPoolHelp::allocBuffer() {
    std::unique_ptr<uint8_t[]> chunk;
    {
        vrl::LockGuard lk(pool_->m);
        if (!pool_->freeList.empty()) {
            chunk = std::move(pool_->freeList.back());
            pool_->freeList.pop_back();
        }
    }
    // Allocated outside the lock; a reused chunk still holds its earlier bytes.
    if (!chunk) {
        if (pool_->chunkSize == 0) return nullptr;
        chunk.reset(new (std::nothrow) uint8_t[pool_->chunkSize]);
        if (!chunk) return nullptr;
    }
    return std::shared_ptr<VRLMemBuffer>(new VRLMemBuffer(pool_, std::move(chunk), pool_->chunkSize));
}
