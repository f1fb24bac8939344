// Pieces the screen benchmarks share: their own Xvfb, a client that keeps
// the screen busy, child processes for the outside reference tools, and
// CPU time read from the kernel.
#pragma once

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace benchx {

// User plus system time of `who` (RUSAGE_SELF, RUSAGE_THREAD, RUSAGE_CHILDREN).
inline double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Starts `argv` with its standard output on `out_fd` (or nowhere) and its
// errors nowhere: the benchmark's own output stays a table.
inline pid_t Spawn(const std::vector<std::string>& argv, int out_fd = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(out_fd >= 0 ? out_fd : null_fd, 1);
        dup2(null_fd, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// A private X server of the given size, named in DISPLAY while it lives and
// stopped by pid at the end; it picks its own free display number.
class Xvfb {
public:
    Xvfb(int width, int height) {
        int fds[2];
        if (pipe(fds) != 0) return;
        // Without GLX: it loads Mesa's renderer at every start, and nothing
        // here draws with GL.
        pid_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                      std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-extension",
                      "GLX"});
        close(fds[1]);
        char number[kDisplayNumberChars] = {0};
        const ssize_t got = pid_ > 0 ? read(fds[0], number, sizeof(number) - 1) : -1;
        close(fds[0]);
        if (got <= 0) return;
        display_ = ":" + std::string(number, static_cast<size_t>(got));
        while (!display_.empty() && (display_.back() == '\n' || display_.back() == ' ')) display_.pop_back();
        setenv("DISPLAY", display_.c_str(), 1);
    }
    ~Xvfb() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    static constexpr size_t kDisplayNumberChars = 16;
    pid_t pid_ = -1;
    std::string display_;
};

// Repaints a 1000x600 rectangle in changing colours about 60 times a second
// from start() until stop() or its end.
class Painter {
public:
    ~Painter() { stop(); }
    void start() {
        running_ = true;
        thread_ = std::thread([this]() {
            Display* d = XOpenDisplay(nullptr);
            if (!d) return;
            Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), kLeft, kTop, kWidth, kHeight, 0, 0, 0);
            XMapWindow(d, w);
            GC gc = XCreateGC(d, w, 0, nullptr);
            unsigned long colour = kFirstColour;
            while (running_) {
                colour = (colour * 1103515245u + 12345u) & 0xffffff;
                XSetForeground(d, gc, colour);
                XFillRectangle(d, w, gc, 0, 0, kWidth, kHeight);
                XSync(d, False);
                std::this_thread::sleep_for(std::chrono::milliseconds(kFrameMs));
            }
            XFreeGC(d, gc);
            XCloseDisplay(d);
        });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

private:
    static constexpr int kLeft = 200, kTop = 200, kWidth = 1000, kHeight = 600, kFrameMs = 16;
    static constexpr unsigned long kFirstColour = 0x102030;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace benchx
