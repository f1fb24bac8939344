#pragma once
// One GStreamer endpoint (gst-launch-1.0) that sends the mic plan as Opus
// over RTP through the test service's impairment proxy and receives it
// back: the same clip, Opus settings and impairment as the kits' call.
//
// Its timeline is the pipeline's running time: mic sample j goes out at
// j / 48 kHz plus one 10 ms capture block (a microphone delivers a block
// when it is full). The decoded audio goes through a mixer beside a live
// silence, which lays it out on the running-time grid from 0 the way an
// audio sink does (alignment threshold, late data dropped): output sample i
// has running time i / 48 kHz, and a sink plays it the pipeline's latency
// later.
#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/VRLKit/Audio/engine/EngineCallHarness.h"
#include "tests/support/ProcessCpu.h"

namespace gstbench {

struct GstSettings {
    double loss = 0;
    double delayMs = 0;
    double jitterMs = 0;
    int seed = 11;
    int bursts = 20;
    // The Opus settings (the kit's encoder's).
    int frameMs = 20;
    int bitrate = 32000;
    int lossPercent = 10;
    bool voice = true;
    int complexity = 1;
    // The receiver's jitter buffer (rtpjitterbuffer "latency").
    int jitterBufferMs = 60;
    // Its "mode" (none, slave, buffer, synced). Both ends run on this
    // machine's clock, so "synced" takes the RTP time stamps as they stand;
    // "slave" (GStreamer's default) estimates a sender clock from arrival
    // times, reads 40 ms of jitter as clock skew and its time stamps jump
    // back and forth, which the mixer here then lays out as broken audio.
    std::string jitterBufferMode = "synced";
};

struct GstCall {
    // Latencies as GStreamer's own sink would play (the pipeline's latency,
    // which holds opusdec's reserve for the longest Opus packet).
    enginecall::Figures rendered;
    // Latencies with only the jitter buffer's latency on top of the decoded
    // audio's time: what a sink tuned to the jitter buffer alone would play.
    enginecall::Figures jitterBufferOnly;
    double pipelineLatencyMs = 0;
    std::string cpu;   // cpuLine of the gst-launch process while PLAYING
    double cpuPct = 0;
    // Of it, the threads of the silence source and the mixer that stand in
    // for an audio sink here (thread names "audiotestsrc..." and "mix:src").
    double sinkStandInPct = 0;
    std::string pipeline;
    std::string error;
};

GstCall runGstCall(const GstSettings& s, const std::vector<int16_t>& clip, const vrltest::TestDataDir& dir);

}  // namespace gstbench
