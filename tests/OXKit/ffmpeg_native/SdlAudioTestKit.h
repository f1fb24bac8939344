/*
 * Stands in for the audio engine on the far side of an SDL device record: install() hooks static
 * callbacks into the record, captured samples pile up in one vector, and playout requests are
 * filled from a pluggable signal or with silence. A second type owns the record and the function
 * table it points to, a third keeps SDL audio started for its lifetime. The free functions build
 * test tones and reduce samples and time stamps to single figures. SDL audio has to be started
 * before a device is opened.
 */
#pragma once
// What the SDL audio suites share: the stand-in for the audio engine behind
// the back-end's callbacks (it keeps what was captured, plays a chosen
// signal and stamps each playout request), a device made from the table,
// and the signal measures the suites compare.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OXKit/ffmpeg_native/SDLAudioDevice.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/FakeDeviceManager.h"
#include "tests/support/ToneFrequency.h"

namespace vrltest {

constexpr int kRate = 48000;

// One mutex guards the signal, the captured samples and the request stamps, while the two counters
// are atomic and can be read without it.
class EngineStandIn {
public:
    // Fills `n` samples of playout starting at sample index `at`.
    using Signal = std::function<void(int16_t* out, size_t n, uint64_t at)>;

    // Takes effect from the next request. The signal runs with the mutex held, so it must not call
    // captured(), capturedSamples(), requestTimesMs() or setSignal(), which would lock it again;
    // played() and restarts() are fine.
    void setSignal(Signal s) {
        std::lock_guard<std::mutex> lk(m_);
        signal_ = std::move(s);
    }
    // Returns a copy, so a test can examine it while onRecord goes on appending.
    std::vector<int16_t> captured() const {
        std::lock_guard<std::mutex> lk(m_);
        return captured_;
    }
    size_t capturedSamples() const {
        std::lock_guard<std::mutex> lk(m_);
        return captured_.size();
    }
    std::vector<int64_t> requestTimesMs() const {
        std::lock_guard<std::mutex> lk(m_);
        return requestTimes_;
    }
    int restarts() const { return restarts_.load(); }
    uint64_t played() const { return played_.load(); }

    // Sets only the function pointers. The user pointer handed to the callbacks must be this
    // object, since each one casts it back.
    void install(OXAudioDeviceC* record) {
        record->onRecord = &EngineStandIn::onRecord;
        record->onRequestPlayback = &EngineStandIn::onRequest;
        record->onRestartNotify = &EngineStandIn::onRestart;
    }

private:
    static void onRecord(void* user, OXAudioBufferC b) {
        auto* self = static_cast<EngineStandIn*>(user);
        const auto* p = static_cast<const int16_t*>(b.data);
        std::lock_guard<std::mutex> lk(self->m_);
        self->captured_.insert(self->captured_.end(), p, p + b.bytes / 2);
    }
    // Sizes are bytes on the outside and 16-bit samples inside: a 960-byte buffer yields n = 480
    // and returns 960.
    static uint64_t onRequest(void* user, OXAudioBufferC b) {
        auto* self = static_cast<EngineStandIn*>(user);
        const size_t n = b.bytes / 2;
        std::lock_guard<std::mutex> lk(self->m_);
        // Stamped under the lock, so stamps stay in request order for gaps().
        self->requestTimes_.push_back(vrl::KitClock::steadyMs());
        if (self->signal_) {
            // The position is passed before it advances: with 480-sample requests the signal sees
            // 0, 480, 960. Silence advances it too, so a signal set later does not start at 0.
            self->signal_(static_cast<int16_t*>(b.data), n, self->played_.load());
        } else {
            std::fill_n(static_cast<int16_t*>(b.data), n, 0);
        }
        self->played_.fetch_add(n);
        return n * 2;
    }
    static void onRestart(void* user) { static_cast<EngineStandIn*>(user)->restarts_.fetch_add(1); }

    mutable std::mutex m_;
    Signal signal_;
    std::vector<int16_t> captured_;
    std::vector<int64_t> requestTimes_;
    std::atomic<int> restarts_{0};
    std::atomic<uint64_t> played_{0};
};

// One device record from the SDL table, destroyed through the table.
class SdlDeviceRecord {
public:
    explicit SdlDeviceRecord(std::shared_ptr<VRLDeviceManager> manager) : table_(getSDLOXAudioDeviceCImpl()) {
        record_ = table_.createStruct();
        record_->impl = &table_;
        record_->deviceManager = manager;
    }
    ~SdlDeviceRecord() { table_.destroyStruct(record_); }
    // The record's impl points at this object's own table_, and the destructor destroys the
    // record, so a copy would share both.
    SdlDeviceRecord(const SdlDeviceRecord&) = delete;
    SdlDeviceRecord& operator=(const SdlDeviceRecord&) = delete;

    OXAudioDeviceC* record() { return record_; }
    const OXAudioDeviceCImpl& table() const { return table_; }
    SDLAudioDevice* device() { return SDLAudioDevice::from(record_); }

private:
    OXAudioDeviceCImpl table_;
    OXAudioDeviceC* record_ = nullptr;
};

// A device manager whose lists hold the follow-default entry and one device,
// with the follow-default entry selected.
inline std::shared_ptr<FakeDeviceManager> defaultDevices(const std::string& mic = "Mic",
                                                         const std::string& speaker = "Speaker") {
    auto m = std::make_shared<FakeDeviceManager>();
    VRLDeviceId def;
    def.name = "Default";
    def.id = "-1";
    def.isSystemDefault = true;
    VRLDeviceId micId{mic, mic, "1", false, false};
    VRLDeviceId spkId{speaker, speaker, "2", false, false};
    m->setMicrophones({def, micId}, def);
    m->setSpeakers({def, spkId}, def);
    return m;
}

// Passing the running sample index as `at` makes successive blocks join in phase. At 48000 a 1000
// Hz tone repeats every 48 samples. Keep the amplitude within 32767, as nothing clamps it.
inline std::vector<int16_t> sineWave(size_t n, double hz, double amplitude, uint64_t at = 0, int rate = kRate) {
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * double(at + i) / rate)));
    return out;
}

inline double rms(const std::vector<int16_t>& x) {
    if (x.empty()) return 0;
    double s = 0;
    for (int16_t v : x) s += double(v) * v;
    return std::sqrt(s / double(x.size()));
}

// Sorts its own copy and rounds the rank down: ten values at p = 0.95 give index 8, the second
// largest. p must lie in 0 to 1.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * double(v.size() - 1))];
}

// Gaps between consecutive stamps.
inline std::vector<double> gaps(const std::vector<int64_t>& stamps) {
    std::vector<double> out;
    // Starting at 1 leaves zero or one stamp with no gaps; stamps 10, 20, 35 give 10 and 15.
    for (size_t i = 1; i < stamps.size(); ++i) out.push_back(double(stamps[i] - stamps[i - 1]));
    return out;
}

// SDL reads its driver choice when audio starts, so each fixture picks one.
class ScopedSdlAudio {
public:
    explicit ScopedSdlAudio(const char* driver) {
        setenv("SDL_AUDIODRIVER", driver, 1);
        // A failed start is only recorded, so a fixture has to check ok() itself.
        ok_ = SDLAudioInit() == 0;
    }
    ~ScopedSdlAudio() { SDLAudioUnit(); }
    ScopedSdlAudio(const ScopedSdlAudio&) = delete;
    ScopedSdlAudio& operator=(const ScopedSdlAudio&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

}  // namespace vrltest
