// One kit of a two-process audio call: an audio engine on the memory
// back-end, on a media session over the test service's relay.
//
//   audio_call_kit --uid U --peer P --relay 127.0.0.1:PORT,PUBKEY
//                  [--mic FILE]        play FILE (48 kHz mono s16) into the microphone
//                  [--mic-tail-ms MS]  then report "SENT" after MS more of silence
//                  [--mic-mark-ms MS]  report "MARK" once MS of FILE went into the microphone
//                  [--play-out FILE]   write the speaker output to FILE at the end
//                  [--filters off]     no capture filters (echo canceller, gain, noise)
//                  [--music on]        the encoder in music mode
//
// On standard output (its log goes to standard error) it prints "KIT-STARTED <wall ms of the device start>" once the device runs
// and stops on SIGTERM, then writes its output and prints "KIT-RESULT
// key=value ...":
// its receive session's figures for the peer, how many playout blocks of each
// kind the session reported to its call-quality collector, and the stall time
// the collector counted from them, the lost frames its jitter buffer jumped, and its encoder's settings at the end
// (opus_*: frame ms, quality, bitrate, loss percentage, voice). Before it, "KIT-CPU" gives the CPU time
// of the kit from its start to SIGTERM: "total_pct" of one core for the whole
// process and, per live thread name, milliseconds.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "tests/VRLKit/Audio/engine/EngineCallHarness.h"
#include "tests/support/CallKitProtocol.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/ProcessCpu.h"
#include "tests/support/TestDataDir.h"

namespace {

constexpr int64_t kSessionId = enginecall::kSid;
constexpr auto kRegisterWait = std::chrono::seconds(20);
using callkit::kMaxLifeSeconds;
using callkit::say;

}  // namespace

int main(int argc, char** argv) {
    const sigset_t term = callkit::startKitProcess();
    const callkit::KitArgs args(argc, argv);
    const long long uid = args.uid;
    const long long peer = args.peer;
    if (!args.valid()) {
        say("ERROR usage");
        return 2;
    }
    VRLDispatch::sharedInst().init(2);
    // The figures this call is judged by were set for 10 ms frames, which the
    // engine makes only on a machine that is not low-end.
    vrltest::ScopedDeviceFacts machine(vrltest::FakeDeviceFacts::notLowEnd());

    auto script = std::make_shared<OXMemoryAudioScript>();
    size_t micSamples = 0;
    if (!args["mic"].empty()) {
        const std::string raw = vrltest::readFile(args["mic"]);
        script->capture.resize(raw.size() / sizeof(int16_t));
        std::memcpy(script->capture.data(), raw.data(), script->capture.size() * sizeof(int16_t));
        micSamples = script->capture.size();
        if (micSamples == 0) {
            say("ERROR mic");
            return 2;
        }
    } else {
        script->capture.assign(static_cast<size_t>(10 * enginecall::kPerMs), 0);
        script->loopCapture = true;
    }

    std::map<std::string, std::string> result;
    {
        relaytest::RelaySocketMember member(uid, kSessionId, {{args.relayAddress, args.relayKey}});
        if (!member.waitRegistered({0}, kRegisterWait)) {
            say("ERROR register");
            return 3;
        }
        auto quality = std::make_shared<VRLCallQuality>();
        quality->setAudioCatonParamValid({peer});
        enginecall::Kit kit(uid, std::make_shared<VRLUdpSocketSessionSocket>(member.socket, member.network),
                            member.metrix, script);
        kit.engine->setNetQuality(quality);
        if (args["filters"] == "off") {
            OXDefAudioFilterConfig off;
            off.aec = false;
            off.agc = false;
            off.denoiseLevel = -1;
            kit.engine->setDefaultAudioFilterConfig(off);
        }
        const vrltest::CpuSample cpuBefore = vrltest::sampleCpu(getpid());
        const int64_t cpuFromMs = vrl::KitClock::steadyMs();
        kit.start();
        if (args["music"] == "on") {
            if (auto out = kit.engine->captureSession()) out->setMusicMode(true);
        }
        const int64_t started = kit.deviceStartWallMs();
        if (started == 0) {
            say("ERROR device");
            return 3;
        }
        say("STARTED " + std::to_string(started));

        if (micSamples > 0) {
            const int markMs = std::atoi(args["mic-mark-ms"].c_str());
            if (markMs > 0) {
                const uint64_t markFrames = static_cast<uint64_t>(markMs / OXMemoryAudioScript::kFrameMs);
                if (script->waitFor([&](const auto& r) { return r.captureFrames >= markFrames; }, kMaxLifeSeconds * 1000))
                    say("MARK");
            }
            const int tailMs = std::atoi(args["mic-tail-ms"].c_str());
            const uint64_t frames =
                micSamples / (enginecall::kPerMs * OXMemoryAudioScript::kFrameMs) +
                static_cast<uint64_t>(tailMs / OXMemoryAudioScript::kFrameMs);
            if (script->waitFor([&](const auto& r) { return r.captureFrames >= frames; }, kMaxLifeSeconds * 1000))
                say("SENT");
        }
        callkit::waitForTerm(term);
        {
            const long wallMs = static_cast<long>(std::max<int64_t>(1, vrl::KitClock::steadyMs() - cpuFromMs));
            say("CPU " + vrltest::cpuLine(cpuBefore, vrltest::sampleCpu(getpid()), wallMs));
        }

        if (auto in = kit.engine->receiveSessionOf(peer)) {
            result["stall_ms"] = std::to_string(in->getStallMsForTesting());
            result["received_ms"] = std::to_string(in->getReceivedMsForTesting());
            result["jitter_added_ms"] = std::to_string(in->getJitterBufferAddedDelayMs());
            result["repaired_frames"] = std::to_string(enginecall::repairedFrames(in->jitter()));
            result["skipped_frames"] = std::to_string(enginecall::skippedFrames(in->jitter()));
            for (int type = VRLAudioCatonFrameDecoded; type <= VRLAudioCatonFrameSilenceWaiting; ++type)
                result["caton_type" + std::to_string(type)] = std::to_string(in->catonReportsForTesting(type));
        }
        // Read once the capture thread has stopped encoding (Stop lets go
        // of the session).
        const auto out = kit.engine->captureSession();
        kit.engine->Stop();
        if (out) {
            if (auto opus = out->encoderForTesting()) {
                result["opus_frame_ms"] = std::to_string(opus->getFrameMs());
                result["opus_quality"] = std::to_string(opus->getQuality());
                result["opus_bitrate"] = std::to_string(opus->bitrateForQuality(opus->getQuality()));
                result["opus_loss_pct"] = std::to_string(opus->getPacketLossPercent());
                result["opus_voice"] = opus->isVoice() ? "1" : "0";
            }
        }
        VRLCatonParam caton;
        if (quality->audioCatonParam(peer, caton)) {
            result["collector_stall_ms"] = std::to_string(caton.stallTotal);
            result["collector_session_ms"] = std::to_string(caton.sessionTotal);
        }
    }
    if (!args["play-out"].empty()) {
        const std::vector<int16_t> played = script->snapshot().played;
        const std::string bytes(reinterpret_cast<const char*>(played.data()), played.size() * sizeof(int16_t));
        if (!vrltest::writeFile(args["play-out"], bytes)) {
            say("ERROR play-out");
            return 4;
        }
    }
    relaytest::awaitRelaySocketsClosed();
    std::string line = "RESULT";
    for (const auto& kv : result) line += " " + kv.first + "=" + kv.second;
    say(line);
    return 0;
}
