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
#include "bench/support/BenchXvfb.h"

namespace {

// Takes the same two measurements on an idle screen and then on a repainted one, printing a row
// for each. RunKit grabs and converts in a paced loop and reads the calling thread's CPU time;
// RunFfmpeg starts a child process, drains its raw video through a pipe and reads the CPU time of
// finished children. Both return Figures, so the rows line up. main needs the X server running and
// the desktop platform set before it calls RunKit.
constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;

// Stays all zero when a run cannot start, so a failed set-up prints as a row of zeros.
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
    // Counts this thread only, so the X server and other work going on beside the loop stay out of
    // the figure.
    const double cpu0 = benchx::CpuSeconds(RUSAGE_THREAD);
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
        // Adding to the planned time, not the current one, keeps a late pass from shifting the
        // later ones. 1000 / 30 is 33 whole milliseconds, so the loop makes about 30.3 passes a
        // second.
        next += std::chrono::milliseconds(1000 / kFps);
        std::this_thread::sleep_until(next);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = benchx::CpuSeconds(RUSAGE_THREAD) - cpu0;
    f.frames = delivered;
    f.fps = delivered / wall;
    // Guarded for a run that delivered nothing. With 0.45 s of CPU, 150 images cost 3 ms each, and
    // 5 s of wall time make it 9 %.
    f.cpu_ms_per_frame = delivered ? cpu * 1000 / delivered : 0;
    f.cpu_percent = cpu * 100 / wall;
    std::printf("  (kit converted %ld of %ld delivered frames)\n", converted, delivered);
    return f;
}

Figures RunFfmpeg(const std::string& display, int seconds) {
    Figures f;
    int pipefd[2];
    if (pipe(pipefd) != 0) return f;
    const double cpu0 = benchx::CpuSeconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    // The mouse pointer is left out to match the kit's run, which merges no cursor.
    pid_t pid = benchx::Spawn({"ffmpeg", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", std::to_string(kFps),
                       "-video_size", std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i", display, "-t",
                       std::to_string(seconds), "-pix_fmt", "yuv420p", "-f", "rawvideo", "pipe:1"},
                      pipefd[1]);
    // The child writes through its own copy. With this one left open, read would never see the end
    // of the stream and the loop below would hang.
    close(pipefd[1]);
    std::vector<char> buf(1 << 20);
    long long bytes = 0;
    ssize_t n;
    while ((n = read(pipefd[0], buf.data(), buf.size())) > 0) bytes += n;
    close(pipefd[0]);
    int status = 0;
    // RUSAGE_CHILDREN includes a child only once it has been waited for, so this must come before
    // the second CPU reading. Earlier runs cancel out in the difference.
    waitpid(pid, &status, 0);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = benchx::CpuSeconds(RUSAGE_CHILDREN) - cpu0;
    // An I420 image here is 1920 * 1080 * 3 / 2 = 3110400 bytes, so 466560000 bytes are 150
    // images. An incomplete last image is not counted.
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
    benchx::Xvfb xvfb(kWidth, kHeight);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const std::string& display = xvfb.display();
    DesktopPlatform::Set(CreateX11DesktopPlatform());
    DesktopConfigurationMonitor::Flush();

    std::printf("1920x1080 at %d fps to I420, %d s per case, display %s\n", kFps, seconds, display.c_str());
    Print("kit, idle screen", RunKit(seconds));
    Print("x11grab, idle screen", RunFfmpeg(display, seconds));
    benchx::Painter painter;
    painter.start();
    Print("kit, busy screen", RunKit(seconds));
    Print("x11grab, busy screen", RunFfmpeg(display, seconds));
    painter.stop();

    // Unset while xvfb is still in scope, so that the platform does not outlast its display.
    DesktopPlatform::Set(nullptr);
    return 0;
}
