// Usage: bench_recording [seconds] [mkv|mp4|flv]   (default 10, mkv)
// Starts its own Xvfb at 1920x1080 (stopped by pid) with a client repainting
// a 1000x600 area 60 times a second, then records it:
// - the kit: the recorder with the kit's screen capture of that display, a
//   silent 48 kHz microphone, output 1920x1080 at 30 fps, H.264;
// - FFmpeg: `ffmpeg -f x11grab -framerate 30 -video_size 1920x1080 -i :N
//   -c:v libx264 -preset superfast -b:v B -maxrate 2B -bufsize 2B -g 900`
//   into the same container (video only).
// CPU is user + system time of this process (kit) or of the child (FFmpeg),
// per second of recording. Nothing is asserted.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OXKit/assembly/RecorderScreenCapture.h"
#include "OXKit/ScreenShare/VRLScreenCapture.h"
#include "OXKit/ScreenRecorder/recorder/RecorderManagerProtocol.h"
#include "OXKit/ScreenRecorder/screen/DesktopConfigurationMonitor.h"
#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "bench/support/BenchXvfb.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;
// 4 × 1024 × 1024 bit/s, given to both recorders. FFmpeg's peak rate and buffer are derived from
// it as 2 × 4194304 = 8388608, so a change here keeps the two runs comparable.
constexpr int64_t kBitrate = 4194304;
constexpr int kPreset1080 = 6;
constexpr float kQuietCpuPercent = 20.0f;

// The recording's own rate: the detector would lower it to its candidates.
class UndetectedCapture : public RecorderScreenCapture {
public:
    using RecorderScreenCapture::RecorderScreenCapture;
    std::vector<RecorderCaptureParameter> detectParameters() override { return {}; }
};

// A 48 kHz microphone of silence, 10 ms a buffer.
class SilentMicrophone : public RecorderAudioPort {
public:
    // The flag has to be cleared before the join, because the loop in the thread ends on nothing
    // else. The joinable test covers a microphone that was given no observer and so has no thread.
    ~SilentMicrophone() override {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    int getAudioSampleRate() override { return 48000; }
    bool getisSpeakerMuted() override { return false; }
    // The first call starts the thread; later calls just swap the observer. The thread outlives
    // delRecordObserver and keeps ticking without delivering until the destructor ends it.
    void addRecordObserver(VRLAudioFlowNotify* o) override {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            mic_ = o;
        }
        if (thread_.joinable()) return;
        thread_ = std::thread([this] {
            // 10 ms at 48 kHz is 480 samples, and 960 bytes leave 2 bytes for each: one 16-bit
            // channel. The size must change together with getAudioSampleRate or the 10 ms step.
            std::vector<char> pcm(960, 0);
            const auto began = std::chrono::steady_clock::now();
            for (int i = 0; running_; ++i) {
                // Deadlines are counted from the start, not from the previous buffer, so the time
                // spent in callbacks does not add up: buffer 100 is due at 1000 ms. After a delay
                // the sleep returns at once until the loop has caught up.
                std::this_thread::sleep_until(began + std::chrono::milliseconds(10 * i));
                // The lock is held through the callback, so once delRecordObserver returns, no
                // callback to the old observer is running or can follow. In return, the observer
                // must not add or remove itself from inside the callback, as the mutex is not
                // recursive.
                std::lock_guard<std::mutex> lk(mutex_);
                if (mic_) mic_->onReceiveAudioSample(shared_const_buffer(pcm.data(), pcm.size()), vrl::KitClock::wallMs());
            }
        });
    }
    void addPlayingObserver(VRLAudioFlowNotify*) override {}
    void delRecordObserver(VRLAudioFlowNotify*) override {
        std::lock_guard<std::mutex> lk(mutex_);
        mic_ = nullptr;
    }
    void delPlayingObserver(VRLAudioFlowNotify*) override {}

private:
    std::mutex mutex_;
    VRLAudioFlowNotify* mic_ = nullptr;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Runs ffprobe through the shell and returns what it prints, without the trailing newline.
// Counting packets makes ffprobe read the whole stream. If the pipe cannot be opened the result is
// empty.
std::string Probe(const std::string& path, const std::string& entries) {
    std::string cmd = "ffprobe -v error -select_streams v -count_packets -show_entries " + entries +
                      " -of csv=p=0 '" + path + "'";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof(buf), p)) out += buf;
        // Waits for the shell to exit, which also adds ffprobe's CPU time to RUSAGE_CHILDREN; main
        // takes its baseline for FFmpeg with that in mind.
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The share is relative to one core, so 3 s of CPU in 10 s prints 30%, and work spread over
// several threads can exceed 100%.
void Print(const char* name, double cpu, double wall, const std::string& path) {
    std::printf("%-8s cpu %.2f s in %.1f s: %.0f%% of one core; video %s (size, packets, bitrate)\n", name, cpu, wall,
                cpu * 100 / wall, Probe(path, "stream=width,height,nb_read_packets,bit_rate").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::string container = argc > 2 ? argv[2] : "mkv";
    benchx::Xvfb xvfb(kWidth, kHeight);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const std::string& display = xvfb.display();
    DesktopPlatform::Set(CreateX11DesktopPlatform());
    DesktopConfigurationMonitor::Flush();
    // A machine the capture keeps its full rate on.
    VRLDeviceInfo::sharedInst().setMachineCpuUsageOverride(kQuietCpuPercent);
    ScreenCaptureImpl::SetHardwareEncodeQuery([](int) { return true; });

    const std::string kitPath = "/tmp/bench_recording_kit." + container;
    const std::string refPath = "/tmp/bench_recording_ffmpeg." + container;
    // Old results are removed first, so that a recording that fails cannot be reported with the
    // figures of an earlier run.
    unlink(kitPath.c_str());
    unlink(refPath.c_str());
    std::printf("1920x1080 at %d fps, %lld bit/s, %d s, %s, display %s\n", kFps, static_cast<long long>(kBitrate),
                seconds, container.c_str(), display.c_str());
    {
        // Started before the kit's run and kept until after FFmpeg's, so both capture a changing
        // picture. The block also destroys the recorder and the painter before the platform is
        // cleared below.
        benchx::Painter painter;
        painter.start();
        RecorderPorts ports;
        ports.makeCapture = []() -> std::shared_ptr<RecorderCapturePort> {
            return std::make_shared<UndetectedCapture>(
                VRLScreenCapture::init(FFMpegScreenCaptureImplFactory, ScreenCaptureImpl::kRecording));
        };
        ports.audio = std::make_shared<SilentMicrophone>();
        ports.hardwareH264 = [] { return true; };
        ports.lowEndDevice = [] { return false; };
        auto recorder = RecorderManagerProtocol::init(ports);
        recorder->option(1.0f, kBitrate, kFps, kPreset1080, VIDEO_CODEC_H264);
        // The baseline is taken after the setup, and the interval includes stop(), so finishing
        // the file is charged to the kit. The silent microphone's thread runs in this process and
        // is counted too.
        const double cpu0 = benchx::CpuSeconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        recorder->start(kitPath, "");
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        recorder->stop();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The CPU difference is computed as an argument, before Print starts its probe.
        Print("kit", benchx::CpuSeconds(RUSAGE_SELF) - cpu0, wall, kitPath);

        const std::string rate = std::to_string(kBitrate), max = std::to_string(2 * kBitrate);
        // The ffprobe run for the kit's file has already been waited for, so its time is in this
        // baseline and not in FFmpeg's result.
        const double child0 = benchx::CpuSeconds(RUSAGE_CHILDREN);
        const auto ref_start = std::chrono::steady_clock::now();
        // A key frame interval of 900 is 30 s at 30 fps, so a default run of 10 s needs no second
        // key frame for the interval.
        pid_t ff = benchx::Spawn({"ffmpeg", "-y", "-f", "x11grab", "-framerate", std::to_string(kFps), "-video_size",
                          std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i", display, "-t",
                          std::to_string(seconds), "-c:v", "libx264", "-preset", "superfast", "-b:v", rate, "-maxrate",
                          max, "-bufsize", max, "-g", "900", "-pix_fmt", "yuv420p", refPath});
        // RUSAGE_CHILDREN covers children that have been waited for, so FFmpeg's time shows up
        // only after this call.
        waitpid(ff, nullptr, 0);
        const double ref_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - ref_start).count();
        Print("x11grab", benchx::CpuSeconds(RUSAGE_CHILDREN) - child0, ref_wall, refPath);
    }
    DesktopPlatform::Set(nullptr);
    return 0;
}
