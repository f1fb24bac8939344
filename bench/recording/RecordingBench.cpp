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

#include "OXKit/ScreenRecorder/RecorderScreenCapture.h"
#include "OXKit/ScreenRecorder/VRLScreenCapture.h"
#include "OXKit/ScreenRecorder/recorder/RecorderManagerProtocol.h"
#include "OXKit/ScreenRecorder/screen/DesktopConfigurationMonitor.h"
#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;
constexpr int64_t kBitrate = 4194304;
constexpr int kPreset1080 = 6;
constexpr float kQuietCpuPercent = 20.0f;

double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

pid_t Spawn(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

class Painter {
public:
    Painter()
        : thread_([this]() {
              Display* d = XOpenDisplay(nullptr);
              if (!d) return;
              Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 200, 200, 1000, 600, 0, 0, 0);
              XMapWindow(d, w);
              GC gc = XCreateGC(d, w, 0, nullptr);
              unsigned long colour = 0x102030;
              while (running_) {
                  colour = (colour * 1103515245u + 12345u) & 0xffffff;
                  XSetForeground(d, gc, colour);
                  XFillRectangle(d, w, gc, 0, 0, 1000, 600);
                  XSync(d, False);
                  std::this_thread::sleep_for(std::chrono::milliseconds(16));
              }
              XFreeGC(d, gc);
              XCloseDisplay(d);
          }) {}
    ~Painter() {
        running_ = false;
        thread_.join();
    }

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// The recording's own rate: the detector would lower it to its candidates.
class UndetectedCapture : public RecorderScreenCapture {
public:
    using RecorderScreenCapture::RecorderScreenCapture;
    std::vector<RecorderCaptureParameter> detectParameters() override { return {}; }
};

// A 48 kHz microphone of silence, 10 ms a buffer.
class SilentMicrophone : public RecorderAudioPort {
public:
    ~SilentMicrophone() override {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    int getAudioSampleRate() override { return 48000; }
    bool getisSpeakerMuted() override { return false; }
    void addRecordObserver(VRLAudioFlowNotify* o) override {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            mic_ = o;
        }
        if (thread_.joinable()) return;
        thread_ = std::thread([this] {
            std::vector<char> pcm(960, 0);
            const auto began = std::chrono::steady_clock::now();
            for (int i = 0; running_; ++i) {
                std::this_thread::sleep_until(began + std::chrono::milliseconds(10 * i));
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

std::string Probe(const std::string& path, const std::string& entries) {
    std::string cmd = "ffprobe -v error -select_streams v -count_packets -show_entries " + entries +
                      " -of csv=p=0 '" + path + "'";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof(buf), p)) out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

void Print(const char* name, double cpu, double wall, const std::string& path) {
    std::printf("%-8s cpu %.2f s in %.1f s: %.0f%% of one core; video %s (size, packets, bitrate)\n", name, cpu, wall,
                cpu * 100 / wall, Probe(path, "stream=width,height,nb_read_packets,bit_rate").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::string container = argc > 2 ? argv[2] : "mkv";
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t xvfb = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                        std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "-nolisten", "tcp"});
    char number[16] = {0};
    ssize_t got = read(fds[0], number, sizeof(number) - 1);
    if (got <= 0 || xvfb <= 0) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    std::string display = ":" + std::string(number, static_cast<size_t>(got));
    while (!display.empty() && (display.back() == '\n' || display.back() == ' ')) display.pop_back();
    setenv("DISPLAY", display.c_str(), 1);
    DesktopPlatform::Set(CreateX11DesktopPlatform());
    DesktopConfigurationMonitor::Flush();
    // A machine the capture keeps its full rate on.
    VRLDeviceInfo::sharedInst().setMachineCpuUsageOverride(kQuietCpuPercent);
    ScreenCaptureImpl::SetHardwareEncodeQuery([](int) { return true; });

    const std::string kitPath = "/tmp/bench_recording_kit." + container;
    const std::string refPath = "/tmp/bench_recording_ffmpeg." + container;
    unlink(kitPath.c_str());
    unlink(refPath.c_str());
    std::printf("1920x1080 at %d fps, %lld bit/s, %d s, %s, display %s\n", kFps, static_cast<long long>(kBitrate),
                seconds, container.c_str(), display.c_str());
    {
        Painter painter;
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
        const double cpu0 = CpuSeconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        recorder->start(kitPath, "");
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        recorder->stop();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Print("kit", CpuSeconds(RUSAGE_SELF) - cpu0, wall, kitPath);

        const std::string rate = std::to_string(kBitrate), max = std::to_string(2 * kBitrate);
        const double child0 = CpuSeconds(RUSAGE_CHILDREN);
        const auto ref_start = std::chrono::steady_clock::now();
        pid_t ff = Spawn({"ffmpeg", "-y", "-f", "x11grab", "-framerate", std::to_string(kFps), "-video_size",
                          std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i", display, "-t",
                          std::to_string(seconds), "-c:v", "libx264", "-preset", "superfast", "-b:v", rate, "-maxrate",
                          max, "-bufsize", max, "-g", "900", "-pix_fmt", "yuv420p", refPath});
        waitpid(ff, nullptr, 0);
        const double ref_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - ref_start).count();
        Print("x11grab", CpuSeconds(RUSAGE_CHILDREN) - child0, ref_wall, refPath);
    }
    DesktopPlatform::Set(nullptr);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    return 0;
}
