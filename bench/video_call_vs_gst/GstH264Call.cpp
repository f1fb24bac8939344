#include "bench/video_call_vs_gst/GstH264Call.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/KitClock.h"
#include "tests/VRLKit/Video/RenderMeter.h"
#include "tests/VRLKit/Video/VideoCallPattern.h"
#include "tests/support/ProcessCpu.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestImpairProxy.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"

namespace videobench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSeed = 7;
constexpr int kKeyframeEverySeconds = 5;
constexpr int kMtu = 1200;
constexpr int kPayloadType = 96;
constexpr double kBitsPerByte = 8.0;
constexpr double kMsPerS = 1000.0;
// Time for both pipelines to reach PLAYING before the first frame.
constexpr auto kSettle = std::chrono::milliseconds(1500);
// After the last frame: the way through the proxy and the decoder.
constexpr auto kDrain = std::chrono::milliseconds(1000);
constexpr auto kReadWait = std::chrono::milliseconds(200);
constexpr unsigned kPatternPeriod = static_cast<unsigned>(videocall::kPatternPeriodFrames);

std::string num(long v) { return std::to_string(v); }

// The call's pattern, its moving body drawn once per phase of its period;
// each frame then only redraws its counter band.
class PatternFrames {
public:
    PatternFrames(int w, int h) : w_(w), h_(h) {
        const size_t bytes = static_cast<size_t>(w) * h * 3 / 2;
        for (unsigned p = 0; p < kPatternPeriod; ++p) {
            std::string f(bytes, '\0');
            auto* y = reinterpret_cast<uint8_t*>(&f[0]);
            uint8_t* u = y + static_cast<size_t>(w) * h;
            uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
            videocall::drawFrame(p, w, h, y, w, u, w / 2, v, w / 2);
            bodies_.push_back(std::move(f));
        }
        while (band_ < h && (band_ + 0.5) / h < videocall::kBandShare) ++band_;
    }
    std::string frame(unsigned counter) const {
        std::string f = bodies_[counter % kPatternPeriod];
        auto* y = reinterpret_cast<uint8_t*>(&f[0]);
        for (int r = 0; r < band_; ++r)
            for (int c = 0; c < w_; ++c) y[static_cast<size_t>(r) * w_ + c] = videocall::lumaAt(counter, c, r, w_, h_);
        return f;
    }

private:
    int w_;
    int h_;
    int band_ = 0;
    std::vector<std::string> bodies_;
};

long fileBytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

}  // namespace

std::string missingGstElements() {
    std::string missing;
    for (const char* e : {"x264enc", "avdec_h264", "rtph264pay", "rtph264depay", "rawvideoparse", "fdsrc"}) {
        if (vrltest::runCommand({"gst-inspect-1.0", "--exists", e}) != 0) missing += (missing.empty() ? "" : " ") + std::string(e);
    }
    return missing;
}

CallFigures runGstCall(const CallSettings& s) {
    CallFigures out;
    if (s.width % 8 != 0 || s.height % 2 != 0) {
        out.error = "size must be a multiple of 8 by a multiple of 2";
        return out;
    }
    vrltest::TestDataDir dir;
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    if (!service.ok()) {
        out.error = "test service";
        return out;
    }
    const int rxPort = vrltest::freeLoopbackPort();
    vrltest::Impairment link;
    link.loss = s.loss;
    link.seed = kSeed;
    vrltest::TestImpairProxy proxy(service, rxPort, link);
    if (!proxy.ok()) {
        out.error = "impairment proxy";
        return out;
    }
    const size_t frameBytes = static_cast<size_t>(s.width) * s.height * 3 / 2;
    const std::string size = "width=" + num(s.width) + ",height=" + num(s.height);
    const std::string encoded = dir.file("gst.264");
    vrltest::ChildProcess receiver({"gst-launch-1.0", "-q", "udpsrc", "port=" + num(rxPort),
                                    "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=" +
                                        num(kPayloadType),
                                    "!", "rtph264depay", "!", "avdec_h264", "max-threads=1", "!", "videoconvert", "!",
                                    "video/x-raw,format=I420," + size, "!", "fdsink", "fd=1", "sync=false"});
    vrltest::ChildProcess sender(
        {"gst-launch-1.0", "-q", "fdsrc", "fd=0", "blocksize=" + num(static_cast<long>(frameBytes)), "!",
         "rawvideoparse", "format=i420", "width=" + num(s.width), "height=" + num(s.height),
         "framerate=" + num(s.fps) + "/1", "!", "x264enc", "tune=zerolatency", "speed-preset=superfast",
         "bitrate=" + num(s.maxKbps), "key-int-max=" + num(s.fps * kKeyframeEverySeconds), "threads=2", "!", "tee",
         "name=t", "t.", "!", "queue", "!", "rtph264pay", "config-interval=-1", "pt=" + num(kPayloadType),
         "mtu=" + num(kMtu), "!", "udpsink", "host=127.0.0.1", "port=" + num(proxy.port()), "sync=false",
         "async=false", "t.", "!", "queue", "!", "filesink", "location=" + encoded, "buffer-mode=2"},
        true);
    std::this_thread::sleep_for(kSettle);

    videocall::RenderMeter meter;
    // The receiver's pictures, read and stamped as they come; stopped and
    // joined on every way out of this function.
    struct Reader {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Reader() {
            stop.store(true);
            if (thread.joinable()) thread.join();
        }
    } reader;
    reader.thread = std::thread([&] {
        std::string bytes;
        while (!reader.stop.load()) {
            if (!receiver.readBytes(bytes, frameBytes, kReadWait)) {
                if (receiver.outputEnded()) return;
                continue;
            }
            const long long now = vrl::KitClock::wallMs();
            meter.add(now, reinterpret_cast<const uint8_t*>(bytes.data()), s.width, s.width, s.height);
        }
    });

    const PatternFrames pattern(s.width, s.height);
    const vrltest::CpuSample senderAt0 = vrltest::sampleCpu(sender.pid());
    const vrltest::CpuSample receiverAt0 = vrltest::sampleCpu(receiver.pid());
    const auto start = Clock::now();
    const auto period = std::chrono::microseconds(1000000 / std::max(1, s.fps));
    const int frames = s.seconds * s.fps;
    const int firstInWindow = s.fromS * s.fps + 1;
    std::vector<Fed> fed;
    long bytesAtWindow = 0, encodedAtWindow = 0;
    Clock::time_point windowAt = start;
    auto next = start;
    for (int n = 1; n <= frames; ++n) {
        if (n == firstInWindow) {
            bytesAtWindow = proxy.stats()["up"].value("bytes_in", 0L);
            encodedAtWindow = fileBytes(encoded);
            windowAt = Clock::now();
        }
        const std::string f = pattern.frame(static_cast<unsigned>(n));
        fed.push_back({static_cast<unsigned>(n), vrl::KitClock::wallMs()});
        if (!sender.writeBytes(f)) {
            out.error = "the GStreamer sender stopped reading";
            break;
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
    const auto endAt = Clock::now();
    const long bytesAtEnd = proxy.stats()["up"].value("bytes_in", 0L);
    const long encodedAtEnd = fileBytes(encoded);
    const long callMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(endAt - start).count());
    const vrltest::CpuSample senderAt1 = vrltest::sampleCpu(sender.pid());
    std::this_thread::sleep_for(kDrain);
    const vrltest::CpuSample receiverAt1 = vrltest::sampleCpu(receiver.pid());
    reader.stop.store(true);
    reader.thread.join();
    sender.closeInput();
    sender.stop();
    receiver.stop();
    meter.finish();

    const double windowS = std::chrono::duration<double>(endAt - windowAt).count();
    if (windowS > 0) {
        out.wireKbps = static_cast<double>(bytesAtEnd - bytesAtWindow) * kBitsPerByte / kMsPerS / windowS;
        out.encoderKbps = static_cast<double>(encodedAtEnd - encodedAtWindow) * kBitsPerByte / kMsPerS / windowS;
    }
    out.senderCpuMsPerS = static_cast<double>(senderAt1.processMs - senderAt0.processMs) * kMsPerS / std::max(1L, callMs);
    out.receiverCpuMsPerS =
        static_cast<double>(receiverAt1.processMs - receiverAt0.processMs) * kMsPerS / std::max(1L, callMs);

    std::istringstream lines(meter.lines());
    const std::vector<Shown> shown = readShown(lines);
    readFrames(fed, shown, s, out);
    return out;
}

}  // namespace videobench
