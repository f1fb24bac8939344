// Usage: bench_capture [seconds]   (default 5 per case)
// Starts its own Xvfb (stopped by pid), then for an idle and a busy screen
// (a client repainting a 1000x600 area 60 times a second) measures:
// - the kit: a 30 fps loop of the platform capturer's grab (damage-driven,
//   shared memory) and the conversion to 1920x1080 I420, in this process;
// - FFmpeg: `ffmpeg -f x11grab -framerate 30 ... -pix_fmt yuv420p -f rawvideo`.
// CPU is user + system time; per frame means per delivered image.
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
#include <string>
#include <thread>
#include <vector>

#include "OXKit/ScreenRecorder/screen/VideoProcessorLibYUV.h"
#include "OXKit/ScreenRecorder/screen/DesktopConfigurationMonitor.h"
#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"
#include "OXKit/ScreenRecorder/screen/ScreenCapturePlatform.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "OXKit/ScreenRecorder/screen/ScreenSource.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;

double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

pid_t Spawn(const std::vector<std::string>& argv, int out_fd) {
    pid_t pid = fork();
    if (pid == 0) {
        if (out_fd >= 0) dup2(out_fd, 1);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Repaints a rectangle in changing colours until stopped.
class Painter {
public:
    void Start() {
        running_ = true;
        thread_ = std::thread([this]() {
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
        });
    }
    void Stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> running_{false};
    std::thread thread_;
};

struct Figures {
    double fps = 0, cpu_ms_per_frame = 0, cpu_percent = 0;
    long frames = 0;
};

Figures RunKit(int seconds) {
    auto source = std::make_shared<ScreenSource>();
    long primary = 0;
    GetPrimaryScreen(primary);
    source->InitializeFromScreen(primary);
    ScreenCapturePlatform capturer;
    Figures f;
    if (!capturer.Create(source)) return f;
    VideoProcessorLibYUV converter;
    WindowMergeInfo no_patches;
    std::unique_ptr<MouseCursor> no_cursor;
    DesktopVector cursor_pos;
    converter.ReInitialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, OXVideoSize{kWidth, kHeight},
                           OXVideoSize{kWidth, kHeight});
    const double cpu0 = CpuSeconds(RUSAGE_THREAD);
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    long converted = 0, delivered = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
        std::shared_ptr<DesktopFrame> frame;
        bool updated = false;
        if (capturer.Grab(source, frame, updated) && frame) {
            // An unchanged screen re-sends the previous image: no conversion.
            if (updated || converted == 0) {
                converter.Merge(frame, no_patches, no_cursor, cursor_pos);
                ++converted;
            }
            ++delivered;
        }
        next += std::chrono::milliseconds(1000 / kFps);
        std::this_thread::sleep_until(next);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds(RUSAGE_THREAD) - cpu0;
    f.frames = delivered;
    f.fps = delivered / wall;
    f.cpu_ms_per_frame = delivered ? cpu * 1000 / delivered : 0;
    f.cpu_percent = cpu * 100 / wall;
    std::printf("  (kit converted %ld of %ld delivered frames)\n", converted, delivered);
    return f;
}

Figures RunFfmpeg(const std::string& display, int seconds) {
    Figures f;
    int pipefd[2];
    if (pipe(pipefd) != 0) return f;
    const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = Spawn({"ffmpeg", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", std::to_string(kFps),
                       "-video_size", std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i", display, "-t",
                       std::to_string(seconds), "-pix_fmt", "yuv420p", "-f", "rawvideo", "pipe:1"},
                      pipefd[1]);
    close(pipefd[1]);
    std::vector<char> buf(1 << 20);
    long long bytes = 0;
    ssize_t n;
    while ((n = read(pipefd[0], buf.data(), buf.size())) > 0) bytes += n;
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu0;
    f.frames = static_cast<long>(bytes / (kWidth * kHeight * 3 / 2));
    // Its start-up is not capture time: the rate is over the captured span.
    f.fps = f.frames / static_cast<double>(seconds);
    f.cpu_ms_per_frame = f.frames ? cpu * 1000 / f.frames : 0;
    f.cpu_percent = cpu * 100 / wall;
    return f;
}

void Print(const char* name, const Figures& f) {
    std::printf("%-28s %6.1f fps  %7.2f ms CPU/frame  %5.1f %% CPU  (%ld frames)\n", name, f.fps, f.cpu_ms_per_frame,
                f.cpu_percent, f.frames);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t xvfb = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                        std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "-nolisten", "tcp"},
                       -1);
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

    std::printf("1920x1080 at %d fps to I420, %d s per case, display %s\n", kFps, seconds, display.c_str());
    Print("kit, idle screen", RunKit(seconds));
    Print("x11grab, idle screen", RunFfmpeg(display, seconds));
    Painter painter;
    painter.Start();
    Print("kit, busy screen", RunKit(seconds));
    Print("x11grab, busy screen", RunFfmpeg(display, seconds));
    painter.Stop();

    DesktopPlatform::Set(nullptr);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    return 0;
}
