// CPU seconds the back-ends spend per second of wall time while they run in
// real time. Compare the camera figure with the command line doing the same
// read and conversion:
//   ffmpeg -benchmark -f lavfi -i testsrc2=size=1280x720:rate=30,format=nv12,realtime
//          -t 10 -pix_fmt yuv420p -f null -   (one line)
// (its "utime" and "stime" over the 10 s).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "OXKit/ffmpeg_native/FFmpegVideoCaptureNativeImpl.h"
#include "OXKit/ffmpeg_native/SDLAudioDevice.h"
#include "VRLKit/Audio/Device/VRLDeviceManager.h"

namespace {

// Measures load rather than speed: each benchmark starts a back-end that runs in real time, lets
// it settle for a second, then compares the process's CPU time before and after a ten-second
// sleep. The work happens on other threads while the benchmark thread waits. Small classes and
// callbacks take the place of the camera, the frame receiver, the device choice and the engine.
// The results are the counters, not the benchmark's own time.
constexpr int kSeconds = 10;

double cpuSeconds() {
    // RUSAGE_SELF covers all threads of the process, which is needed because the work runs off the
    // calling thread. User time of 2.5 s and system time of 1.25 s give 3.75.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class LavfiInput : public FFmpegCameraInput {
public:
    // Whatever camera is asked for, the plan names a generated picture. Its realtime filter holds
    // it to 30 frames a second, so the CPU figure is for a live rate and not for reading at full
    // speed.
    bool describe(const FFmpegCameraInfo&, const std::map<std::string, std::string>&, FFmpegInputPlan& plan) override {
        plan.format = "lavfi";
        plan.url = "testsrc2=size=1280x720:rate=30,format=nv12,realtime";
        return true;
    }
};

class OneCamera : public FFmpegCameraCatalog {
public:
    OneCamera() {
        cam_ = std::make_shared<FFmpegCameraInfo>();
        cam_->name = "bench";
        cam_->uniqueId = "bench";
        cam_->formats.push_back({30, 1280, 720, -1, 0});
    }
    std::vector<std::shared_ptr<FFmpegCameraInfo>> updateDeviceInfoList() override { return {cam_}; }
    std::shared_ptr<FFmpegCameraInfo> getFreeCamera() override { return cam_; }
    std::shared_ptr<FFmpegCameraInput> input() override { return std::make_shared<LavfiInput>(); }

private:
    std::shared_ptr<FFmpegCameraInfo> cam_;
};

class CountingSink : public VRLVideoCaptureInternalDelegate {
public:
    void onDidOutputSample(std::shared_ptr<OXVideoImageBuffer>, void*) override { frames.fetch_add(1); }
    void onDidDropSample(std::shared_ptr<OXVideoImageBuffer>, void*) override {}
    // Atomic because frames are counted while the benchmark thread sleeps, and that thread reads
    // the total.
    std::atomic<int> frames{0};
};

void BM_Camera720p30ReadConvertDeliver(benchmark::State& state) {
    for (auto _ : state) {
        CountingSink sink;
        // Gets a raw pointer to sink, so sink is declared first and destroyed after the capture.
        FFmpegVideoCaptureNativeImpl capture(nullptr, std::make_shared<OneCamera>(), &sink);
        capture.setForceOutputFixelFormat(OX_PIX_FMT_YUV420P);
        capture.createCaptureSession({});
        capture.startCaptureSession();
        std::this_thread::sleep_for(std::chrono::seconds(1));  // settle after the open
        const double cpu0 = cpuSeconds();
        const int f0 = sink.frames.load();
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        const double cpu = cpuSeconds() - cpu0;
        const int frames = sink.frames.load() - f0;
        capture.destroyCaptureSession();
        // Divided by the measured window alone, leaving out settling and teardown: 0.8 CPU seconds
        // over 10 s give 0.08, or 8 % of one core.
        state.counters["cpu_s_per_s"] = cpu / kSeconds;
        state.counters["frames_per_s"] = static_cast<double>(frames) / kSeconds;
    }
}
// One iteration already lasts over 11 s, and a further one would overwrite the counters.
BENCHMARK(BM_Camera720p30ReadConvertDeliver)->Iterations(1)->Unit(benchmark::kSecond);

class DefaultDevices : public VRLDeviceManager {
public:
    VRLDeviceId getSelectedMicrophone() override { return def(); }
    std::vector<VRLDeviceId> getMicrophoneList() override { return {def(), def()}; }
    VRLDeviceId getSelectedSpeaker() override { return def(); }
    std::vector<VRLDeviceId> getSpeakerList() override { return {def(), def()}; }
    void selectMicrophoneDevice(const VRLDeviceId&) override {}
    void selectSpeakerDevice(const VRLDeviceId&) override {}

private:
    static VRLDeviceId def() {
        VRLDeviceId d;
        d.name = "default";
        d.isSystemDefault = true;
        return d;
    }
};

void onRecord(void*, OXAudioBufferC) {}
// Reports the whole buffer as filled without writing to it, so producing sound adds nothing to the
// figure.
uint64_t onRequest(void*, OXAudioBufferC b) { return b.bytes; }
void onRestart(void*) {}

// The device's own threads over SDL's silent driver (SDL_AUDIODRIVER, default
// "dummy"): what a call costs besides the engine.
void BM_SdlAudioCallSecond(benchmark::State& state) {
    // A driver already named in the environment is kept. This precedes SDLAudioInit because SDL
    // picks its driver when audio is initialised.
    setenv("SDL_AUDIODRIVER", std::getenv("SDL_AUDIODRIVER") ? std::getenv("SDL_AUDIODRIVER") : "dummy", 1);
    SDLAudioInit();
    auto manager = std::make_shared<DefaultDevices>();
    for (auto _ : state) {
        // rec points at this local table, and Start gets the address of user, so both have to stay
        // in scope until Stop and destroyStruct have returned.
        OXAudioDeviceCImpl table = getSDLOXAudioDeviceCImpl();
        OXAudioDeviceC* rec = table.createStruct();
        rec->impl = &table;
        rec->deviceManager = manager;
        rec->onRecord = onRecord;
        rec->onRequestPlayback = onRequest;
        rec->onRestartNotify = onRestart;
        int user = 0;
        table.Create(rec, 48000);
        table.Start(rec, &user);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double cpu0 = cpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        const double cpu = cpuSeconds() - cpu0;
        table.Stop(rec);
        table.destroyStruct(rec);
        state.counters["cpu_s_per_s"] = cpu / kSeconds;
    }
    SDLAudioUnit();
}
BENCHMARK(BM_SdlAudioCallSecond)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
