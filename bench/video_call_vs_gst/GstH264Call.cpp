/*
 * Runs a one-way H.264 call between two GStreamer pipelines in this process and measures its
 * bitrate, CPU use and frame delivery. Prepared pattern frames are pushed at a fixed pace into the
 * sender, whose RTP packets pass through an impairment proxy to the receiver; a sink callback
 * gives the decoded pictures to a meter. Byte counters and thread CPU times are sampled at both
 * edges of the counted window and reported as differences. Fed and shown frames are compared only
 * after both pipelines have stopped and the meter has finished.
 */
#include "bench/video_call_vs_gst/GstH264Call.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/KitClock.h"
#include "bench/video_call_vs_gst/EndpointCpu.h"
#include "tests/VRLKit/Video/FramesAhead.h"
#include "tests/VRLKit/Video/PatternFrames.h"
#include "tests/VRLKit/Video/RenderMeter.h"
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
constexpr size_t kFramesAhead = 4;
// Time for both pipelines to reach PLAYING before the first frame.
constexpr auto kSettle = std::chrono::milliseconds(1500);
constexpr auto kStateWait = 5 * GST_SECOND;
// The receiver's elements are named with this prefix, and so are its
// streaming threads (GStreamer names them "element:pad"): they are told apart
// from the sender's in this process by it.
constexpr const char* kReceiverPrefix = "rcv";

std::string num(long v) { return std::to_string(v); }

// Both public functions call this, so either may come first; the once flag keeps the set-up to a
// single run.
void initGst() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// GStreamer requires an element to be in the NULL state before its last reference goes. That
// change also stops the streaming threads, so resetting a pipeline ends its callbacks.
struct PipelineDeleter {
    void operator()(GstElement* p) const {
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
    }
};
using Pipeline = std::unique_ptr<GstElement, PipelineDeleter>;
struct BufferDeleter {
    void operator()(GstBuffer* b) const { gst_buffer_unref(b); }
};
using Buffer = std::unique_ptr<GstBuffer, BufferDeleter>;
// For elements looked up by name: the lookup returns a reference of its own, so this drops just
// that one and leaves the state to the pipeline.
struct ElementRef {
    void operator()(GstElement* e) const { gst_object_unref(e); }
};
using Element = std::unique_ptr<GstElement, ElementRef>;

// The parser can return an error together with a partly built pipeline. That counts as failure:
// the partial pipeline is released, the message goes to error and the result is null. On success
// error is left alone.
Pipeline launch(const std::string& description, std::string& error) {
    GError* err = nullptr;
    GstElement* p = gst_parse_launch(description.c_str(), &err);
    if (err) {
        error = err->message;
        g_error_free(err);
        if (p) gst_object_unref(p);
        return nullptr;
    }
    return Pipeline(p);
}

// The bytes x264 gives out, counted on its source pad.
GstPadProbeReturn countBytes(GstPad*, GstPadProbeInfo* info, gpointer counter) {
    if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info))
        static_cast<std::atomic<long>*>(counter)->fetch_add(static_cast<long>(gst_buffer_get_size(b)));
    return GST_PAD_PROBE_OK;
}

// Each decoded picture: stamped and handed to the meter (a copy of its luma
// plane), as the kit's receiver does on its render path.
GstFlowReturn onPicture(GstAppSink* sink, gpointer data) {
    auto* meter = static_cast<videocall::RenderMeter*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    // No sample is available once the stream has ended; that isn't treated as an error.
    if (!sample) return GST_FLOW_OK;
    // Taken before mapping and copying, so their cost doesn't add to the measured delay.
    const long long now = vrl::KitClock::wallMs();
    GstVideoInfo info;
    GstVideoFrame frame;
    // The frame is mapped only if the caps parse, and unmapped only inside this branch. The stride
    // is passed on because decoded rows may be padded beyond the width.
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
        meter->add(now, static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                   GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), GST_VIDEO_FRAME_WIDTH(&frame),
                   GST_VIDEO_FRAME_HEIGHT(&frame));
        gst_video_frame_unmap(&frame);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// Waits up to five seconds for the state change. Only an outright failure returns false: a live
// pipeline's "no preroll" answer, or a change still under way when the wait ends, passes.
bool play(GstElement* p) {
    gst_element_set_state(p, GST_STATE_PLAYING);
    return gst_element_get_state(p, nullptr, nullptr, kStateWait) != GST_STATE_CHANGE_FAILURE;
}

}  // namespace

// Returns the absent element names separated by spaces, or an empty string when all are found. The
// list has to match the elements named in the two pipeline descriptions of runGstCall.
std::string missingGstElements() {
    initGst();
    std::string missing;
    for (const char* e : {"appsrc", "x264enc", "rtph264pay", "udpsink", "udpsrc", "rtph264depay", "avdec_h264",
                          "videoconvert", "appsink"}) {
        GstElementFactory* f = gst_element_factory_find(e);
        if (f) {
            gst_object_unref(f);
        } else {
            missing += (missing.empty() ? "" : " ") + std::string(e);
        }
    }
    return missing;
}

CallFigures runGstCall(const CallSettings& s, int kbps) {
    CallFigures out;
    // Frames are written without row padding, while GStreamer's default I420 layout rounds rows up
    // to four bytes. A width divisible by 8 makes the two agree; at 644 the chroma rows would be
    // 322 bytes here and 324 there. An even height lets the chroma planes halve exactly.
    if (s.width % 8 != 0 || s.height % 2 != 0) {
        out.error = "size must be a multiple of 8 by a multiple of 2";
        return out;
    }
    initGst();
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    if (!service.ok()) {
        out.error = "test service";
        return out;
    }
    // Picked before anything is built, since the proxy sends to this port and udpsrc listens on
    // it.
    const int rxPort = vrltest::freeLoopbackPort();
    vrltest::Impairment link;
    link.loss = s.loss;
    link.seed = kSeed;
    vrltest::TestImpairProxy proxy(service, rxPort, link);
    if (!proxy.ok()) {
        out.error = "impairment proxy";
        return out;
    }
    const std::string r = kReceiverPrefix;
    // sync=false hands over pictures as soon as they are decoded instead of holding them for the
    // clock. Signals are off because a callback is installed directly.
    Pipeline receiver = launch("udpsrc name=" + r + "src port=" + num(rxPort) +
                                   " caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=" +
                                   num(kPayloadType) + "\" ! rtph264depay name=" + r + "depay ! avdec_h264 name=" + r +
                                   "dec max-threads=1 ! videoconvert name=" + r +
                                   "convert ! video/x-raw,format=I420 ! appsink name=" + r +
                                   "sink sync=false emit-signals=false",
                               out.error);
    // do-timestamp stamps buffers on arrival, as the pushed frames carry no times. The keyframe
    // distance is in frames: 30 fps times 5 s gives 150. config-interval=-1 repeats the parameter
    // sets with every IDR frame, so a receiver that lost them can resume.
    Pipeline sender =
        launch("appsrc name=sndsrc is-live=true format=time do-timestamp=true caps=video/x-raw,format=I420,width=" +
                   num(s.width) + ",height=" + num(s.height) + ",framerate=" + num(s.fps) +
                   "/1 ! x264enc name=sndenc tune=zerolatency speed-preset=superfast bitrate=" + num(kbps) +
                   " key-int-max=" + num(s.fps * kKeyframeEverySeconds) +
                   " threads=2 ! rtph264pay config-interval=-1 pt=" + num(kPayloadType) + " mtu=" + num(kMtu) +
                   " ! udpsink host=127.0.0.1 port=" + num(proxy.port()) + " sync=false async=false",
               out.error);
    if (!receiver || !sender) return out;

    videocall::RenderMeter meter;
    Element sink(gst_bin_get_by_name(GST_BIN(receiver.get()), (r + "sink").c_str()));
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onPicture;
    // Installed before the pipeline plays, so the first picture already reaches the meter.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, &meter, nullptr);
    std::atomic<long> encodedBytes{0};
    Element encoder(gst_bin_get_by_name(GST_BIN(sender.get()), "sndenc"));
    GstPad* encoderOut = gst_element_get_static_pad(encoder.get(), "src");
    gst_pad_add_probe(encoderOut, GST_PAD_PROBE_TYPE_BUFFER, countBytes, &encodedBytes, nullptr);
    // The pad lookup returned a reference; the probe stays on the pad after it is dropped.
    gst_object_unref(encoderOut);
    Element source(gst_bin_get_by_name(GST_BIN(sender.get()), "sndsrc"));
    // The receiver starts first, so its port is open before the sender's packets can arrive.
    if (!play(receiver.get()) || !play(sender.get())) {
        out.error = "GStreamer pipelines did not start";
        return out;
    }

    // Whole frames, made before their time on the camera's thread.
    const videocall::PatternFrames pattern(s.width, s.height);
    const int frames = s.seconds * s.fps;
    videocall::FramesAhead<Buffer> camera(static_cast<uint32_t>(frames), kFramesAhead, [&](uint32_t n) {
        const int cw = s.width / 2, ch = s.height / 2;
        const size_t lumaBytes = static_cast<size_t>(s.width) * s.height;
        const size_t chromaBytes = static_cast<size_t>(cw) * ch;
        // One block holding Y, U and V in turn: 640x360 needs 230400 + 2 * 57600 = 345600 bytes.
        Buffer b(gst_buffer_new_allocate(nullptr, lumaBytes + 2 * chromaBytes, nullptr));
        GstMapInfo map;
        if (gst_buffer_map(b.get(), &map, GST_MAP_WRITE)) {
            uint8_t* y = map.data;
            pattern.draw(n, y, s.width, y + lumaBytes, cw, y + lumaBytes + chromaBytes, cw);
            gst_buffer_unmap(b.get(), &map);
        }
        return b;
    });
    std::this_thread::sleep_for(kSettle);

    struct Sample {
        long wireBytes = 0;
        long encodedBytes = 0;
        vrltest::CpuSample cpu;
        Clock::time_point at;
    } atStart, atEnd;
    // Reads running totals, which mean something only as the difference between two samples. A
    // byte count absent from the proxy's statistics reads as zero.
    auto take = [&](Sample& x) {
        x.wireBytes = proxy.stats()["up"].value("bytes_in", 0L);
        x.encodedBytes = encodedBytes.load();
        x.cpu = vrltest::sampleCpu(getpid());
        x.at = Clock::now();
    };
    // The lower bound of 1 avoids a division by zero; 30 fps gives 33333 microseconds.
    const auto period = std::chrono::microseconds(1000000 / std::max(1, s.fps));
    std::vector<Fed> fed;
    auto next = Clock::now();
    for (int n = 1; n <= frames; ++n) {
        // Frame numbers start at 1. Both samples are taken before the frame in question is pushed,
        // so the window begins ahead of the first counted frame and closes ahead of the first one
        // after the last.
        if (n == s.firstCounted()) take(atStart);
        if (n == s.lastCounted() + 1) take(atEnd);
        // Any wait for the camera happens before the feeding time is noted, so it isn't counted as
        // call delay.
        Buffer b = camera.next();
        fed.push_back({static_cast<unsigned>(n), vrl::KitClock::wallMs()});
        // The push takes over the buffer whatever it returns, hence release() rather than get().
        if (gst_app_src_push_buffer(GST_APP_SRC(source.get()), b.release()) != GST_FLOW_OK) {
            out.error = "the GStreamer sender refused a frame";
            break;
        }
        // Advances from the planned time, not from now, so one late push doesn't delay the rest:
        // the following frames go out without a pause until the schedule is met again.
        next += period;
        std::this_thread::sleep_until(next);
    }
    // The last drain interval's frames went through uncounted; the counted
    // ones had that long to arrive.
    gst_app_src_end_of_stream(GST_APP_SRC(source.get()));
    std::this_thread::sleep_for(std::chrono::seconds(s.drainS));
    // Both pipelines are stopped before the meter finishes, so onPicture can't add a picture
    // afterwards. The separately held element references don't keep them running.
    sender.reset();
    receiver.reset();
    meter.finish();

    const double windowS = std::chrono::duration<double>(atEnd.at - atStart.at).count();
    // If the loop broke off before the second sample, atEnd still holds the clock's zero time and
    // the difference isn't positive; the rates and CPU figures then keep their initial values.
    if (windowS > 0) {
        // Bytes to kilobits per second: 1250000 bytes in 10 s are 1250000 * 8 / 1000 / 10 = 1000.
        out.wireKbps = static_cast<double>(atEnd.wireBytes - atStart.wireBytes) * kBitsPerByte / kMsPerS / windowS;
        out.encoderKbps = static_cast<double>(atEnd.encodedBytes - atStart.encodedBytes) * kBitsPerByte / kMsPerS / windowS;
        out.cpuWindowS = windowS;
        const std::vector<std::string> measuring = {videocall::kCameraThreadName, videocall::kMeterThreadName};
        // The receiver is the sum of the threads bearing its prefix. The sender is the process
        // less those and the camera and meter threads, so this feeding loop's own work counts
        // towards it.
        out.receiverCpuMs = threadsMs(atStart.cpu, atEnd.cpu, {kReceiverPrefix});
        std::vector<std::string> notSender = measuring;
        notSender.push_back(kReceiverPrefix);
        out.senderCpuMs = endpointCpuMs(atStart.cpu, atEnd.cpu, notSender);
    }
    const std::string lines = meter.lines();
    // Written only when a directory is set: one "C" line with number and time for each frame fed,
    // then the meter's lines.
    if (!s.keepLogsDir.empty()) {
        std::string fedLines;
        for (const auto& f : fed) fedLines += "C " + num(f.counter) + " " + num(static_cast<long>(f.wallMs)) + "\n";
        vrltest::writeFile(s.keepLogsDir + "/" + s.logName + ".log", fedLines + lines);
    }
    std::istringstream shown(lines);
    // Parses the same meter text that goes into the log, so the figures can be traced back to a
    // kept file.
    readFrames(fed, readShown(shown), s, out);
    return out;
}

}  // namespace videobench
