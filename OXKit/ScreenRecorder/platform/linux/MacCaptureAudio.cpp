/*
 * Records the default output's sound, the default microphone or both through PulseAudio on a
 * worker thread, mixes them into one 16-bit stream and hands it to a callback in pieces of a fixed
 * size. Settings are stored under a lock and read at the next start(), which picks the devices and
 * gives the thread its own copies of what it needs. Callbacks and mute flags sit in a block shared
 * by the object and the thread, so they can change during a capture. Every callback passes through
 * a per-start gate that stop() shuts before it closes the dump, joins the thread and unloads the
 * null sink.
 */
#include "OXKit/ScreenRecorder/platform/linux/MacCaptureAudio.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "OXKit/ScreenRecorder/platform/linux/PulseRecordStream.h"
#include "OXKit/ScreenRecorder/screen/event_circle_buffer.h"
#include "VRLKit/Audio/VRLAudioFilterAEC3.h"
#include "VRLKit/Audio/VRLAudioFilterRnnoise.h"
#include "VRLKit/Audio/VRLPcmDump.h"
#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLKit/platform/linux/PulseAudioPort.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr char kThreadName[] = "AudioCaptureC";
constexpr char kNullSinkModule[] = "module-null-sink";
constexpr char kMonitorSuffix[] = ".monitor";
constexpr size_t kMaxSinkNameLength = 64;
constexpr int kBytesPerSample = 2;
constexpr int kMsPerSecond = 1000;
// Handed to the error callback both when a stream fails to open and when a read fails, so 0 means
// an error here.
constexpr int kErrorDeviceLost = 0;
// Debug switch of "debugconfig.json" that turns the PCM dump on.
constexpr char kDumpSetting[] = "capture_audio_file";
constexpr char kDumpNameFormat[] = "capture_audio_%llu_%llu.pcm";
// Two 20-digit numbers are the longest the format can meet: 14 + 20 + 1 + 20 + 4 = 59 characters,
// 60 with the terminator.
constexpr size_t kDumpNameCapacity = 64;

// The name is pasted unquoted into the module's argument string, where a space would begin another
// argument, so only these characters pass. An empty name is refused here; the setter lets it
// through itself.
bool IsPlainSinkName(const std::string& name) {
    if (name.empty() || name.size() > kMaxSinkNameLength) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

// Only exact zeros count: one sample of value 1 makes the piece sound. Testing bytes is enough,
// since a 16-bit sample is zero just when both its bytes are.
bool IsSilent(const std::vector<char>& pcm) {
    return std::all_of(pcm.begin(), pcm.end(), [](char c) { return c == 0; });
}

// The monitor source that records `sink`, when the server lists one.
bool MonitorOf(PulseAudioPort& port, const std::string& sink, std::string& source) {
    std::vector<PulseDeviceInfo> sources;
    if (!port.listDevices(true, sources)) return false;
    const std::string wanted = sink + kMonitorSuffix;
    for (const auto& s : sources) {
        // Both tests are needed, so that an ordinary source that merely bears the name is not
        // taken. When nothing matches, the caller's string is left untouched.
        if (s.isMonitor && s.name == wanted) {
            source = s.name;
            return true;
        }
    }
    return false;
}
}  // namespace

// Held by shared pointer from the capture object and from each run, so a thread that outlives the
// object can still read it. It is also kept from one start to the next, and with it the callbacks
// and mute flags.
struct MacCaptureAudio::Shared {
    // Copies, so that no lock is held while a callback runs (it may set
    // another callback).
    std::function<void(char*, int)> captured() {
        vrl::LockGuard lock(mutex);
        return on_captured;
    }
    std::function<void(int)> error() {
        vrl::LockGuard lock(mutex);
        return on_error;
    }
    std::function<void()> started() {
        vrl::LockGuard lock(mutex);
        return on_started;
    }

    vrl::Mutex mutex;
    std::function<void(char*, int)> on_captured VRL_GUARDED_BY(mutex);
    std::function<void(int)> on_error VRL_GUARDED_BY(mutex);
    std::function<void()> on_started VRL_GUARDED_BY(mutex);
    std::atomic<bool> mic_mute{false};
    std::atomic<bool> spk_mute{false};
};

// The gate between one start() and its capture thread. Each start makes a new one and a stopped
// one never opens again, so a thread left over from an earlier start cannot deliver into a later
// capture.
class MacCaptureAudio::Run {
public:
    explicit Run(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    bool active() const { return active_.load(); }
    Shared& shared() { return *shared_; }
    VRLPcmDump& dump() { return dump_; }

    // Calls `fn` (which calls the callbacks) unless the run was stopped; a
    // stop waits until it has returned. False when stopped.
    template <typename Fn>
    bool deliver(Fn&& fn) {
        {
            // The stop check and the mark are made under one lock, so stop() either keeps the
            // callback from running or sees it in progress. The lock is dropped before fn runs,
            // which lets a callback call stop() without deadlock.
            vrl::LockGuard lock(mutex_);
            if (stopped_) return false;
            delivering_ = true;
        }
        // Clears the mark on every way out, an exception included; otherwise stop() would wait
        // forever.
        struct Leave {
            Run& run;
            ~Leave() {
                {
                    vrl::LockGuard lock(run.mutex_);
                    run.delivering_ = false;
                }
                run.idle_.notify_all();
            }
        } leave{*this};
        fn();
        return true;
    }

    // No callback runs after this. Unless called from a callback (which
    // would wait for itself), waits for the one in progress.
    void stop(bool wait_for_callback) {
        vrl::UniqueLock lock(mutex_);
        stopped_ = true;
        active_.store(false);
        if (!wait_for_callback) return;
        // The timeout only serves to log: after each one the wait goes on until the callback has
        // returned, so a callback that never returns blocks stop() for good.
        while (!idle_.wait_for(lock, VRLThread::kDefaultJoinWait,
                               [this]() VRL_REQUIRES(mutex_) { return !delivering_; })) {
            VRL_LOGW("system-audio capture: a callback has not returned; stop waits for it");
        }
    }

private:
    const std::shared_ptr<Shared> shared_;
    // Lets the loop poll for the end without the lock; whether a callback may run is decided by
    // stopped_ alone.
    std::atomic<bool> active_{true};
    vrl::Mutex mutex_;
    std::condition_variable_any idle_;
    bool stopped_ VRL_GUARDED_BY(mutex_) = false;
    bool delivering_ VRL_GUARDED_BY(mutex_) = false;
    // Opened by start, written inside a delivery, closed by stop after the
    // gate is shut.
    VRLPcmDump dump_;
};

// A null port selects the shared one. The invalid index means that there is no null sink to
// unload.
MacCaptureAudio::MacCaptureAudio(std::shared_ptr<PulseAudioPort> port)
    : port_(port ? std::move(port) : PulseAudioPort::shared()),
      null_sink_module_(PulseAudioPort::kInvalidIndex),
      shared_(std::make_shared<Shared>()) {}

MacCaptureAudio::~MacCaptureAudio() { stop(); }

void MacCaptureAudio::setCaptureDefault(bool mic) {
    vrl::LockGuard lock(mutex_);
    capture_default_ = true;
    default_is_mic_ = mic;
    capture_all_ = false;
}

void MacCaptureAudio::setCaptureDefaultAll() {
    vrl::LockGuard lock(mutex_);
    capture_default_ = true;
    default_is_mic_ = false;
    capture_all_ = true;
}

void MacCaptureAudio::setOutputFormat(int sample_rate, int channels) {
    // A rate of zero or less leaves the previous one in place. The rate is copied at start(), so a
    // change does not reach a running capture.
    if (sample_rate > 0) sample_rate_.store(sample_rate);
    channels_.store(channels);
}

void MacCaptureAudio::setOnCapturedCallback(std::function<void(char*, int)> callback) {
    // A delivery that has already taken its copy goes on with the old callback; the next one uses
    // the new.
    vrl::LockGuard lock(shared_->mutex);
    shared_->on_captured = std::move(callback);
}

void MacCaptureAudio::setOnErrorCallback(std::function<void(int)> callback) {
    vrl::LockGuard lock(shared_->mutex);
    shared_->on_error = std::move(callback);
}

void MacCaptureAudio::setOnStartedCallback(std::function<void()> callback) {
    vrl::LockGuard lock(shared_->mutex);
    shared_->on_started = std::move(callback);
}

void MacCaptureAudio::setMicMute(bool mute) { shared_->mic_mute.store(mute); }

void MacCaptureAudio::setSpkMute(bool mute) { shared_->spk_mute.store(mute); }

bool MacCaptureAudio::setCaptureNullSinkForTesting(const std::string& name) {
    // An empty name turns the null sink off, and the next start records the default sink again.
    if (!name.empty() && !IsPlainSinkName(name)) {
        VRL_LOGE("refused sink name: %s", name.c_str());
        return false;
    }
    vrl::LockGuard lock(mutex_);
    null_sink_name_ = name;
    return true;
}

std::vector<std::string> MacCaptureAudio::devices() {
    vrl::LockGuard lock(mutex_);
    return devices_;
}

void MacCaptureAudio::MixInto(int16_t* dst, const int16_t* src, size_t samples) {
    for (size_t i = 0; i < samples; ++i) {
        // Summed in 32 bits, then clamped: 30000 + 10000 gives 40000, stored as 32767 instead of
        // wrapping to a negative value.
        const int32_t sum = static_cast<int32_t>(dst[i]) + src[i];
        dst[i] = static_cast<int16_t>(std::clamp<int32_t>(sum, INT16_MIN, INT16_MAX));
    }
}

// Lists the sources to record, system sound before the microphone. After a false return a null
// sink may already be loaded, so the caller must call releaseNullSink().
bool MacCaptureAudio::createDevices(std::vector<Device>& out) {
    bool want_system = false;
    bool want_mic = false;
    std::string null_sink;
    {
        // The settings are copied out so that the lock is not held during the calls to the sound
        // server.
        vrl::LockGuard lock(mutex_);
        VRL_LOGI("init audio device type default %d, is mic %d, is all %d\n", capture_default_ ? 1 : 0,
                 default_is_mic_ ? 1 : 0, capture_all_ ? 1 : 0);
        // The default choice gives system sound only, the microphone choice the microphone only,
        // and "all" gives both. With nothing chosen the list stays empty, which is not a failure.
        want_system = capture_default_ && !default_is_mic_;
        want_mic = capture_default_ && (default_is_mic_ || capture_all_);
        null_sink = null_sink_name_;
    }
    std::string default_sink;
    if (!port_ || !port_->defaultDeviceName(false, default_sink)) {
        VRL_LOGE("audio driver no found!");
        return false;
    }
    if (want_system) {
        std::string sink = default_sink;
        if (!null_sink.empty()) {
            uint32_t module = PulseAudioPort::kInvalidIndex;
            const std::string argument = "sink_name=" + null_sink + " sink_properties=device.description=" + null_sink;
            if (!port_->loadModule(kNullSinkModule, argument, module)) {
                VRL_LOGE("create desktop audio capture fail.\n");
                return false;
            }
            {
                // Recorded before the steps that can still fail, so that start() can unload the
                // module after a failure.
                vrl::LockGuard lock(mutex_);
                null_sink_module_ = module;
            }
            // The server may have renamed a sink whose name was taken: use
            // the one this module made.
            std::vector<PulseDeviceInfo> sinks;
            // Cleared so that a failed lookup ends in the error below rather than in recording the
            // default sink.
            sink.clear();
            if (port_->listDevices(false, sinks)) {
                for (const auto& s : sinks) {
                    if (s.ownerModule == module) sink = s.name;
                }
            }
        }
        std::string monitor;
        if (sink.empty() || !MonitorOf(*port_, sink, monitor)) {
            VRL_LOGE("create desktop audio capture fail.\n");
            return false;
        }
        VRL_LOGI("create desktop audio capture successed sink %s, monitor %s\n", sink.c_str(), monitor.c_str());
        out.push_back(Device{monitor, true});
    }
    if (want_mic) {
        std::string mic;
        // A missing microphone is only a warning: system sound goes on alone, and a
        // microphone-only start succeeds with no device.
        if (port_->defaultDeviceName(true, mic) && !mic.empty()) {
            out.push_back(Device{mic, false});
        } else {
            VRL_LOGW("don't have mic default device!");
        }
    }
    return true;
}

void MacCaptureAudio::releaseNullSink() {
    uint32_t module = PulseAudioPort::kInvalidIndex;
    {
        vrl::LockGuard lock(mutex_);
        // Taking the index and resetting it in one step means that a module is unloaded once,
        // however often this is called.
        std::swap(module, null_sink_module_);
    }
    if (module == PulseAudioPort::kInvalidIndex) return;
    if (port_->unloadModule(module)) {
        VRL_LOGI("-------destroy audio capture device success-----------\n");
    } else {
        VRL_LOGE("-------destroy audio capture device failed-----------\n");
    }
}

// The dump records the user's sound, so it needs its own switch (not just any
// debug file) and says so in the log at every start.
void MacCaptureAudio::openDumpIfAsked(Run& run) {
    if (!OXDebugConfig::Instance().getBool(kDumpSetting, false)) return;
    VRL_LOGW("debug PCM dump of the system-audio capture is on: the captured sound is written to the data directory");
    char name[kDumpNameCapacity];
    std::snprintf(name, sizeof(name), kDumpNameFormat, static_cast<unsigned long long>(::syscall(SYS_gettid)),
                  static_cast<unsigned long long>(vrl::KitClock::serverMs()));
    const std::string path = VRLPcmDump::pathInDataDirectory(name);
    const bool opened = run.dump().open(path);
    VRL_LOGI("opening system-audio dump %s : %d", name, opened ? 1 : 0);
}

bool MacCaptureAudio::start() {
    // The flag stays set when the loop ends by itself after an error, so stop() must be called
    // before another start() can succeed.
    if (running_.load()) return false;
    VRL_LOGI("call");
    std::vector<Device> devices;
    if (!createDevices(devices)) {
        // Undo what was made: a null sink must not outlive a failed start.
        releaseNullSink();
        VRL_LOGI("create desktop capture vitual device fail.\n");
        return false;
    }
    auto filters = std::make_shared<Filters>();
    bool mic = false;
    {
        vrl::LockGuard lock(mutex_);
        mic = default_is_mic_ || capture_all_;
        devices_.clear();
        for (const auto& d : devices) {
            devices_.push_back(d.source);
            VRL_LOGI("will capture device %s", d.source.c_str());
        }
    }
    if (mic) {
        VRL_LOGI("add audio filters.");
        // The filters run in the order they are added: echo is cancelled first, then noise is
        // reduced.
        filters->push_back(std::make_unique<VRLAudioFilterAEC3>(sample_rate_.load()));
        filters->push_back(std::make_unique<VRLAudioFilterRnnoise>(sample_rate_.load()));
    }
    auto run = std::make_shared<Run>(shared_);
    openDumpIfAsked(*run);
    {
        vrl::LockGuard lock(mutex_);
        run_ = run;
    }
    // Set before the thread exists, because stop() does nothing while it is false and an early
    // callback may call it.
    running_.store(true);
    const int rate = sample_rate_.load();
    // The thread gets copies and shared pointers, never this object, so it can outlast a join that
    // gave up waiting.
    thread_ = VRLThread(
        kThreadName, [run, devices, filters, rate]() { captureLoop(run, devices, filters, rate); },
        VRLThread::Uses::kOnlyWhatItHolds);
    return true;
}

void MacCaptureAudio::stop() {
    VRL_LOGI("call");
    // Of several concurrent calls only the one that flips the flag does the teardown; the others
    // return at once.
    if (!running_.exchange(false)) return;
    std::shared_ptr<Run> run;
    {
        vrl::LockGuard lock(mutex_);
        run = std::move(run_);
    }
    if (run) {
        // The object's lock is not held here, so a callback being waited for can still call the
        // setters or devices(). The gate must be shut before the dump is closed, since the dump is
        // written inside a delivery.
        run->stop(!thread_.isCurrent());
        if (run->dump().close()) VRL_LOGI("closing system-audio dump");
    }
    // A thread still in a sound-server read ends once the read returns; it
    // holds what it uses, so after a bounded wait it is left to do so.
    thread_.join();
    // Comes after the join, so that a thread that ends in time does not lose its source while
    // reading.
    releaseNullSink();
    vrl::LockGuard lock(mutex_);
    devices_.clear();
}

// Each round reads one chunk per device, filters and mixes the chunks, and passes the result
// through a ring to the callback. A stop is noticed between reads, not during one.
void MacCaptureAudio::captureLoop(const std::shared_ptr<Run>& run, const std::vector<Device>& devices,
                                  const std::shared_ptr<Filters>& filters, int rate) {
    VRL_LOGI("capture loop start, %zu device(s)\n", devices.size());
    // No channel count enters, so this is the size of one channel: at 48000 Hz, 48 samples or 96
    // bytes for each millisecond of the chunk.
    const size_t chunk_bytes = static_cast<size_t>(rate / kMsPerSecond * kChunkMs) * kBytesPerSample;
    std::vector<std::unique_ptr<PulseRecordStream>> streams;
    bool failed = false;
    for (const auto& d : devices) {
        auto stream = std::make_unique<PulseRecordStream>();
        std::string why;
        VRL_LOGI("%s type device %s\n", d.is_render ? "render" : "capture", d.source.c_str());
        if (!stream->open(d.source, rate, chunk_bytes, &why)) {
            VRL_LOGE("Failed to open audio: %s", why.c_str());
            // The remaining devices are still tried, so the log names every one that fails before
            // the loop gives up.
            failed = true;
        }
        streams.push_back(std::move(stream));
    }
    auto report_error = [&run]() {
        // Going through the gate means that a read that fails after stop() reports nothing.
        run->deliver([&run]() {
            if (auto on_error = run->shared().error()) on_error(kErrorDeviceLost);
        });
    };
    if (failed) {
        report_error();
        return;
    }
    // Sent once all streams are open and before any sound is delivered, from the same thread as
    // the sound.
    run->deliver([&run]() {
        if (auto on_started = run->shared().started()) on_started();
    });
    event_circle_buffer ring(kRingBytes);
    std::vector<char> mix(chunk_bytes);
    std::vector<char> piece(chunk_bytes);
    while (run->active()) {
        // Cleared each round, so when every device is muted or silent a chunk of zeros still goes
        // out and the stream keeps its pace.
        std::fill(mix.begin(), mix.end(), 0);
        bool mixed_any = false;
        // System audio first: it is the echo reference of the microphone.
        for (int pass = 0; pass < 2 && run->active(); ++pass) {
            for (size_t i = 0; i < devices.size(); ++i) {
                if (devices[i].is_render != (pass == 0)) continue;
                if (!streams[i]->read(piece.data(), chunk_bytes)) {
                    VRL_LOGE("read failed: %s", devices[i].source.c_str());
                    report_error();
                    return;
                }
                bool muted = false;
                if (devices[i].is_render) {
                    // The reference is handed over before the mute flag is looked at: muting
                    // system sound in the mix must not stop its echo from being removed from the
                    // microphone. Without a microphone in the settings the filter list is empty
                    // and this does nothing.
                    for (auto& f : *filters) {
                        if (f->filterType() == VRLAudioFilterProtocol::kEchoCancellation) {
                            static_cast<VRLAudioFilterAEC3*>(f.get())->putReferenceAudio(
                                piece.data(), static_cast<int>(chunk_bytes), 0);
                        }
                    }
                    muted = run->shared().spk_mute.load();
                } else {
                    // The filters run even when the microphone is muted, so they keep seeing a
                    // continuous signal; only the mixing is skipped.
                    for (auto& f : *filters) f->filterAudio(piece.data(), static_cast<int>(chunk_bytes));
                    muted = run->shared().mic_mute.load();
                }
                if (muted || IsSilent(piece)) continue;
                if (!mixed_any) {
                    std::memcpy(mix.data(), piece.data(), chunk_bytes);
                    mixed_any = true;
                } else {
                    MixInto(reinterpret_cast<int16_t*>(mix.data()), reinterpret_cast<const int16_t*>(piece.data()),
                            chunk_bytes / kBytesPerSample);
                }
            }
        }
        // Nothing chosen: no device sets the pace or gives sound, so wait a
        // chunk's time and hand out nothing (made-up silence would pass for
        // a live source downstream).
        if (devices.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kChunkMs));
            continue;
        }
        ring.push(mix.data(), chunk_bytes);
        run->deliver([&ring, &run]() {
            const auto on_captured = run->shared().captured();
            // The ring bridges the two sizes. With chunks of 960 bytes and callback pieces of
            // 1024, say, the first round would deliver nothing, and the second one piece, leaving
            // 896 bytes. With no callback set, nothing is taken out or written to the dump.
            while (on_captured && ring.size() >= static_cast<size_t>(kCallbackBytes)) {
                std::vector<char> out = ring.take(kCallbackBytes);
                run->dump().write(out.data(), kCallbackBytes);
                on_captured(out.data(), kCallbackBytes);
            }
        });
    }
    VRL_LOGI("capture loop quit\n");
}
