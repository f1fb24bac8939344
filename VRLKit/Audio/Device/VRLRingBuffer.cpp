/*
 * Keeps the bytes between a read and a write position that move around one fixed block of storage,
 * modulo its size. Storing calls end in copyIn and taking calls in copyOut; these two split a run
 * at the end of the storage and do not check the fill level themselves. The pitch search reads the
 * newest bytes straight from the storage. It needs a rate from setSampleRate, given after any init
 * because that clears the rate, and a length recorded by putFrame.
 */
#include "VRLKit/Audio/Device/VRLRingBuffer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// 16-bit mono: rate / 25 bytes make 20 ms.
constexpr int kBlocksPerSecond = 25;
// Smoothing weight of the pitch search's one-pole filter: bytes per 20 ms / 160.
constexpr int kSmoothingDivisor = 160;
// Threshold divisor at level 0; each level lowers it by one, down to 6.
constexpr int kBaseThresholdDivisor = 12;
constexpr int kMaxFastPlayLevel = 6;
// Below these thresholds the window counts as quiet.
constexpr int kQuietSmoothThreshold = 4;
constexpr int kQuietRawThreshold = 6;
// A window shorter than this gives no meaningful search.
constexpr int kMinPitchWindowSamples = 10;

int clampCapacity(int n) { return n < 1 ? VRLRingBuffer::kMinimumCapacity : n; }

}  // namespace

VRLRingBuffer::VRLRingBuffer() : storage_(kDefaultCapacity, 0) {}

VRLRingBuffer::VRLRingBuffer(int capacity) : storage_(clampCapacity(capacity), 0) {}

void VRLRingBuffer::init() { initWithBufferSize(kDefaultCapacity); }

void VRLRingBuffer::initWithBufferSize(int capacity) {
    vrl::RecursiveLockGuard lk(lock_);
    storage_.resize(clampCapacity(capacity), 0);
    readPos_ = 0;
    writePos_ = 0;
    lastPutLength_ = 0;
    bytesPer20Ms_ = 0;
    // With the rate and the bytes per 20 ms at 0, findPitch returns 0 until setSampleRate is
    // called again.
    sampleRate_ = 0;
}

void VRLRingBuffer::setSampleRate(int rate) {
    vrl::RecursiveLockGuard lk(lock_);
    sampleRate_ = rate;
    bytesPer20Ms_ = rate / kBlocksPerSecond;
}

int VRLRingBuffer::getSampleRate() const {
    vrl::RecursiveLockGuard lk(lock_);
    return sampleRate_;
}

int VRLRingBuffer::capacity() const {
    vrl::RecursiveLockGuard lk(lock_);
    return capacityLocked();
}

char* VRLRingBuffer::get_buffer_head() {
    vrl::RecursiveLockGuard lk(lock_);
    return storage_.empty() ? nullptr : storage_.data();
}

int VRLRingBuffer::availableDataSize() const {
    vrl::RecursiveLockGuard lk(lock_);
    return availableLocked();
}

int VRLRingBuffer::availableLocked() const {
    const int d = writePos_ - readPos_;
    return d < 0 ? d + capacityLocked() : d;
}

int VRLRingBuffer::freeSpace() const {
    const int d = readPos_ - writePos_;
    // Equal positions mean an empty ring, so a difference of 0 maps to the full capacity here but
    // to 0 in availableLocked.
    return d <= 0 ? d + capacityLocked() : d;
}

void VRLRingBuffer::copyIn(const char* src, int len) {
    const int cap = capacityLocked();
    // With capacity 10, write at 8 and 5 bytes to store, 2 go to the end, 3 to the start, and the
    // write position becomes 3.
    const int first = std::min(len, cap - writePos_);
    if (src) {
        std::memcpy(storage_.data() + writePos_, src, first);
        std::memcpy(storage_.data(), src + first, len - first);
    } else {
        std::memset(storage_.data() + writePos_, 0, first);
        std::memset(storage_.data(), 0, len - first);
    }
    writePos_ = (writePos_ + len) % cap;
}

void VRLRingBuffer::copyOut(char* dst, int len) {
    const int cap = capacityLocked();
    const int first = std::min(len, cap - readPos_);
    if (dst) {
        std::memcpy(dst, storage_.data() + readPos_, first);
        std::memcpy(dst + first, storage_.data(), len - first);
    }
    readPos_ = (readPos_ + len) % cap;
}

void VRLRingBuffer::putFrame(const char* src, int len) {
    if (len <= 0) return;
    vrl::RecursiveLockGuard lk(lock_);
    const int cap = capacityLocked();
    lastPutLength_ = len;
    // A frame larger than the whole ring keeps only its newest bytes.
    if (len > cap - 1) {
        if (src) src += len - (cap - 1);
        len = cap - 1;
    }
    if (freeSpace() <= len) {
        // Drop the oldest len bytes; never more than are buffered, so the
        // read position cannot pass the write position for frames above
        // half the capacity.
        readPos_ = (readPos_ + std::min(len, availableLocked())) % cap;
    }
    copyIn(src, len);
}

bool VRLRingBuffer::putData(const char* src, int len) {
    vrl::RecursiveLockGuard lk(lock_);
    // An exact fit is refused too, because filling the last byte would make the positions equal
    // and the ring look empty.
    if (len < 0 || freeSpace() <= len) return false;
    copyIn(src, len);
    return true;
}

bool VRLRingBuffer::getData(char* dst, int len) {
    if (len < 0) return false;
    vrl::RecursiveLockGuard lk(lock_);
    if (availableLocked() < len) return false;
    copyOut(dst, len);
    return true;
}

void VRLRingBuffer::getFrame(char* dst, int len) {
    if (len <= 0) return;
    vrl::RecursiveLockGuard lk(lock_);
    copyOut(dst, std::min(len, capacityLocked()));
}

void VRLRingBuffer::clean() {
    vrl::RecursiveLockGuard lk(lock_);
    readPos_ = writePos_;
}

// Compares the newest stretch of audio with the stretch just before it at each candidate lag, on
// raw and on smoothed samples. The window is copied under the lock, so a call made on its own
// searches without blocking the other users.
int VRLRingBuffer::findPitch(int level) {
    std::vector<int> x;
    int bytesPer20 = 0;
    {
        vrl::RecursiveLockGuard lk(lock_);
        bytesPer20 = bytesPer20Ms_;
        // The window is read as one straight run, so a write position less than 20 ms past the
        // start of the storage gives no result.
        if (bytesPer20 <= 0 || writePos_ < bytesPer20) return 0;
        int n = lastPutLength_;
        // n counts samples and the window takes 2 * n bytes, so it is held to 20 ms: at 640 bytes
        // n is at most 320.
        if (2 * n > bytesPer20) n = bytesPer20 / 2;
        if (n < kMinPitchWindowSamples) return 0;
        x.resize(n);
        const char* window = storage_.data() + writePos_ - 2 * n;
        for (int i = 0; i < n; ++i) {
            int16_t v;
            std::memcpy(&v, window + 2 * i, sizeof(v));
            x[i] = v;
        }
    }
    const int n = static_cast<int>(x.size());
    const int alpha = bytesPer20 / kSmoothingDivisor;

    std::vector<int> s(n);
    s[0] = x[0];
    // At 640 bytes per 20 ms alpha is 4, so each output is one fifth new sample and four fifths
    // previous output.
    for (int i = 1; i < n; ++i) s[i] = (x[i] + alpha * s[i - 1]) / (alpha + 1);
    int64_t sumS = 0;
    int64_t sumX = 0;
    for (int i = 1; i < n; ++i) {
        sumS += std::abs(s[i]);
        sumX += std::abs(x[i]);
    }
    const int mS = static_cast<int>(sumS / n);
    const int mX = static_cast<int>(sumX / n);

    // Level 0 divides by 12 and sets the thresholds at a sixth of the mean magnitude; level 6
    // divides by 6 and gives a third.
    const int d = kBaseThresholdDivisor - std::min(std::max(level, 0), kMaxFastPlayLevel);
    const int tS = 2 * mS / d;
    const int tX = 2 * mX / d;
    if (tS < kQuietSmoothThreshold || tX < kQuietRawThreshold) return n / 10;

    const int half = n / 2;
    std::vector<int> ds(half, INT_MAX);
    std::vector<int> dx(half, INT_MAX);
    // With n = 320 the lags run from 16 to 159 samples.
    for (int lag = n / 20; lag < half; ++lag) {
        if (lag < 1) continue;
        if (std::abs(x[n - lag] - x[n - 2 * lag]) > tX || std::abs(x[n - 1] - x[n - 1 - lag]) > tX) continue;
        int64_t dS = 0;
        int64_t dX = 0;
        int j = 0;
        // Every second one of the last lag samples is compared with the sample a lag earlier. The
        // loop ends after about lag / 2 pairs, or sooner once both means exceed twice their
        // thresholds.
        for (;;) {
            ++j;
            const int a = n - lag + 2 * (j - 1);
            const int b = n - 2 * lag + 2 * (j - 1);
            dS += std::abs(s[a] - s[b]);
            dX += std::abs(x[a] - x[b]);
            if ((dS / j > 2 * tS && dX / j > 2 * tX) || 4 * j >= 2 * lag) break;
        }
        const int64_t aS = dS / j;
        if (aS < (3 * tS) / 2) ds[lag] = static_cast<int>(aS);
        const int64_t aX = dX / j;
        if (aX < (3 * tX) / 2) dx[lag] = static_cast<int>(aX);
    }
    // Index 0 is never filled, so it comes out as the minimum only when no lag qualified. A match
    // on smoothed samples wins over one on raw samples, and a lag of 80 samples is returned as 160
    // bytes.
    const int iS = static_cast<int>(std::min_element(ds.begin(), ds.end()) - ds.begin());
    const int iX = static_cast<int>(std::min_element(dx.begin(), dx.end()) - dx.begin());
    if (iS > 0) return 2 * iS;
    if (iX > 0) return 2 * iX;
    return 0;
}

int VRLRingBuffer::tryFastPlay(int level) {
    vrl::RecursiveLockGuard lk(lock_);
    // The lock is held from the measurement to the cut, so the result still fits the newest bytes.
    const int r = findPitch(level);
    if (r <= 0) return 0;
    // Never cut into bytes that were already read.
    const int cut = std::min(r, availableLocked());
    writePos_ -= cut;
    if (writePos_ < 0) writePos_ += capacityLocked();
    return cut;
}
