#pragma once
// The camera suites' stand-ins: a scripted camera catalog, inputs over
// FFmpeg's lavfi test source and over a FIFO of PPM pictures that a test
// thread writes, and a sink that keeps what the capture delivers.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "OXKit/ffmpeg_native/FFmpegCameraCatalog.h"
#include "VRLKit/Video/VRLVideoCaptureNativeImpl.h"
#include "VRLSdwan/Utils/KitClock.h"

namespace vrltest {

class ScriptedCameraCatalog : public FFmpegCameraCatalog {
public:
    explicit ScriptedCameraCatalog(std::shared_ptr<FFmpegCameraInput> in) : input_(std::move(in)) {}

    void setCameras(std::vector<std::shared_ptr<FFmpegCameraInfo>> cameras) {
        std::lock_guard<std::mutex> lk(m_);
        cameras_ = std::move(cameras);
    }
    std::vector<std::shared_ptr<FFmpegCameraInfo>> updateDeviceInfoList() override {
        std::lock_guard<std::mutex> lk(m_);
        return cameras_;
    }
    std::shared_ptr<FFmpegCameraInfo> getFreeCamera() override {
        std::lock_guard<std::mutex> lk(m_);
        return cameras_.empty() ? nullptr : cameras_.front();
    }
    void onCameraStateChanged(const FFmpegCameraInfo&, bool opened) override {
        (opened ? opens_ : closes_).fetch_add(1);
    }
    void addDelegate(std::shared_ptr<VRLDeviceNotify> o) override {
        std::lock_guard<std::mutex> lk(m_);
        observers_.push_back(o);
    }
    void removeDelegate(std::shared_ptr<VRLDeviceNotify> o) override {
        std::lock_guard<std::mutex> lk(m_);
        for (auto it = observers_.begin(); it != observers_.end();) {
            auto l = it->lock();
            it = (!l || l == o) ? observers_.erase(it) : it + 1;
        }
    }
    void notifyCameraChanged() {
        std::vector<std::shared_ptr<VRLDeviceNotify>> live;
        {
            std::lock_guard<std::mutex> lk(m_);
            for (auto& w : observers_)
                if (auto o = w.lock()) live.push_back(o);
        }
        for (auto& o : live) o->onCameraChanged();
    }
    std::shared_ptr<FFmpegCameraInput> input() override { return input_; }
    int opens() const { return opens_.load(); }
    int closes() const { return closes_.load(); }

private:
    std::mutex m_;
    std::vector<std::shared_ptr<FFmpegCameraInfo>> cameras_;
    std::vector<std::weak_ptr<VRLDeviceNotify>> observers_;
    std::shared_ptr<FFmpegCameraInput> input_;
    std::atomic<int> opens_{0};
    std::atomic<int> closes_{0};
};

inline std::shared_ptr<FFmpegCameraInfo> camera(const std::string& id, int w, int h, int rate,
                                                const std::string& device = "") {
    auto c = std::make_shared<FFmpegCameraInfo>();
    c->name = "Camera " + id;
    c->deviceName = device.empty() ? "cam-" + id : device;
    c->uniqueId = id;
    c->formats.push_back({rate, w, h, -1, 0});
    return c;
}

// FFmpeg's test source paced to real time; the graph ignores the attempt's
// options, as a fixed device would.
class LavfiInput : public FFmpegCameraInput {
public:
    explicit LavfiInput(std::string graph) : graph_(std::move(graph)) {}
    bool describe(const FFmpegCameraInfo&, const std::map<std::string, std::string>&, FFmpegInputPlan& plan) override {
        plan.format = "lavfi";
        plan.url = graph_;
        plan.nonBlocking = true;
        return true;
    }
    // Answers "try again" before every real packet when set, as a
    // non-blocking device does while no frame is ready.
    int readPacket(AVFormatContext* ctx, AVPacket* packet) override {
        if (tryAgainFirst.load() && !tryAgainGiven_.exchange(true)) {
            tryAgains.fetch_add(1);
            return AVERROR(EAGAIN);
        }
        tryAgainGiven_.store(false);
        return av_read_frame(ctx, packet);
    }
    std::atomic<bool> tryAgainFirst{false};
    std::atomic<int> tryAgains{0};

private:
    std::string graph_;
    std::atomic<bool> tryAgainGiven_{false};
};

// Reads PPM pictures from a FIFO through a non-blocking descriptor, so a
// stalled writer makes reads end at the capture's guard instead of hanging.
// The descriptor is opened for writing too, so a writer that reconnects is
// a pause to the reader, never an end of stream: a camera does not end.
class FifoPpmInput : public FFmpegCameraInput {
public:
    explicit FifoPpmInput(std::string path) : path_(std::move(path)) {}
    ~FifoPpmInput() override { closed(); }
    bool describe(const FFmpegCameraInfo&, const std::map<std::string, std::string>&, FFmpegInputPlan& plan) override {
        closed();
        const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        fd_.store(fd);
        plan.format = "ppm_pipe";
        plan.url = "pipe:" + std::to_string(fd);
        plan.options = {{"framerate", "30"}};
        plan.nonBlocking = true;
        return true;
    }
    void closed() override {
        const int fd = fd_.exchange(-1);
        if (fd >= 0) ::close(fd);
    }

private:
    std::string path_;
    std::atomic<int> fd_{-1};
};

// Writes PPM pictures into a FIFO at about 30 per second; its size and its
// pauses are the test's to change. Its descriptor never blocks, so the
// writer ends whenever it is told to, whether a reader is there or not and
// whether the reader still reads: a test that ends early must not hang.
class PpmWriter {
public:
    explicit PpmWriter(std::string path) : path_(std::move(path)) {
        ::mkfifo(path_.c_str(), 0600);
        std::signal(SIGPIPE, SIG_IGN);
        thread_ = std::thread([this] { run(); });
    }
    ~PpmWriter() {
        stop_.store(true);
        thread_.join();
    }
    void setSize(int w, int h) {
        width_.store(w);
        height_.store(h);
    }
    void setPaused(bool paused) { paused_.store(paused); }
    // Stops once for `pause` halfway through the picture written after
    // `whole` complete ones: a device that stalls mid-frame.
    void stallInsideFrame(int whole, std::chrono::milliseconds pause) {
        stallPauseMs_.store(static_cast<int>(pause.count()));
        stallAfter_.store(whole);
    }
    int written() const { return written_.load(); }

private:
    static constexpr int kPollMs = 10;

    void run() {
        int fd = -1;
        int n = 0;
        while (!stop_.load()) {
            if (fd < 0) {
                // Without a reader the open fails at once: look again shortly.
                fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
                    continue;
                }
            }
            if (paused_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
                continue;
            }
            const int w = width_.load();
            const int h = height_.load();
            std::string frame = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
            const size_t header = frame.size();
            // Pixel bytes never spell a header, so a reader that starts mid-picture
            // finds the next one.
            frame.resize(header + static_cast<size_t>(w) * h * 3, static_cast<char>(0x10 + (n * 7) % 0x30));
            size_t off = 0;
            // The stall happens once: a picture cut off by a reader that went
            // away is written again whole, without a second stall.
            int due = written_.load();
            size_t stallAt = stallAfter_.compare_exchange_strong(due, -1) ? frame.size() / 2 : frame.size();
            while (off < frame.size() && !stop_.load()) {
                if (off >= stallAt) {
                    stallAt = frame.size();
                    sleepUnlessStopped(std::chrono::milliseconds(stallPauseMs_.load()));
                    continue;
                }
                const ssize_t r = ::write(fd, frame.data() + off, std::min(frame.size(), stallAt) - off);
                if (r > 0) {
                    off += static_cast<size_t>(r);
                } else if (errno == EAGAIN) {
                    // The pipe is full: wait for room a short while, then
                    // look at the stop flag again.
                    pollfd p{fd, POLLOUT, 0};
                    ::poll(&p, 1, kPollMs);
                } else if (errno == EPIPE) {
                    // The reader reopened: start over with a new descriptor.
                    ::close(fd);
                    fd = -1;
                    break;
                }
            }
            if (fd >= 0 && off == frame.size()) written_.fetch_add(1);
            ++n;
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        if (fd >= 0) ::close(fd);
    }

    void sleepUnlessStopped(std::chrono::milliseconds total) {
        const auto until = std::chrono::steady_clock::now() + total;
        while (!stop_.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
    }

    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<int> stallAfter_{-1};
    std::atomic<int> stallPauseMs_{0};
    std::atomic<int> width_{320};
    std::atomic<int> height_{240};
    std::atomic<int> written_{0};
    std::thread thread_;
};

class FrameSink : public VRLVideoCaptureInternalDelegate {
public:
    struct Frame {
        int width;
        int height;
        OXPixelFormat format;
        uint64_t ts;
        int64_t arrivedMs;
        uint8_t firstByte;
    };
    void onDidOutputSample(std::shared_ptr<OXVideoImageBuffer> image, void*) override {
        const auto size = image->getImageSize();
        std::lock_guard<std::mutex> lk(m_);
        frames_.push_back({size.width, size.height, image->getPixelFormat(), image->getTs(), vrl::KitClock::wallMs(),
                           image->getRawBuffer() ? image->getRawBuffer()[0] : uint8_t(0)});
    }
    void onDidDropSample(std::shared_ptr<OXVideoImageBuffer>, void*) override {}
    std::vector<Frame> frames() const {
        std::lock_guard<std::mutex> lk(m_);
        return frames_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lk(m_);
        return frames_.size();
    }
    size_t countOfSize(int w, int h) const {
        std::lock_guard<std::mutex> lk(m_);
        size_t n = 0;
        for (const auto& f : frames_) n += (f.width == w && f.height == h);
        return n;
    }

private:
    mutable std::mutex m_;
    std::vector<Frame> frames_;
};

}  // namespace vrltest
