/*
 * Buffers application PCM between two threads: append converts a block through the pluggable
 * implementation and puts it into a ring, and getData takes mono pieces out. The lock covers the
 * ring and the byte totals but not the conversion, so playout does not wait for a resample. A
 * clean is only requested from outside and carried out by the next append.
 */
#include "VRLKit/Audio/Device/OXExternalAudioStream.h"

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// The ring holds 10 s of 16-bit mono output: rate / 5 * 100 bytes.
constexpr int kRingRateDivisor = 5;
constexpr int kRingRateMultiplier = 100;
constexpr int kBytesPerSample = 2;
constexpr int kMsPerSecond = 1000;
constexpr int kOutChannels = 1;

}  // namespace

std::atomic<int32_t> OXExternalAudioStream::ex_stream_idx{1};

// The ring size follows from the output rate: 48000 / 5 * 100 = 960000 bytes, which is 10 s at
// 96000 bytes per second. A null factory leaves impl_ empty, and isValid then answers false.
OXExternalAudioStream::OXExternalAudioStream(int outRate, int inRate, int inChannels,
                                             OXExternalAudioStreamImplFactory factory)
    : outRate_(outRate),
      inRate_(inRate),
      inChannels_(inChannels),
      pcmRing_(outRate / kRingRateDivisor * kRingRateMultiplier),
      streamIndex_(ex_stream_idx.fetch_add(1)) {
    if (factory) impl_.reset(factory(this));
    VRL_LOGI("this: %p, stream id: %d, sample rate: %d, in sample rate: %d, in channel: %d",
             static_cast<void*>(this), streamIndex_, outRate_, inRate_, inChannels_);
}

// The implementation goes first, while the stream whose pointer the factory received still has all
// its members.
OXExternalAudioStream::~OXExternalAudioStream() {
    impl_.reset();
    VRL_LOGI("this: %p, stream id: %d, in size: %lld, out size: %lld", static_cast<void*>(this), streamIndex_,
             static_cast<long long>(inBytes_), static_cast<long long>(outBytes_));
}

bool OXExternalAudioStream::isValid() {
    // Channel count and output rate are divisors of the duration checks.
    return inRate_ > 0 && inChannels_ > 0 && outRate_ > 0 && impl_ && impl_->isValid();
}

void OXExternalAudioStream::setVolume(float volume) {
    if (impl_) impl_->setVolume(volume);
}

// Only sets a flag, so getData can still hand out old audio until the next append on a valid
// stream. Several requests before that append collapse into one.
void OXExternalAudioStream::clean() { cleanRequested_.store(true); }

void OXExternalAudioStream::close() {
    if (impl_) impl_->close();
}

void OXExternalAudioStream::destroySelf() { impl_.reset(); }

int OXExternalAudioStream::ringCapacity() const {
    vrl::LockGuard lk(lock_);
    return pcmRing_.capacity();
}

int OXExternalAudioStream::bufferedBytesForTesting() {
    vrl::LockGuard lk(lock_);
    return pcmRing_.availableDataSize();
}

int64_t OXExternalAudioStream::inBytes() {
    vrl::LockGuard lk(lock_);
    return inBytes_;
}

int64_t OXExternalAudioStream::outBytes() {
    vrl::LockGuard lk(lock_);
    return outBytes_;
}

bool OXExternalAudioStream::append(const uint8_t* data, size_t bytes) {
    if (!isValid()) {
        VRL_LOGE("this: %p, valid: 0", static_cast<void*>(this));
        return false;
    }
    int freeBytes = 0;
    int buffered = 0;
    int64_t inSoFar = 0;
    int64_t outSoFar = 0;
    {
        vrl::LockGuard lk(lock_);
        if (cleanRequested_.exchange(false)) {
            pcmRing_.clean();
            impl_->clean();
        }
        buffered = pcmRing_.availableDataSize();
        freeBytes = pcmRing_.capacity() - buffered;
        inSoFar = inBytes_;
        outSoFar = outBytes_;
    }
    const int64_t inputMs =
        static_cast<int64_t>(bytes / kBytesPerSample / static_cast<size_t>(inChannels_)) * kMsPerSecond / inRate_;
    const int64_t freeMs = static_cast<int64_t>(freeBytes / kBytesPerSample) * kMsPerSecond / outRate_;
    // The whole block must fit with 5 ms to spare, or none of it is taken. An empty ring at 48000
    // has 10000 ms free, so a 9995 ms block passes and a 9996 ms block is refused.
    if (freeMs - kFreeMarginMs < inputMs) {
        VRL_LOGE("Too long buffering data. this: %p, inputDur: %d, outDur: %d, buffer: (size: %d, buffered: %d), "
                 "input: (size: %d, chanel: %d, sample rate: %d), output: (sample rate: %d), stat: (in: %lld, out: "
                 "%lld)",
                 static_cast<void*>(this), static_cast<int>(inputMs), static_cast<int>(freeMs), freeBytes, buffered,
                 static_cast<int>(bytes), inChannels_, inRate_, outRate_, static_cast<long long>(inSoFar),
                 static_cast<long long>(outSoFar));
        return false;
    }
    // Set up on the first accepted block. ringCapacity() takes lock_ itself, so this must stay
    // outside the locked sections.
    if (!impl_->resample_inited()) {
        impl_->make_sure_buffer_size(static_cast<size_t>(ringCapacity()));
        impl_->init_resample(outRate_, kOutChannels, inRate_, inChannels_);
    }
    // freeBytes is still a valid limit although the lock was released: with one appending thread,
    // only getData touches the ring meanwhile, and that frees space.
    const int n = impl_->resample(static_cast<size_t>(freeBytes), data, bytes);
    impl_->applyVolume();
    if (n < 0) return false;
    vrl::LockGuard lk(lock_);
    pcmRing_.putData(reinterpret_cast<const char*>(impl_->getBufferPtr()), n);
    inBytes_ += n;
    return true;
}

// outBytes_ grows before either check, so it totals the bytes asked for, including requests that
// got nothing. The valid time moves only after a successful take.
bool OXExternalAudioStream::getData(char* dst, size_t bytes) {
    vrl::LockGuard lk(lock_);
    outBytes_ += static_cast<int64_t>(bytes);
    if (bytes > static_cast<size_t>(pcmRing_.capacity())) return false;
    if (!pcmRing_.getData(dst, static_cast<int>(bytes))) return false;
    dataValidTime_.store(vrl::KitClock::wallMs());
    return true;
}
